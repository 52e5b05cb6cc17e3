"""ZipFile and ZipInfo: the package in the shape of Python's zipfile module."""

from __future__ import annotations

import errno
import io
import os
import shutil
import tempfile
import warnings
from typing import IO, Dict, Iterable, List, Optional, Tuple, Union

from . import _core
from ._core import PathLike, Password, Record

ZIP_STORED = 0
ZIP_DEFLATED = 8

# Entries up to this size are read into memory by ZipFile.open; larger ones go through a
# temporary file, so that memory stays bounded.
OPEN_IN_MEMORY = 1 << 20
# ExtractMemory answers why an extraction failed only for an entry that fits in memory.
_TESTED_IN_MEMORY = 64 << 20


class ZipInfo:
    """One entry's record, with the field names of zipfile's ZipInfo.

    From the archive's central directory: ``filename`` ("/" between the parts),
    ``date_time`` (the stored MS-DOS date and time as a 6-tuple, seconds in steps of 2),
    ``compress_type``, ``CRC``, ``compress_size``, ``file_size`` (sizes of 4 GiB and more
    read as 4294967295), ``flag_bits``, ``create_system`` and ``create_version`` (the
    "version made by"), ``extract_version``, ``reserved``, ``internal_attr``,
    ``external_attr``. ``index`` is the entry's 0-based position. The library does not
    report an entry's comment, extra field or header offset: ``comment`` and ``extra`` are
    b"" and ``header_offset`` is None.
    """

    __slots__ = ("filename", "orig_filename", "date_time", "compress_type", "comment", "extra",
                 "create_system", "create_version", "extract_version", "reserved", "flag_bits", "volume",
                 "internal_attr", "external_attr", "header_offset", "CRC", "compress_size", "file_size",
                 "index")

    def __init__(self, filename: str = "NoName", date_time: Tuple[int, int, int, int, int, int] = (1980, 1, 1, 0, 0, 0)) -> None:
        self.filename = self.orig_filename = filename
        self.date_time = date_time
        self.compress_type = ZIP_STORED
        self.comment = b""
        self.extra = b""
        self.create_system = 0 if os.name == "nt" else 3
        self.create_version = 20
        self.extract_version = 20
        self.reserved = 0
        self.flag_bits = 0
        self.volume = 0
        self.internal_attr = 0
        self.external_attr = 0
        self.header_offset: Optional[int] = None
        self.CRC = 0
        self.compress_size = 0
        self.file_size = 0
        self.index = -1

    @classmethod
    def _from(cls, entry: Record) -> "ZipInfo":
        date, time = entry.dos_date >> 16, entry.dos_date & 0xFFFF
        info = cls(entry.name, ((date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F,
                                time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2))
        info.compress_type = entry.method
        info.create_system, info.create_version = entry.version >> 8, entry.version & 0xFF
        info.reserved, info.extract_version = entry.version_needed >> 8, entry.version_needed & 0xFF
        info.flag_bits = entry.flag
        info.internal_attr, info.external_attr = entry.internal_fa, entry.external_fa
        info.CRC, info.compress_size, info.file_size = entry.crc, entry.compressed_size, entry.size
        info.index = entry.position
        return info

    def is_dir(self) -> bool:
        return self.filename.endswith("/")

    def __repr__(self) -> str:
        return (f"<ZipInfo filename={self.filename!r} compress_type={self.compress_type} "
                f"file_size={self.file_size} compress_size={self.compress_size}>")


Member = Union[str, ZipInfo]


class _MemberInMemory(io.BytesIO):
    def __init__(self, name: str, data: bytes) -> None:
        super().__init__(data)
        self.name = name


class _MemberOnDisk(io.BufferedReader):
    """An extracted entry read from its temporary file; the file goes when it is closed."""

    def __init__(self, name: str, file: str, folder: str) -> None:
        flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_TEMPORARY", 0)
        super().__init__(io.FileIO(os.open(file, flags), "r"))
        self.entry_name = name
        self.folder = folder
        if os.name != "nt":
            os.unlink(file)  # the open file outlives its name
            os.rmdir(folder)

    @property
    def name(self) -> str:
        return self.entry_name

    def close(self) -> None:
        super().close()
        shutil.rmtree(self.folder, ignore_errors=True)


class _MemberWriter(io.BytesIO):
    """An entry written through open(name, "w"): held in memory, added when closed."""

    def __init__(self, owner: "ZipFile", name: str) -> None:
        super().__init__()
        self.owner = owner
        self.name = name

    def close(self) -> None:
        if not self.closed:
            data = self.getvalue()
            super().close()
            self.owner.writestr(self.name, data)


class ZipFile:
    """An archive, used as zipfile.ZipFile is: ``ZipFile(path, mode)`` with mode "r" (read),
    "w" (create or empty), "x" (create; FileExistsError when it exists) or "a" (add to an
    archive, or append a new archive to a file that is none, or create it).

    Reading: the entries are listed in one walk when the archive is opened; ``read``,
    ``open``, ``extract`` and ``getinfo`` then find an entry in constant time and the
    library reads it by its index. When the file changed on disk since it was listed, it is
    listed again. Names are compared exactly; of several entries with one name the last one
    counts, as in zipfile.

    Writing, the library sets these limits:

    - ``file`` is a path: the library opens archives by name, not file objects.
    - A process has one write session at a time: a second writing ZipFile (or Writer)
      raises :class:`WriterBusy` until the first is closed.
    - The archive is complete, and replaces the old file, when the ZipFile is closed. An
      exception that leaves the ``with`` block abandons the session instead: the archive
      stays as it was before, where zipfile would keep what was written. A ZipFile that is
      garbage-collected while writing is abandoned too, with a ResourceWarning.
    - In a writing mode the entries written cannot be read back until the archive is
      closed: ``namelist`` lists them, the reading methods need mode "r".
    - Entries are deflated at level 9 (``compresslevel`` is accepted and ignored) or stored.
    - A password set with ``setpassword`` (or ``pwd=``) encrypts the entries written after
      it (traditional PKWARE encryption).
    - The archive comment can be set or replaced, not removed (b"" keeps the one it has).
    """

    def __init__(self, file: PathLike, mode: str = "r", compression: int = ZIP_STORED, allowZip64: bool = True,
                 compresslevel: Optional[int] = None, *, pwd: Password = None) -> None:
        if mode not in ("r", "w", "x", "a"):
            raise ValueError("ZipFile requires mode 'r', 'w', 'x', or 'a'")
        _method(compression)
        if not isinstance(file, (str, bytes, os.PathLike)):
            raise TypeError("quilvar.ZipFile takes the archive's path: the library opens archives by name")
        self.filename = os.fsdecode(file)
        self.mode = mode
        self.compression = compression
        self.compresslevel = compresslevel
        self.pwd: Password = None
        self.setpassword(pwd)
        self._archive = _core.path(file)
        self._records: List[Record] = []
        self._names: Dict[str, Record] = {}
        self._written: List[str] = []
        self._comment = b""
        self._new_comment: Optional[bytes] = None
        self._stamp: Optional[Tuple[int, ...]] = None
        self._closed = False
        self._session: Optional[_core.WriteSession] = None
        if mode == "r":
            self._load()
            return
        exists = os.path.exists(self._archive)
        if mode == "x" and exists:
            raise FileExistsError(errno.EEXIST, "File exists", self.filename)
        library_mode = 0
        if mode == "a" and exists and os.path.getsize(self._archive) > 0:
            with _core.lock:
                is_archive = _core.lib.GetFileCount(self._archive) >= 0
            if is_archive:
                self._load()
                library_mode = 2
            else:
                library_mode = 1  # a new archive behind the end of the file
        self._session = _core.WriteSession(self._archive, self.filename, library_mode)

    # ---- the listing ----------------------------------------------------------------------

    def _signature(self) -> Optional[Tuple[int, ...]]:
        try:
            s = os.stat(self._archive)
        except OSError:
            return None
        return (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)

    def _load(self) -> None:
        self._stamp = self._signature()
        self._records, self._comment = _core.list_archive(self._archive, self.filename)
        self._names = {entry.name: entry for entry in self._records}

    def _reading(self) -> None:
        if self._closed:
            raise ValueError("Attempt to use ZIP archive that was already closed")
        if self.mode != "r":
            raise ValueError(f"{self.filename}: reading needs mode 'r'; the entries written are readable "
                             "once the archive is closed")
        if self._signature() != self._stamp:
            self._load()

    def _entry(self, member: Member) -> Record:
        self._reading()
        if isinstance(member, ZipInfo):
            # A record of this listing names its own entry, also one of several of a name.
            if 0 <= member.index < len(self._records) and self._records[member.index].name == member.filename:
                return self._records[member.index]
            name = member.filename
        else:
            name = member
        found = self._names.get(name)
        if found is None:
            raise KeyError(f"There is no item named {name!r} in the archive")
        return found

    def namelist(self) -> List[str]:
        """The entry names, in the archive's order (and those written in this session)."""
        return [entry.name for entry in self._records] + self._written

    def infolist(self) -> List[ZipInfo]:
        """A ZipInfo for every entry, in the archive's order."""
        self._reading()
        return [ZipInfo._from(entry) for entry in self._records]

    def getinfo(self, name: str) -> ZipInfo:
        """The ZipInfo of the entry called name; KeyError when there is none."""
        return ZipInfo._from(self._entry(name))

    def __contains__(self, name: object) -> bool:
        key = name.filename if isinstance(name, ZipInfo) else name
        return isinstance(key, str) and (key in self._names or key in self._written)

    @property
    def comment(self) -> bytes:
        """The archive comment, as bytes."""
        return self._comment if self._new_comment is None else self._new_comment

    @comment.setter
    def comment(self, comment: Union[bytes, str]) -> None:
        raw = comment.encode("utf-8") if isinstance(comment, str) else comment
        if not isinstance(raw, bytes):
            raise TypeError(f"comment: expected bytes, got {type(comment).__name__}")
        if b"\0" in raw:
            raise ValueError("embedded null character in the comment")
        if len(raw) > 65535:
            warnings.warn("Archive comment is too long; truncating to 65535 bytes", stacklevel=2)
            raw = raw[:65535]
        self._new_comment = raw

    def setpassword(self, pwd: Password) -> None:
        """The password for encrypted entries (bytes, or str as UTF-8); when writing, the
        entries written after it are encrypted with it."""
        _core.password_text(pwd)  # NUL or a wrong type raise here
        self.pwd = pwd

    # ---- reading --------------------------------------------------------------------------

    def read(self, name: Member, pwd: Password = None) -> bytes:
        """The whole content of one entry (up to 2 GiB - 1 bytes); the CRC is checked.
        A damaged entry raises BadZipFile, an encrypted one without its password
        WrongPassword (a RuntimeError)."""
        entry = self._entry(name)
        return _core.read_entry(self._archive, self.filename, entry, pwd or self.pwd)

    def open(self, name: Member, mode: str = "r", pwd: Password = None, *,
             force_zip64: bool = False) -> IO[bytes]:
        """A binary file object over one entry.

        Memory stays bounded whatever the entry's size: an entry of up to 1 MiB is unpacked
        into memory, a larger one by the library into a private temporary file (it needs
        that much free space in the temporary folder), which is read as the stream goes and
        removed when the stream is closed. The data is checked (CRC, password) before the
        stream is returned, so a damaged entry raises here, not at its end.

        With mode "w", the stream's bytes are added as an entry called name when it is
        closed (held in memory until then)."""
        if mode == "w":
            self._writing("open")
            return _MemberWriter(self, name.filename if isinstance(name, ZipInfo) else name)
        if mode != "r":
            raise ValueError('open() requires mode "r" or "w"')
        entry = self._entry(name)
        password = pwd or self.pwd
        if entry.size <= OPEN_IN_MEMORY or entry.name.endswith("/"):
            return _MemberInMemory(entry.name, _core.read_entry(self._archive, self.filename, entry, password))
        folder = tempfile.mkdtemp(prefix="quilvar-")
        try:
            _core.extract_entry(self._archive, self.filename, entry, _core.path(folder), False, password)
            file, = os.listdir(folder)
            return _MemberOnDisk(entry.name, os.path.join(folder, file), folder)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise

    def extract(self, member: Member, path: Optional[PathLike] = None, pwd: Password = None) -> str:
        """Writes one entry below path (the current folder by default), with its folders,
        and returns the path written. Each file gets the entry's date and attributes and
        is put in place only once its data checked out (an existing file stays as it was
        when the entry fails). Unlike zipfile, a name with a ".." part is refused, not
        shortened."""
        entry = self._entry(member)
        destination = os.getcwd() if path is None else os.fsdecode(path)
        _core.extract_entry(self._archive, self.filename, entry, _core.path(destination), True, pwd or self.pwd)
        parts = [part for part in os.path.splitdrive(entry.name.replace("/", os.sep))[1].split(os.sep)
                 if part not in ("", os.curdir, os.pardir)]
        return os.path.normpath(os.path.join(destination, *parts))

    def extractall(self, path: Optional[PathLike] = None, members: Optional[Iterable[Member]] = None,
                   pwd: Password = None) -> None:
        """Writes every entry (or those named in members) below path, as extract does. A
        name in members that the archive lacks raises KeyError before anything is
        written."""
        self._reading()
        if isinstance(members, (str, ZipInfo)):
            raise TypeError("members is a list of names; extract() takes one")
        entries = self._records if members is None else [self._entry(member) for member in members]
        destination = _core.path(os.getcwd() if path is None else path)
        for entry in entries:
            _core.extract_entry(self._archive, self.filename, entry, destination, True, pwd or self.pwd)

    def testzip(self) -> Optional[str]:
        """Reads every entry and checks its CRC; returns the name of the first damaged one,
        or None. An entry above 64 MiB is checked through a temporary file."""
        self._reading()
        for entry in self._records:
            if entry.name.endswith("/"):
                continue
            try:
                if entry.size <= _TESTED_IN_MEMORY:
                    _core.read_entry(self._archive, self.filename, entry, self.pwd)
                else:
                    with tempfile.TemporaryDirectory(prefix="quilvar-") as folder:
                        _core.extract_entry(self._archive, self.filename, entry, _core.path(folder), False, self.pwd)
            except _core.WrongPassword:
                raise
            except _core.QuilvarError:
                return entry.name
        return None

    # ---- writing --------------------------------------------------------------------------

    def _writing(self, what: str) -> _core.WriteSession:
        if self._closed:
            raise ValueError("Attempt to write to ZIP archive that was already closed")
        if self._session is None:
            raise ValueError(f"{what}() requires mode 'w', 'x', or 'a'")
        self._session.check_open()
        return self._session

    def _added(self, name: str) -> None:
        if name in self._names or name in self._written:
            warnings.warn(f"Duplicate name: {name!r}", UserWarning, stacklevel=3)
        self._written.append(name)

    def write(self, filename: PathLike, arcname: Optional[PathLike] = None, compress_type: Optional[int] = None,
              compresslevel: Optional[int] = None) -> None:
        """Adds a file (or a folder, as an empty entry whose name ends in "/") under arcname,
        or under its own path. Either name is cleaned as zipfile cleans it: no drive, no
        leading "/", "." and ".." parts resolved or dropped.

        A file whose entry name is its own path relative to the current folder, or its file
        name alone, is read by the library in blocks (date and attributes from the file).
        Any other name (an absolute path, a different arcname) goes through the memory
        writer: the whole file is read into memory (up to 2 GiB - 1 bytes), and the entry
        is dated now and has no attributes, as zipfile dates writestr's entries."""
        session = self._writing("write")
        method = _method(self.compression if compress_type is None else compress_type)
        source = os.fsdecode(filename)
        name = _core.clean_name(source if arcname is None else arcname)
        _core.text(source), _core.text(name)  # a NUL in either raises before anything is done
        if os.path.isdir(source):
            name = name if name.endswith("/") else name + "/"
            session.add_block(name, b"", self.pwd, ZIP_STORED)
        else:
            _core.add_path(session, source, name, self.pwd, method, None)
        self._added(name)

    def writestr(self, zinfo_or_arcname: Union[str, ZipInfo], data: Union[bytes, str],
                 compress_type: Optional[int] = None, compresslevel: Optional[int] = None) -> None:
        """Adds data (str as UTF-8, up to 2 GiB - 1 bytes) as an entry; the name is cleaned
        as write's. The entry is dated now, whatever date a ZipInfo given carries; its
        compress_type counts unless compress_type is given."""
        session = self._writing("writestr")
        if isinstance(zinfo_or_arcname, str):
            name, method = zinfo_or_arcname, self.compression
        else:
            name, method = zinfo_or_arcname.filename, zinfo_or_arcname.compress_type
        method = _method(method if compress_type is None else compress_type)
        name = _core.clean_name(name)
        raw = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        session.add_block(name, raw, self.pwd, method)
        self._added(name)

    def mkdir(self, zinfo_or_directory_name: Union[str, ZipInfo], mode: int = 0o777) -> None:
        """Adds a folder entry (the name with "/" at its end; dated now, no attributes)."""
        session = self._writing("mkdir")
        name = zinfo_or_directory_name if isinstance(zinfo_or_directory_name, str) \
            else zinfo_or_directory_name.filename
        name = _core.clean_name(name)
        name = name if name.endswith("/") else name + "/"
        session.add_block(name, b"", self.pwd, ZIP_STORED)
        self._added(name)

    # ---- the end ------------------------------------------------------------------------

    def close(self) -> None:
        """Commits the archive being written (with the comment, when one was set). Closing
        twice does nothing."""
        if self._closed:
            return
        self._closed = True
        if self._session is not None:
            self._session.close(self._new_comment or None)

    def abandon(self) -> None:
        """Ends a write session without committing it: the archive stays as it was."""
        self._closed = True
        if self._session is not None:
            self._session.abandon()

    def __enter__(self) -> "ZipFile":
        return self

    def __exit__(self, kind: object, value: object, trace: object) -> None:
        if kind is not None and self._session is not None:
            self.abandon()
        else:
            self.close()

    def __repr__(self) -> str:
        state = " [closed]" if self._closed else ""
        return f"<quilvar.ZipFile filename={self.filename!r} mode={self.mode!r}{state}>"


def _method(method: int) -> int:
    if method not in (ZIP_STORED, ZIP_DEFLATED):
        raise NotImplementedError("That compression method is not supported")
    return method


def is_zipfile(filename: PathLike) -> bool:
    """True when the library can open the file as a ZIP archive."""
    archive = _core.path(filename)
    with _core.lock:
        return bool(_core.lib.GetFileCount(archive) >= 0)
