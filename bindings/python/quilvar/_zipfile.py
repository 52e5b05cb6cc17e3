"""ZipFile and ZipInfo: the package in the shape of Python's zipfile module."""

from __future__ import annotations

import calendar
import ctypes
import errno
import io
import itertools
import os
import re
import shutil
import stat
import struct
import sys
import tempfile
import time
import warnings
import weakref
import zlib
from typing import IO, Any, BinaryIO, Dict, Iterable, List, Optional, Tuple, Union

from . import _core
from ._core import BadArchive, PathLike, Password, QuilvarError, Record

ZIP_STORED = 0
ZIP_DEFLATED = 8
ZIP_BZIP2 = 12
ZIP_LZMA = 14
_METHOD_NAMES = {ZIP_STORED: "store", ZIP_DEFLATED: "deflate", ZIP_BZIP2: "bzip2", ZIP_LZMA: "lzma"}

# Entries up to this size are read into memory by ZipFile.open; larger ones go through a
# temporary file, so that memory stays bounded.
OPEN_IN_MEMORY = 1 << 20
# ExtractMemory answers why an extraction failed only for an entry that fits in memory.
_TESTED_IN_MEMORY = 64 << 20
# The bytes of the entries written in a session that are kept in memory to answer reads
# before it is committed; the rest go to a temporary file.
PENDING_IN_MEMORY = 32 << 20
# What an archive written with allowZip64=False may hold, as zipfile counts it: entries of up
# to ZIP64_LIMIT bytes, and up to ZIP_FILECOUNT_LIMIT entries.
ZIP64_LIMIT = (1 << 31) - 1
ZIP_FILECOUNT_LIMIT = (1 << 16) - 1

DateTime = Tuple[int, int, int, int, int, int]
# The highest "version needed to extract" of what the library reads (zip64, as zipfile).
_MAX_EXTRACT_VERSION = 63


