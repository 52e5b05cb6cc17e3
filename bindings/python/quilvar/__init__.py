"""Quilvar from Python: create, fill, list and unpack ZIP archives.

A thin, pure-Python layer over the Quilvar library (``libquilvar.so`` or ``Quilvar.dll``)
through ctypes::

    import quilvar

    with quilvar.create("notes.zip") as z:
        z.add("docs/a.txt")                        # stored under its file name, "a.txt"
        z.add("docs/b.txt", keep_path=True)        # stored as "docs/b.txt"
        z.add_bytes("hello.txt", b"hello")

    with quilvar.open("notes.zip") as z:
        for entry in z:
            print(entry.name, entry.size, entry.date)
        data = z.read("hello.txt")
        z.extract("out")

The library keeps its settings (password, compression method, progress callbacks) and its
two open archives (one being read, one being written) once per process. This package owns
them: it sets the password and method that each of its calls needs, and one lock serializes
every call that uses them, so Python threads never see each other's settings. Code that
calls the library by other means in the same process shares those settings.

Failures raise :class:`QuilvarError`, which carries the library's result code.
"""

from __future__ import annotations

import atexit
import ctypes
import datetime as _datetime
import os
import threading
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, List, Optional, Union

from . import _native

__all__ = [
    "QuilvarError", "Stopped", "Entry", "Reader", "Writer", "open", "create", "add_tree",
    "pack", "unpack", "library_version", "library_path", "__version__",
]

__version__ = "1.0.29"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[str, float], Optional[bool]]
"""A progress callable: ``progress(name, percent)``. ``name`` is the file or entry being copied
("" in the last call for it), ``percent`` runs up to exactly 100.0. Returning True, or raising,
asks the operation to stop."""

_lib = _native.Library()
_lock = threading.RLock()

# Result codes of the library, as messages.
_MESSAGES = {
    -1: "a file could not be read or written",
    -3: "the data is damaged or incomplete",
    -4: "out of memory",
    -5: "the output buffer is too small",
    -100: "no such entry",
    -102: "invalid parameter",
    -103: "not a valid ZIP archive",
    -104: "internal error (out of memory)",
    -105: "CRC mismatch: the entry is damaged or the password is wrong",
    -666: "stopped by the progress callback",
}

_INT32_MAX = 2**31 - 1
_SEPARATOR = "\\"  # the library's separator in entry names


class QuilvarError(Exception):
    """A call into the library failed.

    ``code`` is the library's result code (a negative minizip or zlib code, or 0 where the
    function only says that it failed), ``function`` the library function that reported it.
    """

    def __init__(self, message: str, code: int = 0, function: str = "") -> None:
        detail = _MESSAGES.get(code)
        text = f"{message}: {detail} (code {code})" if detail else message
        super().__init__(text)
        self.code = code
        self.function = function


class Stopped(QuilvarError):
    """The progress callable asked the operation to stop (by returning True)."""


# ---- text ------------------------------------------------------------------------------

def _text(value: Optional[PathLike]) -> Optional[bytes]:
    if value is None:
        return None
    value = os.fspath(value)
    if isinstance(value, bytes):
        return value
    return value.encode(_native.TEXT_ENCODING, _native.TEXT_ERRORS)


def _path(value: PathLike) -> bytes:
    """An absolute path as the library's text: relative paths are resolved here, since an
    empty destination would mean the root folder to the library."""
    value = os.fspath(value)
    if isinstance(value, bytes):
        return os.path.abspath(value)
    return _text(os.path.abspath(value))  # type: ignore[return-value]


def _decode(raw: Optional[bytes]) -> str:
    return (raw or b"").decode(_native.TEXT_ENCODING, _native.TEXT_ERRORS)


def _entry_name(name: str) -> str:
    """A caller's entry name in the library's form."""
    return name.replace("/", _SEPARATOR)


# ---- the process-wide settings ---------------------------------------------------------

class _Call:
    """What the library's callbacks reach while one call runs: the Python callables, and a
    stop request or an exception raised by one of them."""

    progress: Optional[Callable[[str, float], object]] = None
    batch: Optional[Callable[[str, float], object]] = None
    stop = False
    error: Optional[BaseException] = None


_current = _Call()


