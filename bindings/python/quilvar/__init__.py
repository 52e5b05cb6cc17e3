"""Quilvar from Python: create, fill, list and unpack ZIP archives.

A thin, pure-Python layer over the Quilvar library (``libquilvar.so.1`` or ``Quilvar.dll``)
through ctypes. :class:`ZipFile` has the shape of Python's zipfile module::

    import quilvar

    with quilvar.ZipFile("notes.zip", "w", quilvar.ZIP_DEFLATED) as z:
        z.write("docs/a.txt")                      # stored as "docs/a.txt"
        z.writestr("hello.txt", b"hello")

    with quilvar.ZipFile("notes.zip") as z:
        print(z.namelist(), z.getinfo("hello.txt").file_size)
        data = z.read("hello.txt")
        z.extractall("out")

Beside it, the package's own names: :func:`create` gives a :class:`Writer` (files added with
progress callables), ``quilvar.open`` a :class:`Reader`, :func:`add_tree` adds a folder,
:func:`pack` and :func:`unpack` speak zlib streams.

The library keeps its settings (password, compression method, progress callbacks) and its
two open archives (one being read, one being written) once per process. This package owns
them: it sets the password and method that each of its calls needs, and one lock serializes
every call that uses them, so Python threads never see each other's settings. Code that
calls the library by other means in the same process shares those settings. On load the
package sets the library's text to UTF-8 (names, paths, passwords).

:class:`ZipFile` also takes binary file objects, reads back what it wrote while writing, and
has zipfile's :class:`Path`, :class:`ZipInfo` and errors beside it; what stays different is
in its docstring and in ZIPFILE.md beside this package's source.

Failures raise :class:`QuilvarError` (an OSError) or one of its kinds: :class:`BadZipFile`
(also a ValueError and a zipfile.BadZipFile), :class:`WrongPassword` (also a RuntimeError),
:class:`Unsupported` (an AES or other entry the library cannot read; a NotImplementedError, as
zipfile raises), :class:`Stopped`, :class:`WriterBusy`; a missing archive raises
FileNotFoundError, a NUL inside any text ValueError before the library is called. Each carries
the library's ``cause`` (:data:`CAUSES` says what each means) and its text in the message.
"""

from __future__ import annotations

import atexit
import ctypes
import datetime as _datetime
import os
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Union

from . import _core, _native
from ._core import (CAUSES, BadArchive, LargeZipFile, MissingArchive, PathLike, Password, QuilvarError, Stopped,
                    Unsupported, WriterBusy, WrongPassword)
from ._command import main
from ._path import Path
from ._zipfile import (ZIP_BZIP2, ZIP_DEFLATED, ZIP_LZMA, ZIP_STORED, PyZipFile, ZipExtFile, ZipFile, ZipInfo,
                       is_zipfile)

BadZipFile = BadArchive
"""The same class as :class:`BadArchive`, under zipfile's name (a zipfile.BadZipFile too)."""
BadZipfile = error = BadZipFile
"""zipfile's older names of BadZipFile."""

# ``open`` is left out on purpose: ``from quilvar import *`` must not replace the builtin.
__all__ = [
    "ZipFile", "PyZipFile", "ZipInfo", "ZipExtFile", "Path", "ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA", "is_zipfile",
    "QuilvarError", "BadArchive", "BadZipFile", "BadZipfile", "error", "LargeZipFile", "WrongPassword", "Unsupported", "Stopped", "MissingArchive", "WriterBusy", "CAUSES",
    "Entry", "Reader", "Writer", "create", "add_tree", "pack", "unpack", "library_version", "library_path",
    "__version__",
]

__version__ = "1.0.29"

Progress = Callable[[str, float], Optional[bool]]
"""A progress callable: ``progress(name, percent)``. ``name`` is the file or entry being copied
("" in the last call for it), ``percent`` runs up to exactly 100.0. Returning True asks the
operation to stop (:class:`Stopped`); an exception it raises, and a Ctrl-C that arrives
meanwhile, end the operation and come out of the call unchanged."""