class DateOutOfRange(ValueError, struct.error):
    """A date an entry cannot hold (before 1980 or after 2107). Also a struct.error, which
    zipfile raises for a date after 2107."""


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

    An entry written in a session that is still open has the record the binding gave it:
    its ``compress_size`` is worked out when it is first asked for (the library reports
    it only once the archive is written).
    """

    __slots__ = ("filename", "orig_filename", "date_time", "compress_type", "_compresslevel", "comment", "extra",
                 "create_system", "create_version", "extract_version", "reserved", "flag_bits", "volume",
                 "internal_attr", "external_attr", "header_offset", "CRC", "compress_size", "file_size",
                 "index", "_pending")

    def __init__(self, filename: str = "NoName", date_time: DateTime = (1980, 1, 1, 0, 0, 0)) -> None:
        self.orig_filename = filename
        if os.sep != "/" and os.sep in filename:
            filename = filename.replace(os.sep, "/")
        self.filename = filename
        self.date_time = date_time
        if date_time[0] < 1980:
            raise DateOutOfRange("ZIP does not support timestamps before 1980")
        self.compress_type = ZIP_STORED
        self._compresslevel: Optional[int] = None
        self.comment = b""
        self.extra = b""
        self.create_system = 0 if sys.platform == "win32" else 3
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
        self._pending: Optional[_Pending] = None

    @classmethod
    def _from(cls, entry: Record, name: Optional[str] = None) -> "ZipInfo":
        date, clock = entry.dos_date >> 16, entry.dos_date & 0xFFFF
        # Every field set here, without __init__'s defaults and checks: a listing makes one
        # for each entry.
        info = cls.__new__(cls)
        info._compresslevel = None
        info.comment = info.extra = b""
        info.volume = 0
        info.header_offset = None
        info._pending = None
        info.filename = info.orig_filename = entry.name if name is None else name
        info.date_time = ((date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F,
                          clock >> 11, (clock >> 5) & 0x3F, (clock & 0x1F) * 2)
        info.compress_type = entry.method
        info.create_system, info.create_version = entry.version >> 8, entry.version & 0xFF
        info.reserved, info.extract_version = entry.version_needed >> 8, entry.version_needed & 0xFF
        info.flag_bits = entry.flag
        info.internal_attr, info.external_attr = entry.internal_fa, entry.external_fa
        info.CRC, info.compress_size, info.file_size = entry.crc, entry.compressed_size, entry.size
        info.index = entry.position
        return info

    @classmethod
    def from_file(cls, filename: Union[PathLike, int], arcname: Optional[PathLike] = None, *,
                  strict_timestamps: bool = True) -> "ZipInfo":
        """A ZipInfo for the file or folder at ``filename`` (a path or an open descriptor):
        its date and mode, its size, and ``arcname`` (or the path) cleaned as an entry name.
        A date before 1980 or after 2107 raises ValueError, or with ``strict_timestamps``
        False is clamped to the nearest the entry can hold."""
        if isinstance(filename, os.PathLike):
            filename = os.fspath(filename)
        status = os.stat(filename)
        folder = stat.S_ISDIR(status.st_mode)
        date_time = _clamped(time.localtime(status.st_mtime)[:6], strict_timestamps)
        if arcname is None:
            if isinstance(filename, int):
                raise TypeError("from_file() needs an arcname for a file descriptor")
            arcname = filename
        name = _core.clean_name(arcname)
        if folder and not name.endswith("/"):
            name += "/"
        info = cls(name, date_time)
        info.external_attr = (status.st_mode & 0xFFFF) << 16
        if folder:
            info.file_size = 0
            info.external_attr |= 0x10
        else:
            info.file_size = status.st_size
        return info

    def is_dir(self) -> bool:
        return self.filename.endswith("/")

    def __repr__(self) -> str:
        parts = [f"<{type(self).__name__} filename={self.filename!r}"]
        if self.compress_type != ZIP_STORED:
            parts.append(f" compress_type={_METHOD_NAMES.get(self.compress_type, self.compress_type)}")
        high, low = self.external_attr >> 16, self.external_attr & 0xFFFF
        if high:
            parts.append(f" filemode={stat.filemode(high)!r}")
        if low:
            parts.append(f" external_attr={low:#x}")
        folder = self.is_dir()
        if not folder or self.file_size:
            parts.append(f" file_size={self.file_size!r}")
        if (not folder or self.compress_size) and (self.compress_type != ZIP_STORED
                                                   or self.file_size != self.compress_size):
            parts.append(f" compress_size={self.compress_size!r}")
        return "".join(parts) + ">"


def _clamped(date_time: Tuple[int, ...], strict: bool) -> DateTime:
    year = date_time[0]
    if 1980 <= year <= 2107:
        return tuple(date_time[:6])  # type: ignore[return-value]
    if strict:
        raise DateOutOfRange(f"ZIP does not support timestamps before 1980 or after 2107 (the year {year})")
    return (1980, 1, 1, 0, 0, 0) if year < 1980 else (2107, 12, 31, 23, 59, 59)


Member = Union[str, ZipInfo]


# ---- the bytes of an archive that is a file object --------------------------------------

class _Store:
    """Where the library finds an archive that the caller handed over as a file object: a
    held archive (the library's memory, under a name of its own), or with a library that
    holds none, a private temporary file."""

    _numbers = itertools.count(1)

    def __init__(self, data: Optional[bytes]) -> None:
        self.held = hasattr(_core.lib, "HoldArchive")
        self.folder = ""
        if self.held:
            self.archive = b"?held:quilvar-%d-%d" % (os.getpid(), next(self._numbers))
        else:
            self.folder = tempfile.mkdtemp(prefix="quilvar-")
            self.archive = os.path.join(self.folder, "archive.zip").encode()
        self._finalizer = weakref.finalize(self, _Store._drop, self.held, self.archive, self.folder)
        if data is not None:
            self.put(data)

    def put(self, data: bytes) -> None:
        if len(data) > _core.INT32_MAX:
            raise ValueError(f"an archive in a file object holds up to 2 GiB - 1 bytes, not {len(data)}")
        if self.held:
            with _core.lock:
                if _core.lib.HoldArchive(self.archive, data, len(data)) != 1:
                    raise QuilvarError("the archive's bytes cannot be held", function="HoldArchive")
        else:
            with open(self.archive, "wb") as out:
                out.write(data)

    def take(self) -> bytes:
        if not self.held:
            with open(self.archive, "rb") as source:
                return source.read()
        with _core.lock:
            size = int(_core.lib.CopyHeldArchive(self.archive, None, 0))
            if size < 0:
                raise QuilvarError("the held archive is gone", size, "CopyHeldArchive")
            block = ctypes.create_string_buffer(max(size, 1))
            copied = int(_core.lib.CopyHeldArchive(self.archive, block, size))
            if copied != size:
                raise QuilvarError("the held archive changed while it was copied", copied, "CopyHeldArchive")
            return block.raw[:size]

    def exists(self) -> bool:
        if not self.held:
            return os.path.exists(self.archive)
        with _core.lock:
            return int(_core.lib.CopyHeldArchive(self.archive, None, 0)) >= 0

    @staticmethod
    def _drop(held: bool, archive: bytes, folder: str) -> None:
        if held:
            with _core.lock:
                _core.lib.HoldArchive(archive, None, -1)
        elif folder:
            shutil.rmtree(folder, ignore_errors=True)

    def drop(self) -> None:
        self._finalizer()


def _whole(file: Any) -> bytes:
    """The bytes of a file object from its start (from where it stands, if it cannot seek)."""
    if isinstance(file, io.BytesIO):
        return file.getvalue()
    try:
        file.seek(0)
    except (AttributeError, OSError, ValueError):
        pass
    data = file.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"the archive's file object gives {type(data).__name__}, not bytes (open it in binary mode)")
    return bytes(data)


def _same_file(file: Any) -> Optional[str]:
    """The path of a real file object at position 0 whose name still names that file."""
    name = getattr(file, "name", None)
    if not isinstance(name, (str, bytes)) or not hasattr(file, "fileno"):
        return None
    try:
        if file.tell() != 0:
            return None
        mine, theirs = os.fstat(file.fileno()), os.stat(name)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return None
    if (mine.st_dev, mine.st_ino) != (theirs.st_dev, theirs.st_ino) or not stat.S_ISREG(mine.st_mode):
        return None
    return os.fsdecode(name)


# ---- the entries written in a session, kept to answer reads ---------------------------------

class _Pending:
    """The bytes of one entry written in the open session: in memory, or in the spill file;
    and the password it is written with."""

    __slots__ = ("data", "offset", "length", "password")

    def __init__(self, data: Optional[bytes], offset: int, length: int) -> None:
        self.data, self.offset, self.length = data, offset, length
        self.password: Optional[bytes] = None


class _PendingStore:
    def __init__(self) -> None:
        self.in_memory = 0
        self.spill: Optional[IO[bytes]] = None

    def keep(self, data: bytes) -> _Pending:
        if self.in_memory + len(data) <= PENDING_IN_MEMORY:
            self.in_memory += len(data)
            return _Pending(data, 0, len(data))
        if self.spill is None:
            self.spill = tempfile.TemporaryFile(prefix="quilvar-")
        offset = self.spill.seek(0, io.SEEK_END)
        self.spill.write(data)
        return _Pending(None, offset, len(data))

    def read(self, pending: _Pending) -> bytes:
        if pending.data is not None:
            return pending.data
        assert self.spill is not None
        self.spill.seek(pending.offset)
        return self.spill.read(pending.length)

    def close(self) -> None:
        if self.spill is not None:
            self.spill.close()
            self.spill = None


# ---- streams ------------------------------------------------------------------------------

class ZipExtFile(io.BufferedReader):
    """A binary stream over one entry, from ZipFile.open: in memory for an entry of up to
    1 MiB, else from a private temporary file the library extracted it to (removed when
    the stream is closed)."""

    MIN_READ_SIZE = 4096

    def __init__(self, raw: Any, info: ZipInfo, folder: str = "") -> None:
        super().__init__(raw)
        self._info = info
        self._folder = folder

    @property
    def name(self) -> str:
        return self._info.filename

    @property
    def mode(self) -> str:
        return "r"

    def close(self) -> None:
        try:
            super().close()
        finally:
            if self._folder:
                shutil.rmtree(self._folder, ignore_errors=True)
                self._folder = ""

    def __repr__(self) -> str:
        parts = [f"<{type(self).__module__.split('.')[0]}.{type(self).__name__}"]
        if self.closed:
            parts.append(" [closed]")
        else:
            parts.append(f" name={self.name!r} mode={self.mode!r}")
            if self._info.compress_type != ZIP_STORED:
                parts.append(f" compress_type={_METHOD_NAMES.get(self._info.compress_type, self._info.compress_type)}")
        return "".join(parts) + ">"


class _Damaged(io.RawIOBase):
    """The raw side of a stream over a damaged entry: its first read raises the failure."""

    def __init__(self, failure: BaseException) -> None:
        super().__init__()
        self.failure = failure

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        raise self.failure


class _ZipWriteFile(io.BufferedIOBase):
    """An entry written through open(name, "w"): held (in memory) until it is closed, then
    added with its ZipInfo. Dropped unclosed, it is closed and added when collected, as
    zipfile does."""

    def __init__(self, owner: "ZipFile", info: ZipInfo) -> None:
        super().__init__()
        self._owner = owner
        self._info = info
        self._buffer = io.BytesIO()

    @property
    def name(self) -> str:
        return self._info.filename

    @property
    def mode(self) -> str:
        return "w"

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        return self._buffer.write(data)

    def close(self) -> None:
        if self.closed:
            return
        try:
            data = self._buffer.getvalue()
            self._buffer.close()
            self._owner._writer_closed(self._info, data)
        finally:
            super().close()

    def __repr__(self) -> str:
        state = " [closed]" if self.closed else f" name={self.name!r} mode='w'"
        return f"<quilvar._ZipWriteFile{state}>"


# ---- the archive ------------------------------------------------------------------------

class ZipFile:
    """An archive, used as zipfile.ZipFile is: ``ZipFile(file, mode)`` with ``file`` a path or
    a binary file object, mode "r" (read), "w" (create or empty), "x" (create;
    FileExistsError when it exists) or "a" (add to an archive, append a new archive to a
    file that is none, or create it).

    Reading: the entries are listed in one walk when the archive is opened; ``read``,
    ``open``, ``extract`` and ``getinfo`` then find an entry in constant time and the
    library reads it by its index. When the file changed on disk since it was listed, it is
    listed again. Of several entries with one name the last one counts, as in zipfile.

    A file object is read whole when the ZipFile opens it and the library reads those bytes
    as an archive held in memory (a real file at position 0 whose name still names it is
    read by that name instead). Written, the archive is built in memory and written to the
    object when the ZipFile is closed, where the object stood when it was opened; mode "a"
    starts from the object's bytes. Such an archive holds up to 2 GiB - 1 bytes, and costs
    its size in memory (twice while it is handed over).

    In the writing modes every reading method also sees the entries written in this
    session: their bytes are kept (in memory up to 32 MiB, then in a temporary file) until
    the ZipFile closes, while the library writes the archive itself.

    Where the library sets limits:

    - A process has one write session at a time: a second writing ZipFile (or Writer)
      raises :class:`WriterBusy` until the first is closed.
    - The archive is complete, and replaces the old file, when the ZipFile is closed. An
      exception that leaves the ``with`` block abandons the session instead: the archive
      stays as it was before, where zipfile would keep what was written. A ZipFile that is
      garbage-collected while writing is abandoned too, with a ResourceWarning.
    - The library reads files in blocks of 100 KiB; with ``paced=True`` it pauses 10 ms
      after each (leaving the disk to other programs), by default it does not.
    - With ``allowZip64=False`` an entry of more than ``ZIP64_LIMIT`` bytes or more than
      ``ZIP_FILECOUNT_LIMIT`` entries raise LargeZipFile, as in zipfile (the limits are this
      module's, zipfile's values); the archive's own size is not checked.
    - Entries are deflated at level 9 (``compresslevel`` is kept in the ZipInfo and
      otherwise ignored) or stored; bzip2 and lzma raise NotImplementedError.
    - A password set with ``setpassword`` (or ``pwd=``) encrypts the entries written after
      it (traditional PKWARE encryption).
    - The archive comment can be set or replaced, not removed (b"" keeps the one it has).
    - Names are stored cleaned: no drive, no leading "/", no empty or "." part, ".." parts
      resolved against the part before them; a ".." that leads above the archive's root
      raises ValueError, as does a NUL in a name. Extraction refuses a name that leads
      outside the destination rather than rewriting it.
    """

    def __init__(self, file: Union[PathLike, BinaryIO], mode: str = "r", compression: int = ZIP_STORED,
                 allowZip64: bool = True, compresslevel: Optional[int] = None, *, strict_timestamps: bool = True,
                 metadata_encoding: Optional[str] = None, pwd: Optional[bytes] = None, paced: bool = False) -> None:
        if mode not in ("r", "w", "x", "a"):
            raise ValueError("ZipFile requires mode 'r', 'w', 'x', or 'a'")
        _method(compression)
        if metadata_encoding and mode != "r":
            raise ValueError("metadata_encoding is only supported for reading files")
        self.mode = mode
        self.compression = compression
        self.compresslevel = compresslevel
        self._allow_zip64 = allowZip64
        self._paced = paced
        self._strict_timestamps = strict_timestamps
        self.metadata_encoding = metadata_encoding
        self.debug = 0
        self.pwd: Optional[bytes] = None
        self.setpassword(pwd)
        self.filelist: List[ZipInfo] = []
        self.NameToInfo: Dict[str, ZipInfo] = {}
        self._records: List[Record] = []
        self._comment = b""
        self._new_comment: Optional[bytes] = None
        self._stamp: Optional[Tuple[int, ...]] = None
        self._closed = False
        self._session: Optional[_core.WriteSession] = None
        self._store: Optional[_Store] = None
        self._pending = _PendingStore()
        self._writer: Optional["weakref.ReferenceType[_ZipWriteFile]"] = None
        self._start = 0
        self._deferred = False  # a file object's archive: the library writes it at close()
        self._library_mode = 0
        self.fp: Optional[BinaryIO] = None

        if isinstance(file, os.PathLike):
            file = os.fspath(file)
        if isinstance(file, (str, bytes)):
            self.filename: Optional[str] = os.fsdecode(file)
            self._archive = _core.path(file)
            self._shown = self.filename
        else:
            self.fp = file
            name = getattr(file, "name", None)
            self.filename = os.fsdecode(name) if isinstance(name, (str, bytes)) else None
            self._shown = self.filename or repr(file)
            self._archive = b""
        try:
            self._begin(file)
        except BaseException:
            self._drop_store()
            raise

    def _begin(self, file: Any) -> None:
        on_disk = self.fp is None
        if self.mode == "r":
            if not on_disk:
                path = _same_file(file)
                if path is not None:
                    self._archive = _core.path(path)
                else:
                    self._store = _Store(_whole(file))
                    self._archive = self._store.archive
            self._load()
            return
        library_mode = 0
        if on_disk:
            exists = os.path.exists(self._archive)
            if self.mode == "x" and exists:
                raise FileExistsError(errno.EEXIST, "File exists", self.filename)
            existing = exists and self.mode == "a" and os.path.getsize(self._archive) > 0
        else:
            existing = False
            if self.mode == "a":
                data = _whole(file)
                self._store = _Store(data)
                existing = len(data) > 0
            else:
                try:
                    self._start = file.tell()
                except (AttributeError, OSError, ValueError):
                    self._start = -1  # written where it stands
                self._store = _Store(None)
            self._archive = self._store.archive
        if existing:
            with _core.lock:
                is_archive = _core.lib.GetFileCount(self._archive) >= 0
            if is_archive:
                self._load()
                library_mode = 2
            else:
                library_mode = 1  # a new archive behind the end of the file
        if on_disk:
            self._session = _core.WriteSession(self._archive, self._shown, library_mode, self._paced)
        else:
            # Nothing reaches the object before close(), so the library's one write session
            # is taken only there: writers on file objects never keep each other waiting.
            self._deferred = True
            self._library_mode = library_mode

    # ---- the listing ----------------------------------------------------------------------

    def _signature(self) -> Optional[Tuple[int, ...]]:
        if self._store is not None:
            return None
        try:
            s = os.stat(self._archive)
        except OSError:
            return None
        return (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)

    def _load(self) -> None:
        self._stamp = self._signature()
        self._records, self._comment = _core.list_archive(self._archive, self._shown)
        self.filelist = [ZipInfo._from(entry, self._decoded(entry)) for entry in self._records]
        self.NameToInfo = {info.filename: info for info in self.filelist}
        for info in self.filelist:
            if info.extract_version > _MAX_EXTRACT_VERSION:
                raise NotImplementedError(f"zip file version {info.extract_version / 10:.1f}: "
                                          f"{info.filename} needs a newer reader")

    def _decoded(self, entry: Record) -> Optional[str]:
        """The name under metadata_encoding, for a name stored without the UTF-8 mark. The
        library decodes such a name as code page 437, or as UTF-8 when a Unix system made it
        and it is valid UTF-8; its bytes come back from that."""
        if not self.metadata_encoding or entry.flag & 0x800:
            return None
        name = entry.name
        try:
            raw = name.encode("cp437")
            if entry.version >> 8 == 3 and not raw.isascii():
                try:
                    raw.decode("utf-8")
                    raw = name.encode("utf-8")  # it would have been read as UTF-8
                except UnicodeDecodeError:
                    pass
        except UnicodeEncodeError:
            raw = name.encode("utf-8")
        return raw.decode(self.metadata_encoding)

    def _reading(self) -> None:
        if self._closed:
            raise ValueError("Attempt to use ZIP archive that was already closed")
        if self._session is None and self._stamp is not None and self._signature() != self._stamp:
            self._load()

    def _entry(self, member: Member) -> ZipInfo:
        self._reading()
        if isinstance(member, ZipInfo):
            if member._pending is not None or (0 <= member.index < len(self._records)
                                               and self.filelist[member.index] is member):
                return member
            name = member.filename
        else:
            name = member
        found = self.NameToInfo.get(name)
        if found is None:
            raise KeyError(f"There is no item named {name!r} in the archive")
        return found

    def _settle(self, info: ZipInfo) -> ZipInfo:
        """Works out a pending entry's compressed size, which the library reports only once
        the archive is written: the same deflate at level 9."""
        pending = info._pending
        if pending is not None and info.compress_size is None:
            data = self._pending.read(pending)
            if info.compress_type == ZIP_DEFLATED:
                packer = zlib.compressobj(9, zlib.DEFLATED, -15)
                info.compress_size = len(packer.compress(data) + packer.flush())
            else:
                info.compress_size = len(data)
            if info.flag_bits & 1:
                info.compress_size += 12
        return info

    def namelist(self) -> List[str]:
        """The entry names, in the archive's order (and those written in this session)."""
        self._reading()
        return [info.filename for info in self.filelist]

    def infolist(self) -> List[ZipInfo]:
        """A ZipInfo for every entry, in the archive's order."""
        self._reading()
        for info in self.filelist:
            self._settle(info)
        return self.filelist

    def getinfo(self, name: str) -> ZipInfo:
        """The ZipInfo of the entry called name; KeyError when there is none."""
        return self._settle(self._entry(name))

    def __contains__(self, name: object) -> bool:
        key = name.filename if isinstance(name, ZipInfo) else name
        return isinstance(key, str) and key in self.NameToInfo

    def printdir(self, file: Optional[IO[str]] = None) -> None:
        """Prints a table of the entries (name, date, size) to sys.stdout or file."""
        print("%-46s %19s %12s" % ("File Name", "Modified    ", "Size"), file=file)
        for info in self.infolist():
            date = "%d-%02d-%02d %02d:%02d:%02d" % info.date_time[:6]
            print("%-46s %s %12d" % (info.filename, date, info.file_size), file=file)

    @property
    def comment(self) -> bytes:
        """The archive comment, as bytes."""
        return self._comment if self._new_comment is None else self._new_comment

    @comment.setter
    def comment(self, comment: bytes) -> None:
        if isinstance(comment, (bytes, bytearray)) and b"\0" in comment:
            raise ValueError("embedded null character in the comment")
        if not isinstance(comment, bytes):
            raise TypeError(f"comment: expected bytes, got {type(comment).__name__}")
        if len(comment) > 65535:
            warnings.warn("Archive comment is too long; truncating to 65535 bytes", stacklevel=2)
            comment = comment[:65535]
        self._new_comment = comment

    def setpassword(self, pwd: Optional[bytes]) -> None:
        """The password for encrypted entries (bytes); when writing, the entries written after
        it are encrypted with it."""
        _password(pwd)
        self.pwd = pwd or None

    # ---- reading --------------------------------------------------------------------------

    def _data(self, info: ZipInfo, pwd: Optional[bytes]) -> bytes:
        if self.pwd is not None:  # set through the attribute, it was not checked
            _password(self.pwd)
        if info._pending is not None:
            return self._pending.read(info._pending)
        _readable(info)
        return _core.read_entry(self._archive, self._shown, self._records[info.index], pwd or self.pwd)

    def _no_writer(self, what: str) -> None:
        if self._writer is not None and self._writer() is not None:
            raise ValueError(what)

    def read(self, name: Member, pwd: Optional[bytes] = None) -> bytes:
        """The whole content of one entry (up to 2 GiB - 1 bytes); the CRC is checked.
        A damaged entry raises BadZipFile, an encrypted one without its password
        WrongPassword (a RuntimeError)."""
        if pwd is not None:
            _password(pwd)
        info = self._entry(name)
        if self._writer is not None:
            self._no_writer("Can't read from the ZIP file while there is an open writing handle on it. "
                            "Close the writing handle before trying to read.")
        return self._data(info, pwd)

    def open(self, name: Member, mode: str = "r", pwd: Optional[bytes] = None, *,
             force_zip64: bool = False) -> IO[bytes]:
        """A binary file object over one entry.

        Memory stays bounded whatever the entry's size: an entry of up to 1 MiB is unpacked
        into memory, a larger one by the library into a private temporary file (it needs
        that much free space in the temporary folder), which is read as the stream goes and
        removed when the stream is closed. The data is checked (CRC, password) before the
        stream is returned, so a damaged entry raises here, not at its end.

        With mode "w", the stream's bytes are added as an entry when it is closed (held in
        memory until then, up to 2 GiB - 1 bytes); ``name`` may be a ZipInfo, whose date and
        attributes the entry gets."""
        if mode not in ("r", "w"):
            raise ValueError('open() requires mode "r" or "w"')
        _password(pwd)
        if mode == "w":
            self._writing("open")
            self._no_writer("Can't write to the ZIP file while there is another write handle open on it. "
                            "Close the first handle before opening another.")
            self._within_limits(0)
            if isinstance(name, ZipInfo):
                info = name
            else:
                info = ZipInfo(name, time.localtime(time.time())[:6])
                info.compress_type = self.compression
                info._compresslevel = self.compresslevel
            if not info.external_attr:
                info.external_attr = 0o600 << 16
            writer = _ZipWriteFile(self, info)
            self._writer = weakref.ref(writer)
            return writer  # type: ignore[return-value]
        info = self._entry(name)
        self._no_writer("Can't read from the ZIP file while there is an open writing handle on it. "
                        "Close the writing handle before trying to read.")
        try:
            return self._stream(info, pwd)
        except _core.WrongPassword:
            raise
        except BadArchive as damaged:
            # As zipfile: a damaged entry opens, and its reading raises.
            return ZipExtFile(_Damaged(damaged), info)

    def _stream(self, info: ZipInfo, pwd: Optional[bytes]) -> ZipExtFile:
        if info._pending is not None or info.file_size <= OPEN_IN_MEMORY or info.is_dir():
            return ZipExtFile(io.BytesIO(self._data(info, pwd)), info)
        _password(self.pwd)
        _readable(info)
        folder = tempfile.mkdtemp(prefix="quilvar-")
        try:
            _core.extract_entry(self._archive, self._shown, self._records[info.index], _core.path(folder), False,
                                pwd or self.pwd)
            file, = os.listdir(folder)
            path = os.path.join(folder, file)
            flags = os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_TEMPORARY", 0)
            raw = io.FileIO(os.open(path, flags), "r")
            if os.name != "nt":
                os.unlink(path)  # the open file outlives its name
            return ZipExtFile(raw, info, folder)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise

    def extract(self, member: Member, path: Optional[PathLike] = None, pwd: Optional[bytes] = None) -> str:
        """Writes one entry below path (the current folder by default), with its folders,
        and returns the path written. Each file gets the entry's date and attributes and
        is put in place only once its data checked out (an existing file stays as it was
        when the entry fails). Unlike zipfile, a name that leads outside the destination
        is refused, not rewritten. An entry written in this session that is still open is
        written as zipfile writes it: its bytes, without its date or mode."""
        _password(pwd)
        info = self._entry(member)
        destination = os.getcwd() if path is None else os.fsdecode(path)
        self._extract([info], destination, pwd)
        return os.path.normpath(os.path.join(destination, *_parts(info.filename)))

    def extractall(self, path: Optional[PathLike] = None, members: Optional[Iterable[Member]] = None,
                   pwd: Optional[bytes] = None) -> None:
        """Writes every entry (or those named in members) below path, as extract does. A
        name in members that the archive lacks raises KeyError before anything is
        written."""
        _password(pwd)
        self._reading()
        if isinstance(members, (str, ZipInfo)):
            raise TypeError("members is a list of names; extract() takes one")
        infos = list(self.filelist) if members is None else [self._entry(member) for member in members]
        self._extract(infos, os.getcwd() if path is None else os.fsdecode(path), pwd)

    def _extract(self, infos: List[ZipInfo], destination: str, pwd: Optional[bytes]) -> None:
        """The library writes every entry: those of the archive from it, in order; those
        written in this session from a scratch archive held in memory, after them; an entry
        whose name metadata_encoding decodes otherwise than the library does through a
        private folder, and is then moved under its decoded name."""
        old = [info for info in infos if info._pending is None]
        pending = [info for info in infos if info._pending is not None]
        plain = [self._records[info.index] for info in old if info.filename == self._records[info.index].name]
        if plain:
            _core.extract_entries(self._archive, self._shown, plain, _core.path(destination), pwd or self.pwd)
        for info in old:
            entry = self._records[info.index]
            if info.filename != entry.name:
                self._extract_renamed(self._archive, entry, info.filename, destination, pwd or self.pwd)
        if pending:
            self._extract_pending(pending, destination)

    def _extract_renamed(self, archive: bytes, entry: Record, name: str, destination: str,
                         pwd: Optional[bytes]) -> None:
        # The library's rule for its own names holds for the decoded one: a leading separator
        # or a drive is dropped, a ".." part refused.
        parts = re.split(r"[/\\]" if os.sep == "\\" else "/", os.path.splitdrive(name)[1])
        if os.pardir in parts:
            raise QuilvarError(f"{self._shown}: {name} cannot be extracted to {destination}", function="ExtractFile",
                               cause=_core.OUTSIDE)
        target = os.path.join(destination, *_parts(name))
        if name.endswith("/"):
            os.makedirs(target, exist_ok=True)
            return
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # Beside the target, so that the move is a rename on the same file system.
        folder = tempfile.mkdtemp(prefix=".quilvar-", dir=os.path.dirname(target))
        try:
            _core.extract_entry(archive, self._shown, entry, _core.path(folder), False, pwd)
            file, = os.listdir(folder)
            os.replace(os.path.join(folder, file), target)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def _extract_pending(self, infos: List[ZipInfo], destination: str) -> None:
        """Entries of the open session: their bytes stored in a scratch archive by the
        library's one-shot writer (which the open session leaves free), then extracted from
        it as any entry is."""
        scratch = _Store(None)
        try:
            for info in infos:
                assert info._pending is not None
                data = self._pending.read(info._pending)
                name = _core.library_name(info.filename)
                with _core.Settings(None, ZIP_STORED):
                    result = _core.lib.AddMemory(scratch.archive, name, data, len(data))
                    cause = _core.last_cause() if result != 1 else 0
                if result != 1:
                    raise QuilvarError(f"{self._shown}: {info.filename} cannot be extracted", result, "AddMemory",
                                       cause)
            records, _ = _core.list_archive(scratch.archive, self._shown)
            _core.extract_entries(scratch.archive, self._shown, records, _core.path(destination), None)
        finally:
            scratch.drop()

    def testzip(self) -> Optional[str]:
        """Reads every entry and checks its CRC; returns the name of the first damaged one,
        or None. An entry above 64 MiB is checked through a temporary file."""
        self._reading()
        for info in self.filelist:
            if info.is_dir() or info._pending is not None:
                continue
            entry = self._records[info.index]
            try:
                if entry.size <= _TESTED_IN_MEMORY:
                    _core.read_entry(self._archive, self._shown, entry, self.pwd)
                else:
                    with tempfile.TemporaryDirectory(prefix="quilvar-") as folder:
                        _core.extract_entry(self._archive, self._shown, entry, _core.path(folder), False, self.pwd)
            except _core.WrongPassword:
                raise
            except QuilvarError:
                return info.filename
        return None

    # ---- writing --------------------------------------------------------------------------

    def _writing(self, what: str) -> _core.WriteSession:
        if self._closed:
            raise ValueError("Attempt to write to ZIP archive that was already closed")
        if self._deferred:
            return None  # type: ignore[return-value]
        if self._session is None:
            raise ValueError(f"{what}() requires mode 'w', 'x', or 'a'")
        self._session.check_open()
        return self._session

    def _added(self, info: ZipInfo, data: bytes) -> None:
        if info.filename in self.NameToInfo:
            warnings.warn(f"Duplicate name: {info.filename!r}", UserWarning, stacklevel=3)
        info.file_size = len(data)
        info.CRC = zlib.crc32(data)
        info.compress_size = None  # type: ignore[assignment]  # worked out when asked for
        info.flag_bits = (0x800 if not info.filename.isascii() else 0) | (1 if self.pwd else 0)
        info.create_system = 3 if info.external_attr >> 16 else (0 if sys.platform == "win32" else 3)
        info._pending = self._pending.keep(data)
        info.index = -1
        self.filelist.append(info)
        self.NameToInfo[info.filename] = info

    def _within_limits(self, size: int) -> None:
        """With allowZip64=False, an entry that would need zip64 raises LargeZipFile before
        anything is written."""
        if self._allow_zip64:
            return
        if len(self.filelist) >= ZIP_FILECOUNT_LIMIT:
            raise _core.LargeZipFile(f"{self._shown}: too many files for an archive without zip64 "
                                     f"(allowZip64=False allows {ZIP_FILECOUNT_LIMIT})")
        if size > ZIP64_LIMIT:
            raise _core.LargeZipFile(f"{self._shown}: a file of {size} bytes would need zip64 "
                                     f"(allowZip64=False allows {ZIP64_LIMIT})")

    def _put(self, info: ZipInfo, data: bytes, source: Optional[str] = None) -> None:
        """Adds one entry through the library: from the file at source (its own date and
        mode), else from data with the ZipInfo's date and attributes."""
        session = self._writing("write")
        self._within_limits(len(data))
        method = _method(info.compress_type)
        name = info.filename
        if self._deferred:
            _core.library_name(name)  # a NUL raises now, not at close()
            if len(data) > _core.INT32_MAX:
                raise ValueError(f"{name}: {len(data)} bytes are more than one entry from memory can take")
            _date_value(info)  # a date the library cannot take raises now too
        elif source is not None:  # the library dates it, clamped to 1980 to 2107 as from_file does
            _core.add_path(session, source, name, self.pwd, method, None)
        else:
            _add_block(session, info, data, self.pwd)
        self._added(info, data)
        assert info._pending is not None
        info._pending.password = self.pwd

    def write(self, filename: PathLike, arcname: Optional[PathLike] = None, compress_type: Optional[int] = None,
              compresslevel: Optional[int] = None) -> None:
        """Adds a file (or a folder, as an empty entry whose name ends in "/") under arcname,
        or under its own path, cleaned as names are (see the class). The entry gets the
        file's date and mode; a date before 1980 or after 2107 raises ValueError unless the
        ZipFile was opened with ``strict_timestamps=False`` (then it is clamped)."""
        self._writing("write")
        self._no_writer("Can't write to ZIP archive while an open writing handle exists")
        source = os.fsdecode(filename)
        _core.text(source)
        info = ZipInfo.from_file(source, arcname, strict_timestamps=self._strict_timestamps)
        _core.text(info.filename)
        if info.is_dir():
            info.compress_type = ZIP_STORED
            self._put(info, b"")
            return
        info.compress_type = _method(self.compression if compress_type is None else compress_type)
        info._compresslevel = compresslevel if compresslevel is not None else self.compresslevel
        self._within_limits(info.file_size)
        with open(source, "rb") as content:
            data = content.read()
        self._put(info, data, source)

    def writestr(self, zinfo_or_arcname: Union[str, ZipInfo], data: Union[bytes, str],
                 compress_type: Optional[int] = None, compresslevel: Optional[int] = None) -> None:
        """Adds data (str as UTF-8, up to 2 GiB - 1 bytes) as an entry. A name is cleaned as
        names are (see the class) and gets zipfile's record: dated now, mode 0o600 (a
        folder's name, ending in "/", 0o40775 and the folder bit); a ZipInfo's own date and
        attributes are kept, and its compress_type counts unless compress_type is given."""
        self._writing("writestr")
        self._no_writer("Can't write to ZIP archive while an open writing handle exists")
        raw = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        if isinstance(zinfo_or_arcname, ZipInfo):
            info = zinfo_or_arcname
            info.filename = _core.clean_name(info.filename)
        else:
            info = ZipInfo(_core.clean_name(zinfo_or_arcname), time.localtime(time.time())[:6])
            info.compress_type = self.compression
            info._compresslevel = self.compresslevel
            if info.is_dir():
                info.external_attr = (0o40775 << 16) | 0x10
            else:
                info.external_attr = 0o600 << 16
        if info.is_dir():
            info.compress_type = ZIP_STORED
        if compress_type is not None:
            info.compress_type = compress_type
        if compresslevel is not None:
            info._compresslevel = compresslevel
        _method(info.compress_type)
        self._put(info, raw)

    def mkdir(self, zinfo_or_directory_name: Union[str, ZipInfo], mode: int = 0o777) -> None:
        """Adds a folder entry: the name with "/" at its end, dated now, with ``mode`` and the
        folder bit (a ZipInfo's own record is kept)."""
        self._writing("mkdir")
        self._no_writer("Can't write to ZIP archive while an open writing handle exists")
        if isinstance(zinfo_or_directory_name, ZipInfo):
            info = zinfo_or_directory_name
            if not info.is_dir():
                raise ValueError("The given ZipInfo does not describe a directory")
        else:
            name = _core.clean_name(zinfo_or_directory_name)
            info = ZipInfo(name if name.endswith("/") else name + "/", time.localtime(time.time())[:6])
            info.external_attr = ((0o40000 | mode) & 0xFFFF) << 16 | 0x10
        info.compress_type = ZIP_STORED
        self._put(info, b"")

    def _writer_closed(self, info: ZipInfo, data: bytes) -> None:
        self._writer = None
        self._put(info, data)

    # ---- the end ------------------------------------------------------------------------

    def close(self) -> None:
        """Commits the archive being written (with the comment, when one was set), and for a
        file object writes it there. Closing twice does nothing."""
        if self._closed:
            return
        if self._writer is not None and self._writer() is not None:
            raise ValueError("Can't close the ZIP file while there is an open writing handle on it. "
                             "Close the writing handle before closing the zip.")
        self._closed = True
        try:
            if self._deferred:
                self._write_deferred()
            elif self._session is not None:
                self._session.close(self._new_comment or None)
        finally:
            self._end()

    def _write_deferred(self) -> None:
        """The archive of a file object: one library session over the held bytes, every
        entry written in order, then the bytes handed to the object."""
        assert self._store is not None
        with _core.lock:
            session = _core.WriteSession(self._archive, self._shown, self._library_mode)
            try:
                for info in self.filelist:
                    pending = info._pending
                    if pending is not None:
                        _add_block(session, info, self._pending.read(pending), pending.password)
            except BaseException:
                session.abandon()
                raise
            session.close(self._new_comment or None)
        self._hand_over(self._store.take())

    def _hand_over(self, data: bytes) -> None:
        file = self.fp
        assert file is not None
        seekable = getattr(file, "seekable", None)
        if seekable is not None and seekable():
            file.seek(0 if self.mode == "a" else self._start)
        file.write(data)
        if self.mode == "a":
            file.truncate()
        if hasattr(file, "flush"):
            file.flush()

    def _drop_store(self) -> None:
        if self._store is not None:
            self._store.drop()
            self._store = None

    def _end(self) -> None:
        self._closed = True
        self._drop_store()
        self._pending.close()
        self.fp = None

    def abandon(self) -> None:
        """Ends a write session without committing it: the archive stays as it was."""
        try:
            if self._session is not None:
                self._session.abandon()
        finally:
            self._end()

    def __enter__(self) -> "ZipFile":
        return self

    def __exit__(self, kind: object, value: object, trace: object) -> None:
        if kind is not None and (self._session is not None or self._deferred):
            self.abandon()
        else:
            self.close()

    def __repr__(self) -> str:
        shown = f"<{type(self).__module__.split('.')[0]}.{type(self).__name__}"
        if self._closed:
            return shown + " [closed]>"
        if self.fp is not None:
            return f"{shown} file={self.fp!r} mode={self.mode!r}>"
        return f"{shown} filename={self.filename!r} mode={self.mode!r}>"


def _parts(name: str) -> List[str]:
    """The parts of an entry name below the destination it is extracted to."""
    return [part for part in os.path.splitdrive(name.replace("/", os.sep))[1].split(os.sep)
            if part not in ("", os.curdir, os.pardir)]


def _method(method: int) -> int:
    if method not in (ZIP_STORED, ZIP_DEFLATED):
        raise NotImplementedError("That compression method is not supported")
    return method


def _date_value(info: ZipInfo) -> int:
    """The entry's date as the library takes it: seconds from 1970 of the local wall-clock
    time (its fields counted as if they were UTC)."""
    year, month, day, hour, minute, second = info.date_time[:6]
    value = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    if value > _core.INT32_MAX:
        raise DateOutOfRange(f"{info.filename}: the library takes dates up to 2038-01-19, not {info.date_time}")
    return value


def _add_block(session: _core.WriteSession, info: ZipInfo, data: bytes, password: Optional[bytes]) -> None:
    """An entry from memory with the ZipInfo's date and attributes (the plain memory writer,
    dated now and without attributes, where the library has no Archive_CompressMemAs)."""
    if _core.DATES_BLOCKS:
        session.add_block_as(info.filename, data, password, info.compress_type, _date_value(info), info.external_attr)
    else:
        session.add_block(info.filename, data, password, info.compress_type)


def _readable(info: ZipInfo) -> None:
    if info.compress_type not in (ZIP_STORED, ZIP_DEFLATED):
        name = _METHOD_NAMES.get(info.compress_type, f"method {info.compress_type}")
        raise NotImplementedError(f"That compression method is not supported: {info.filename} is {name}")


def _password(pwd: object) -> None:
    if isinstance(pwd, (str, bytes)) and "\0" in (pwd if isinstance(pwd, str) else pwd.decode("latin-1")):
        raise ValueError(f"embedded null character in {pwd!r}")
    if pwd and not isinstance(pwd, bytes):
        raise TypeError(f"pwd: expected bytes, got {type(pwd).__name__}")


def is_zipfile(filename: Union[PathLike, BinaryIO]) -> bool:
    """True when the library can open the file (a path or a binary file object) as a ZIP
    archive."""
    if isinstance(filename, (str, bytes, os.PathLike)):
        archive = _core.path(filename)
        with _core.lock:
            return bool(_core.lib.GetFileCount(archive) >= 0)
    try:
        place = filename.tell()
    except (AttributeError, OSError, ValueError):
        place = None
    try:
        store = _Store(_whole(filename))
    except (OSError, TypeError, ValueError):
        return False
    try:
        with _core.lock:
            return bool(_core.lib.GetFileCount(store.archive) >= 0)
    finally:
        store.drop()
        if place is not None:
            filename.seek(place)


class PyZipFile(ZipFile):
    """A ZipFile that adds Python modules as their compiled files, as zipfile.PyZipFile:
    ``writepy`` takes a module, a package (with its subpackages) or a folder of modules.
    ``optimize`` chooses the compiled files: -1 those of this interpreter's own level (or
    whatever is there and fresh), 0, 1 or 2 that level, compiled when missing or stale."""

    def __init__(self, file: Union[PathLike, BinaryIO], mode: str = "r", compression: int = ZIP_STORED,
                 allowZip64: bool = True, optimize: int = -1) -> None:
        super().__init__(file, mode=mode, compression=compression, allowZip64=allowZip64)
        self._optimize = optimize

    def writepy(self, pathname: PathLike, basename: str = "", filterfunc: Optional[Any] = None) -> None:
        """Adds the module at pathname (a .py file) compiled, as basename/module.pyc; a
        package folder (one with __init__.py) with its modules and subpackages, under
        basename/package/; any other folder's modules. A module that does not compile is
        added as its source, and its error printed. ``filterfunc(path)`` returning False
        leaves a path out."""
        path = os.fsdecode(pathname)
        if filterfunc is not None and not filterfunc(path):
            return
        if os.path.isdir(path):
            package = os.path.isfile(os.path.join(path, "__init__.py"))
            if package:
                basename = f"{basename}/{os.path.basename(path)}" if basename else os.path.basename(path)
                self.write(*self._compiled(os.path.join(path, "__init__.py"), basename))
            for name in sorted(os.listdir(path)):
                child = os.path.join(path, name)
                if package and os.path.isdir(child):
                    if os.path.isfile(os.path.join(child, "__init__.py")):
                        self.writepy(child, basename, filterfunc=filterfunc)
                elif name.endswith(".py") and not (package and name == "__init__.py") and os.path.isfile(child):
                    if filterfunc is not None and not filterfunc(child):
                        continue
                    self.write(*self._compiled(child, basename))
            return
        if not path.endswith(".py"):
            raise RuntimeError('Files added with writepy() must end with ".py"')
        self.write(*self._compiled(path, basename))

    def _compiled(self, source: str, basename: str) -> Tuple[str, str]:
        """The file to add for a module and its name in the archive: its compiled file
        (compiled now when missing or older than the source), else the source itself."""
        import importlib.util
        import py_compile
        level = sys.flags.optimize if self._optimize == -1 else self._optimize
        cached = importlib.util.cache_from_source(source, optimization=level if level else "")
        module = os.path.basename(source)[:-3]
        fresh = os.path.isfile(cached) and os.stat(cached).st_mtime >= os.stat(source).st_mtime
        if not fresh:
            try:
                py_compile.compile(source, cfile=cached, doraise=True, optimize=level)
            except py_compile.PyCompileError as error:
                print(error.msg)
                cached, name = source, module + ".py"
            else:
                name = module + ".pyc"
        else:
            name = module + ".pyc"
        return cached, f"{basename}/{name}" if basename else name