def _on_progress(name: Optional[bytes], percent: float, user: int) -> int:
    call = _current
    if call.stop or call.error is not None:
        return 1
    if call.progress is None:
        return 0
    try:
        if call.progress(_decode(name), percent) is True:
            call.stop = True
    except BaseException as error:  # raised out of a C callback it would be lost
        call.error = error
    return 1 if call.stop or call.error is not None else 0


def _on_batch(name: Optional[bytes], percent: float, user: int) -> int:
    call = _current
    if call.batch is None or call.error is not None:
        return 0
    try:
        call.batch(_decode(name), percent)
    except BaseException as error:
        call.error = error
    return 0


# The library cannot unregister a callback, so the two trampolines are registered once and
# live as long as the module; each call points them at its own Python callables.
_progress_trampoline = _native.CALLBACK(_on_progress)
_batch_trampoline = _native.CALLBACK(_on_batch)
_lib.SetCompressionCallback(_progress_trampoline)
_lib.SetProgressionCallback(_batch_trampoline)


class _Settings:
    """Holds the lock for one call and gives the library that call's password, method and
    callbacks; the password is cleared again afterwards."""

    def __init__(self, password: Optional[PathLike] = None, compress: bool = True,
                 progress: Optional[Callable[[str, float], object]] = None,
                 batch: Optional[Callable[[str, float], object]] = None) -> None:
        self.password = _text(password) if password else None
        self.method = 8 if compress else 0
        self.progress = progress
        self.batch = batch

    def __enter__(self) -> _Call:
        global _current
        _lock.acquire()
        self.outer = _current  # a call made from within a callback keeps the outer one's
        _current = _Call()
        _current.progress, _current.batch = self.progress, self.batch
        _lib.SetArchivePassword(self.password)
        _lib.SetCompressionAlgorithm(self.method)
        return _current

    def __exit__(self, *exc: object) -> None:
        global _current
        try:
            _lib.SetArchivePassword(None)
            _current = self.outer
        finally:
            _lock.release()


def _raise_from_callback(call: _Call) -> None:
    if call.error is not None:
        error, call.error = call.error, None
        raise error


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


def _entry(index: int, info: _native.FileInfo) -> Entry:
    try:
        date: Optional[_datetime.datetime] = _datetime.datetime(
            info.tm_year, info.tm_mon + 1, info.tm_mday, info.tm_hour, info.tm_min, info.tm_sec)
    except ValueError:
        date = None
    name = _decode(ctypes.string_at(info.filename) if info.filename else b"")
    return Entry(index=index, name=name.replace(_SEPARATOR, "/"), size=info.uncompressed_size,
                 compressed_size=info.compressed_size, crc=info.crc, date=date,
                 attributes=info.external_fa, method=info.compression_method,
                 encrypted=bool(info.flag & 1))


def _hint(entry: Entry, password: object) -> str:
    if not entry.encrypted:
        return ""
    return " (encrypted, and no password given)" if not password else " (encrypted)"


# One record for every call: the library owns its name string and resizes it in place.
_info = _native.FileInfo()


# ---- the two archive slots -------------------------------------------------------------

_writer: Optional["Writer"] = None  # the Writer holding the library's write archive


def _release_read_slot() -> None:
    # Closing the read archive closes the write archive too: while a Writer is open the
    # read archive stays until that Writer closes.
    if _writer is None:
        _lib.Archive_Close(None)