# ---- entries ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Entry:
    """One entry of an archive, as its central directory describes it.

    Sizes are those of the central directory; the library reports sizes of 4 GiB and more
    as 4294967295.
    """

    index: int
    """0-based position in the archive."""
    name: str
    """The entry's name, "/" between its parts."""
    size: int
    """Uncompressed size in bytes."""
    compressed_size: int
    crc: int
    """CRC-32 of the uncompressed data."""
    date: Optional[_datetime.datetime]
    """Modification time (local time, 2-second steps), or None when the stored date is invalid."""
    attributes: int
    """The entry's attribute word (external attributes)."""
    method: int
    """0 stored, 8 deflated."""
    encrypted: bool

    @property
    def is_dir(self) -> bool:
        return self.name.endswith("/")


def _entry(record: _core.Record) -> Entry:
    try:
        date: Optional[_datetime.datetime] = _datetime.datetime(*record.tm)
    except ValueError:
        date = None
    return Entry(index=record.position, name=record.name, size=record.size, compressed_size=record.compressed_size,
                 crc=record.crc, date=date, attributes=record.external_fa, method=record.method,
                 encrypted=record.encrypted)


class Reader:
    """An archive opened for reading by ``quilvar.open``.

    The entries are listed in one walk per call that lists them; ``read`` and ``info``
    find an entry through a listing kept while the file on disk stays the same, and the
    library reads it by its index. A Reader holds no file open between calls.
    """

    def __init__(self, path: PathLike, password: Password = None) -> None:
        self.path = os.fsdecode(path)
        _core.password_text(password)
        self.password = password
        self._archive = _core.path(path)
        self._stamp: Optional[tuple[int, ...]] = None
        self._records: List[_core.Record] = []
        self._names: Dict[str, _core.Record] = {}
        self._comment = b""
        self._listing()

    def _listing(self) -> List[_core.Record]:
        try:
            s = os.stat(self._archive)
            stamp: Optional[tuple[int, ...]] = (s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)
        except OSError:
            stamp = None
        if stamp is None or stamp != self._stamp:
            self._records, self._comment = _core.list_archive(self._archive, self.path)
            self._names = {}
            for record in self._records:
                self._names.setdefault(record.name, record)  # the first of a name
            self._stamp = stamp
        return self._records

    def entries(self) -> List[Entry]:
        """Every entry, in the archive's order."""
        return [_entry(record) for record in self._listing()]

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries())

    def __len__(self) -> int:
        return len(self._listing())

    def names(self) -> List[str]:
        return [record.name for record in self._listing()]

    @property
    def comment(self) -> str:
        """The archive comment ("" when there is none)."""
        self._listing()
        return _core.decode(self._comment)

    def _find(self, name: Union[str, Entry]) -> _core.Record:
        wanted = name.name if isinstance(name, Entry) else name.replace(_core.SEPARATOR, "/")
        self._listing()
        found = self._names.get(wanted)
        if found is None:
            raise KeyError(wanted)
        return found

    def info(self, name: Union[str, Entry]) -> Entry:
        """The entry of that name (the first of that name); KeyError when there is none."""
        return _entry(self._find(name))

    def read(self, name: Union[str, Entry]) -> bytes:
        """The whole content of one entry, in memory (entries up to 2 GiB - 1).

        Unpacking checks the CRC: a damaged entry raises BadArchive, an encrypted one that
        fails WrongPassword."""
        return _core.read_entry(self._archive, self.path, self._find(name), self.password)

    def extract(self, dest: PathLike = ".", members: Optional[Iterable[Union[str, Entry]]] = None, *,
                flat: bool = False, progress: Optional[Progress] = None) -> List[str]:
        """Writes entries to files below ``dest`` (all of them, or those named in ``members``),
        with their folders, or every file straight into ``dest`` with ``flat``. Each file gets
        the entry's date and attributes. Returns the names extracted.

        ``progress(name, percent)`` is told of each block written. Returning True stops the
        extraction with :class:`Stopped`; an exception it raises (or a Ctrl-C) stops it too
        and comes out unchanged. Either way the file being written is not put in place: an
        existing file stays as it was. A name in ``members`` that the archive lacks raises
        KeyError before anything is written. Names leading outside ``dest``, damaged
        entries and a wrong password raise QuilvarError; the entries before stay extracted.
        """
        if isinstance(members, (str, Entry)):
            raise TypeError("members is a list of names, not one name")
        wanted = None
        if members is not None:
            wanted = {m.name if isinstance(m, Entry) else m.replace(_core.SEPARATOR, "/") for m in members}
            self._listing()
            missing = wanted - set(self._names)
            if missing:
                raise KeyError(sorted(missing)[0])
        destination = _core.path(dest)
        done: List[str] = []
        with _core.Settings(self.password, progress=progress, reports=True) as call:
            _core.open_read(self._archive, self.path)
            try:
                for index in _core.walk(self.path):
                    entry = _core.current_record(index, self.path)
                    if wanted is not None and entry.name not in wanted:
                        continue
                    if flat and entry.name.endswith("/"):
                        continue
                    result = _core.lib.Archive_Extract(destination, 0 if flat else 1, 0)
                    cause = _core.last_cause() if result not in (0, -666) else 0
                    if call.failed():
                        call.raise_failure()
                    if result == -666:
                        raise Stopped(f"{entry.name}: extraction stopped", result, "Archive_Extract")
                    if result != 0:
                        raise _core.failure(f"{self.path}: {entry.name}{_core.hint(entry, self.password)} "
                                            "cannot be extracted", result,
                                            "Archive_Extract", entry.encrypted, cause)
                    done.append(entry.name)
            finally:
                _core.release_read_slot()
        return done

    def close(self) -> None:
        """Nothing to release: a Reader holds no file between calls."""

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"quilvar.Reader({self.path!r})"