class Reader:
    """An archive opened for reading by :func:`open`.

    Each operation opens the archive afresh in the library and closes it again, so a Reader
    holds no file open between calls and sees the archive as it is on disk at that moment.
    """

    def __init__(self, path: PathLike, password: Optional[PathLike] = None) -> None:
        self.path = os.fsdecode(path)
        self.password = password
        self._archive = _path(path)
        with _Settings():
            self._open()
            _release_read_slot()

    def _open(self) -> None:
        if _lib.Archive_Read(self._archive) == 0:
            if not os.path.exists(self.path):
                raise FileNotFoundError(2, "no such archive", self.path)
            raise QuilvarError(f"{self.path}: cannot be opened as a ZIP archive", function="Archive_Read")

    def _walk(self) -> Iterator[int]:
        """Makes each entry of the open read archive current in turn, yielding its index."""
        result = _lib.Archive_FindFirst()
        if result == -103:
            info = _native.GlobalInfo()
            if _lib.Archive_GlobalInfo(ctypes.byref(info)) == 0 and info.number_entry == 0:
                return
        index = 0
        while result == 0:
            yield index
            index += 1
            result = _lib.Archive_FindNext()
        if result != -100:
            raise QuilvarError(f"{self.path}: walking the entries failed", result, "Archive_FindNext")

    def _current(self, index: int) -> Entry:
        result = _lib.Archive_FileInfo(ctypes.byref(_info))
        if result != 0:
            raise QuilvarError(f"{self.path}: entry {index} cannot be read", result, "Archive_FileInfo")
        return _entry(index, _info)

    def entries(self) -> List[Entry]:
        """Every entry, in the archive's order."""
        with _Settings():
            self._open()
            try:
                return [self._current(index) for index in self._walk()]
            finally:
                _release_read_slot()

    def __iter__(self) -> Iterator[Entry]:
        return iter(self.entries())

    def __len__(self) -> int:
        with _Settings():
            self._open()
            try:
                info = _native.GlobalInfo()
                result = _lib.Archive_GlobalInfo(ctypes.byref(info))
                if result != 0:
                    raise QuilvarError(f"{self.path}: the entry count cannot be read", result, "Archive_GlobalInfo")
                return int(info.number_entry)
            finally:
                _release_read_slot()

    def names(self) -> List[str]:
        return [entry.name for entry in self.entries()]

    @property
    def comment(self) -> str:
        """The archive comment ("" when there is none)."""
        with _Settings():
            self._open()
            try:
                return _decode(_lib.Archive_GlobalComment())
            finally:
                _release_read_slot()

    def _find(self, name: Union[str, Entry]) -> Entry:
        """Makes the entry of that exact name current (the first of that name)."""
        wanted = name.name if isinstance(name, Entry) else name.replace(_SEPARATOR, "/")
        for index in self._walk():
            entry = self._current(index)
            if entry.name == wanted:
                return entry
        raise KeyError(wanted)

    def info(self, name: Union[str, Entry]) -> Entry:
        """The entry of that name; KeyError when there is none."""
        with _Settings():
            self._open()
            try:
                return self._find(name)
            finally:
                _release_read_slot()

    def read(self, name: Union[str, Entry]) -> bytes:
        """The whole content of one entry, in memory (entries up to 2 GiB - 1).

        Unpacking checks the CRC; a damaged entry or a wrong password raises QuilvarError.
        """
        with _Settings(self.password):
            self._open()
            try:
                entry = self._find(name)
                if entry.size > _INT32_MAX:
                    raise QuilvarError(f"{entry.name}: {entry.size} bytes do not fit in memory at once; "
                                       "use extract()", function="Archive_ExtractMem")
                buffer = bytearray(entry.size)
                block = (ctypes.c_char * len(buffer)).from_buffer(buffer) if buffer else None
                result = _lib.Archive_ExtractMem(block, len(buffer))
                if result < 0:
                    raise QuilvarError(f"{self.path}: {entry.name}{_hint(entry, self.password)} cannot be read",
                                       result, "Archive_ExtractMem")
                if result != entry.size:
                    raise QuilvarError(f"{self.path}: {entry.name} gave {result} of {entry.size} bytes",
                                       function="Archive_ExtractMem")
                del block
                return bytes(buffer)
            finally:
                _release_read_slot()

    def extract(self, dest: PathLike = ".", members: Optional[Iterable[Union[str, Entry]]] = None, *,
                flat: bool = False, progress: Optional[Progress] = None) -> List[str]:
        """Writes entries to files below ``dest`` (all of them, or those named in ``members``),
        with their folders, or every file straight into ``dest`` with ``flat``. Each file gets
        the entry's date and attributes. Returns the names extracted.

        ``progress(name, percent)`` is told of each block written; returning True or raising
        stops the extraction (the file being written is left incomplete) and raises
        :class:`Stopped` or the callable's exception. A name in ``members`` that the archive
        lacks raises KeyError before anything is written. Names leading outside ``dest``,
        damaged entries and a wrong password raise QuilvarError; the entries before stay
        extracted.
        """
        wanted = None
        if members is not None:
            wanted = {m.name if isinstance(m, Entry) else m.replace(_SEPARATOR, "/") for m in members}
        destination = _path(dest)
        done: List[str] = []
        with _Settings(self.password, progress=progress) as call:
            self._open()
            try:
                if wanted is not None:
                    missing = wanted - {self._current(index).name for index in self._walk()}
                    if missing:
                        raise KeyError(sorted(missing)[0])
                for index in self._walk():
                    entry = self._current(index)
                    if wanted is not None and entry.name not in wanted:
                        continue
                    if flat and entry.is_dir:
                        continue
                    result = _lib.Archive_Extract(destination, 0 if flat else 1, 0)
                    _raise_from_callback(call)
                    if result == -666:
                        raise Stopped(f"{entry.name}: extraction stopped", result, "Archive_Extract")
                    if result != 0:
                        raise QuilvarError(f"{self.path}: {entry.name}{_hint(entry, self.password)} cannot be "
                                           "extracted", result, "Archive_Extract")
                    done.append(entry.name)
            finally:
                _release_read_slot()
        return done

    def close(self) -> None:
        """Nothing to release: a Reader holds no file between calls."""

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"quilvar.Reader({self.path!r})"