def open(path: PathLike, *, password: Password = None) -> Reader:  # noqa: A001
    """Opens an archive for reading. ``password`` is used for its encrypted entries.

    Raises FileNotFoundError when there is no such file and BadArchive when it is not a
    readable archive.
    """
    return Reader(path, password)


class Writer:
    """The archive being written, made by :func:`create`; use it as a context manager.

    The library writes one archive at a time per process, so only one Writer (or writing
    ZipFile) can be open: another raises :class:`WriterBusy`. The archive is complete (and
    replaces the old file) once the Writer is closed. Leaving the ``with`` block by an
    exception abandons the session instead, as does an exception or a Ctrl-C from a progress
    callable: the archive stays as it was before :func:`create`, and the Writer is closed.
    A Writer garbage-collected without ``close()`` is abandoned, with a ResourceWarning.
    """

    def __init__(self, path: PathLike, mode: str, password: Password, compress: bool, paced: bool = False) -> None:
        if mode not in ("w", "a"):
            raise ValueError(f"mode must be 'w' (new or emptied) or 'a' (added to), not {mode!r}")
        self.path = os.fsdecode(path)
        _core.password_text(password)
        self.password = password
        self.compress = compress
        self.comment: Optional[str] = None
        """The archive comment written when the Writer closes; None keeps the one it has."""
        archive = _core.path(path)
        library_mode = 2 if mode == "a" and os.path.exists(archive) and os.path.getsize(archive) > 0 else 0
        self._session = _core.WriteSession(archive, self.path, library_mode, paced)

    @property
    def _method(self) -> int:
        return 8 if self.compress else 0

    def add(self, file: PathLike, *, keep_path: bool = False, progress: Optional[Progress] = None) -> None:
        """Adds a file: under its path with ``keep_path``, else under its file name. The path
        is cleaned as an entry name should be: no drive, no leading "/", "." and ".." parts
        resolved or dropped. When that name is no longer a path to the file from the
        current folder (an absolute path, a ".." part), the file goes through the memory
        writer: read whole into memory, dated now, no attributes, no progress calls.

        ``progress(name, percent)`` is told of each block read. Returning True stops the
        copy, keeping the part of the entry written so far, and raises :class:`Stopped`; the
        session goes on. An exception it raises, or a Ctrl-C, abandons the session (the
        archive stays as it was) and comes out unchanged.
        """
        source = os.fsdecode(file)
        name = _core.clean_name(source) if keep_path else os.path.basename(source)
        _core.add_path(self._session, source, name, self.password, self._method, progress)

    def add_bytes(self, name: str, data: Union[bytes, bytearray, memoryview]) -> None:
        """Adds ``data`` (up to 2 GiB - 1 bytes) as an entry called ``name``."""
        self._session.check_open()
        self._session.add_block(name, bytes(data), self.password, self._method)

    def close(self, comment: Optional[str] = None) -> None:
        """Finishes the archive, with ``comment`` (or the ``comment`` attribute) as its archive
        comment when one is given. Closing twice does nothing."""
        if comment is not None:
            self.comment = comment
        self._session.close(_core.text(self.comment) if self.comment else None)

    def abandon(self) -> None:
        """Ends the session without writing: the archive stays as it was before."""
        self._session.abandon()

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind: object, value: object, trace: object) -> None:
        if kind is not None:
            self.abandon()
        else:
            self.close()

    def __repr__(self) -> str:
        return f"quilvar.Writer({self.path!r})"