def open(path: PathLike, *, password: Optional[PathLike] = None) -> Reader:  # noqa: A001
    """Opens an archive for reading. ``password`` is used for its encrypted entries.

    Raises FileNotFoundError when there is no such file and QuilvarError when it is not a
    readable archive.
    """
    return Reader(path, password)


class Writer:
    """The archive being written, made by :func:`create`; use it as a context manager.

    The library writes one archive at a time per process, so only one Writer can be open;
    the archive is complete (and, where the library replaces it atomically, visible) once
    the Writer is closed. Leaving the ``with`` block by an exception closes it too: the
    entries added so far are kept.
    """

    def __init__(self, path: PathLike, mode: str, password: Optional[PathLike], compress: bool) -> None:
        global _writer
        if mode not in ("w", "a"):
            raise ValueError(f"mode must be 'w' (new or emptied) or 'a' (added to), not {mode!r}")
        self.path = os.fsdecode(path)
        self.password = password
        self.compress = compress
        self.comment: Optional[str] = None
        """The archive comment written when the Writer closes; None keeps the one it has."""
        archive = _path(path)
        with _Settings():
            if _writer is not None:
                raise QuilvarError(f"{self.path}: the library writes one archive at a time, "
                                   f"and {_writer.path} is still open", function="Archive_Create")
            library_mode = 2 if mode == "a" and os.path.exists(self.path) and os.path.getsize(self.path) > 0 else 0
            if _lib.Archive_Create(archive, library_mode) == 0:
                raise QuilvarError(f"{self.path}: cannot be opened for writing", function="Archive_Create")
            _writer = self

    def _check_open(self) -> None:
        if _writer is not self:
            raise ValueError(f"{self.path}: the Writer is closed")

    def add(self, file: PathLike, *, keep_path: bool = False, progress: Optional[Progress] = None) -> None:
        """Adds a file: under its path as given with ``keep_path``, else under its file name.

        ``progress(name, percent)`` is told of each block read; returning True or raising stops
        the copy, keeping the part of the entry written so far, and raises :class:`Stopped` or
        the callable's exception.
        """
        with _Settings(self.password, self.compress, progress=progress) as call:
            self._check_open()
            if not os.path.isfile(file):
                raise FileNotFoundError(2, "no such file", os.fsdecode(file))
            result = _lib.Archive_Compress(_text(file), 1 if keep_path else 0, 0)
            _raise_from_callback(call)
            if result == -666:
                raise Stopped(f"{os.fsdecode(file)}: adding stopped", result, "Archive_Compress")
            if result != 0:
                raise QuilvarError(f"{os.fsdecode(file)}: cannot be added to {self.path}", result,
                                   "Archive_Compress")

    def add_bytes(self, name: str, data: Union[bytes, bytearray, memoryview]) -> None:
        """Adds ``data`` (up to 2 GiB - 1 bytes) as an entry called ``name``."""
        data = bytes(data)
        if len(data) > _INT32_MAX:
            raise ValueError(f"{name}: {len(data)} bytes are more than one entry from memory can take")
        with _Settings(self.password, self.compress):
            self._check_open()
            result = _lib.Archive_CompressMem(_text(_entry_name(name)), data, len(data))
            if result != 0:
                raise QuilvarError(f"{name}: cannot be added to {self.path}", result, "Archive_CompressMem")

    def close(self, comment: Optional[str] = None) -> None:
        """Finishes the archive, with ``comment`` (or the ``comment`` attribute) as its archive
        comment when one is given. Closing twice does nothing."""
        global _writer
        if comment is not None:
            self.comment = comment
        with _Settings():
            if _writer is not self:
                return
            _writer = None
            result = _lib.Archive_Close(_text(self.comment) if self.comment else None)
            if result != 0:
                raise QuilvarError(f"{self.path}: finishing the archive failed", result, "Archive_Close")

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"quilvar.Writer({self.path!r})"


def create(path: PathLike, mode: str = "w", *, password: Optional[PathLike] = None,
           compress: bool = True) -> Writer:
    """Opens an archive for writing: mode "w" creates it or empties it, "a" adds to it (or
    creates it when missing). Every entry is encrypted with ``password`` when one is given,
    and deflated unless ``compress`` is False (then stored)."""
    return Writer(path, mode, password, compress)


@atexit.register
def _close_writer_at_exit() -> None:
    # The library does not finish an open archive when it is unloaded.
    if _writer is not None:
        _writer.close()


_PATH_MODES = {"none": 0, "full": 1, "relative": 2}


def add_tree(archive: PathLike, directory: PathLike, pattern: str = "*.*", *, recurse: bool = False,
             directories: bool = False, paths: str = "relative", password: Optional[PathLike] = None,
             compress: bool = True, progress: Optional[Callable[[str, float], object]] = None,
             batch_progress: Optional[Callable[[str, float], object]] = None) -> int:
    """Adds every file of ``directory`` whose name matches ``pattern`` ('?' one character,
    '*' a run; the name's base and extension are matched separately against the pattern's,
    split at its last '.') to ``archive`` (created when missing), with its
    subfolders when ``recurse`` (and an entry for each folder when ``directories``). Entry
    names are relative to ``directory`` (``paths="relative"``), the full path ("full") or
    the file name ("none"). Returns the number of files added; what is no regular file or
    cannot be read is left out, as the library's batch does.

    ``progress`` is told of each block, ``batch_progress`` of each file; the library runs the
    batch to its end whatever they return, and an exception raised by either is raised when
    it has.
    """
    if paths not in _PATH_MODES:
        raise ValueError(f"paths must be one of {sorted(_PATH_MODES)}, not {paths!r}")
    if not os.path.isdir(directory):
        raise NotADirectoryError(20, "no such directory", os.fsdecode(directory))
    joined = os.path.join(os.fsdecode(directory), pattern)
    recursion = 2 if directories else 1 if recurse else 0
    quiet = (lambda name, percent: None) if progress is None else progress
    with _Settings(password, compress, progress=quiet, batch=batch_progress) as call:
        count = int(_lib.AddFiles(_path(archive), _text(joined), _PATH_MODES[paths], recursion, 0))
        _raise_from_callback(call)
    return count


def pack(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """``data`` packed as a zlib stream."""
    data = bytes(data)
    if len(data) > 0xFFFFFFFF:
        raise ValueError("pack() takes up to 4 GiB - 1 bytes")
    room = len(data) + len(data) // 4096 + len(data) // 16384 + 11
    out = ctypes.create_string_buffer(room)
    length = _native.c_uint32(room)
    result = _lib.PackMemory(data, len(data), out, ctypes.byref(length))
    if result != 0:
        raise QuilvarError("packing failed", result, "PackMemory")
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
        result = _lib.UnpackMemory(data, len(data), out, ctypes.byref(length))
        if result == 0:
            return out.raw[:length.value]
        if result != -5 or size is not None or room == 0xFFFFFFFF:
            raise QuilvarError("unpacking failed", result, "UnpackMemory")
        room = min(room * 2, 0xFFFFFFFF)


def library_version() -> str:
    """The loaded library's version text, e.g. "2.00"."""
    with _lock:
        return _decode(_lib.GetVersion())


def library_path() -> str:
    """The file the library was loaded from."""
    return _lib.path