def create(path: PathLike, mode: str = "w", *, password: Password = None, compress: bool = True,
           paced: bool = False) -> Writer:
    """Opens an archive for writing: mode "w" creates it or empties it, "a" adds to it (or
    creates it when missing). Every entry is encrypted with ``password`` when one is given,
    and deflated unless ``compress`` is False (then stored). With ``paced`` the library
    pauses 10 ms after each block of 100 KiB it reads from a file (leaving the disk to
    other programs); by default it does not."""
    return Writer(path, mode, password, compress, paced)


atexit.register(_core.abandon_at_exit)


_PATH_MODES = {"none": 0, "full": 1, "relative": 2}


def add_tree(archive: PathLike, directory: PathLike, pattern: str = "*.*", *, recurse: bool = False,
             directories: bool = False, paths: str = "relative", password: Password = None,
             compress: bool = True, progress: Optional[Callable[[str, float], object]] = None,
             batch_progress: Optional[Callable[[str, float], object]] = None, paced: bool = False) -> int:
    """Adds every file of ``directory`` whose name matches ``pattern`` ('?' one character,
    '*' a run; the name's base and extension are matched separately against the pattern's,
    split at its last '.') to ``archive`` (created when missing), with its
    subfolders when ``recurse`` (and an entry for each folder when ``directories``). Entry
    names are relative to ``directory`` (``paths="relative"``), the full path ("full") or
    the file name ("none"). Returns the number of files added; what is no regular file or
    cannot be read is left out, as the library's batch does.

    ``progress`` is told of each block, ``batch_progress`` of each file; the library runs the
    batch to its end whatever they return, and an exception raised by either (or a Ctrl-C)
    is raised when it has. ``paced`` as for :func:`create`.
    """
    if paths not in _PATH_MODES:
        raise ValueError(f"paths must be one of {sorted(_PATH_MODES)}, not {paths!r}")
    if not os.path.isdir(directory):
        raise NotADirectoryError(20, "no such directory", os.fsdecode(directory))
    joined = _core.text(os.path.join(os.fsdecode(directory), pattern))
    target = _core.path(archive)
    recursion = 2 if directories else 1 if recurse else 0
    with _core.Settings(password, 8 if compress else 0, progress, batch_progress, reports=True, paced=paced) as call:
        count = int(_core.lib.AddFiles(target, joined, _PATH_MODES[paths], recursion, 0))
        if call.failed():
            call.raise_failure()
    return count


def pack(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """``data`` packed as a zlib stream."""
    data = bytes(data)
    if len(data) > 0xFFFFFFFF:
        raise ValueError("pack() takes up to 4 GiB - 1 bytes")
    room = len(data) + len(data) // 4096 + len(data) // 16384 + 11
    out = ctypes.create_string_buffer(room)
    length = _native.c_uint32(room)
    result = _core.lib.PackMemory(data, len(data), out, ctypes.byref(length))
    if result != 0:
        raise QuilvarError("packing failed", result, "PackMemory", _core.last_cause())
    return out.raw[:length.value]


def unpack(data: Union[bytes, bytearray, memoryview], size: Optional[int] = None) -> bytes:
    """A zlib stream unpacked. ``size`` bounds the result: a stream that unpacks to more
    raises QuilvarError (code -5). Without it the buffer grows as needed."""
    data = bytes(data)
    room = size if size is not None else max(256, 4 * len(data))
    while True:
        if room > 0xFFFFFFFF:
            raise ValueError("unpack() gives up to 4 GiB - 1 bytes")
        out = ctypes.create_string_buffer(max(room, 1))
        length = _native.c_uint32(room)
        result = _core.lib.UnpackMemory(data, len(data), out, ctypes.byref(length))
        if result == 0:
            return out.raw[:length.value]
        if result != -5 or size is not None or room == 0xFFFFFFFF:
            raise QuilvarError("unpacking failed", result, "UnpackMemory", _core.last_cause())
        room = min(room * 2, 0xFFFFFFFF)


def library_version() -> str:
    """The loaded library's version text, e.g. "2.00"."""
    with _core.lock:
        return _core.decode(_core.lib.GetVersion())


def library_path() -> str:
    """The file the library was loaded from."""
    return _core.lib.path
