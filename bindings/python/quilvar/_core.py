"""What the package's classes share: the loaded library, the lock over its process-wide
settings, the exceptions, text, the progress trampolines, the read slot and the one write
session. Nothing here is meant for callers: the public surface is in the package itself.
"""

from __future__ import annotations

import ctypes
import errno
import gc
import itertools
import os
import signal
import struct
import threading
import warnings
import weakref
import zipfile
from types import FrameType
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Union

from . import _native

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Password = Union[str, bytes, None]
Callable2 = Callable[[str, float], object]

lib = _native.Library()
lock = threading.RLock()
"""Serializes every call that uses the library's settings, slots or text results."""

lib.SetTextEncoding(_native.UTF8_CODE_PAGE)  # every text in and out is UTF-8 from here on
if hasattr(lib, "HoldArchive"):
    # "?held:" names are held archives only once the process has held one: a drop of
    # nothing makes them so before the first file object's archive is written.
    lib.HoldArchive(b"?held:", None, -1)

INT32_MAX = 2**31 - 1
SEPARATOR = "\\"  # the library's separator in entry names
OPTION_EXISTING_TARGETS, REPLACE_EXISTING = 2, 0  # SetOption: what extraction does with a file there
OPTION_BLOCK_PAUSE, LIBRARY_PAUSE = 1, 10  # SetOption: the file writers' pause after each block, in ms
NAMES_FILES = hasattr(lib, "Archive_CompressAs")  # a file under any name, with its date and mode
DATES_BLOCKS = hasattr(lib, "Archive_CompressMemAs")  # a block with the date and attributes given

# ---- exceptions --------------------------------------------------------------------------

MESSAGES = {
    -1: "a file could not be read or written",
    -3: "the data is damaged or incomplete",
    -4: "out of memory",
    -5: "the output buffer is too small",
    -100: "no such entry",
    -102: "invalid parameter",
    -103: "not a valid ZIP archive",
    -104: "internal error (out of memory)",
    -105: "CRC mismatch: the entry is damaged",
    -666: "stopped by the progress callable",
}

CAUSES = {
    1: "no such file or folder",
    2: "access denied",
    3: "read-only",
    4: "no space left on the disk",
    5: "name too long",
    6: "too many open files",
    7: "out of memory",
    8: "not a ZIP archive, or damaged",
    9: "unsupported compression method or encryption",
    10: "wrong password, or the data is damaged",
    11: "would be written outside the destination",
    12: "a name the library does not write",
    13: "the target exists",
    14: "another program is writing the archive (timed out waiting for its turn)",
    15: "changed by another program meanwhile",
    16: "system error",
}
"""What each of the library's failure causes (GetLastFailure) means."""

UNSUPPORTED, WRONG_PASSWORD, DAMAGED, OUTSIDE = 9, 10, 8, 11


def last_cause() -> int:
    """The calling thread's cause of its last failed library call: ask right after the call."""
    return int(lib.GetLastFailure()) if hasattr(lib, "GetLastFailure") else 0


class QuilvarError(OSError):
    """A call into the library failed.

    ``code`` is the library's result code (a negative minizip or zlib code, or 0 where the
    function only says that it failed), ``function`` the library function that reported it,
    ``cause`` why it failed as the library tells it (GetLastFailure: 0 none, 1 no such file,
    2 access denied, 3 read-only, 4 no space, ... :data:`CAUSES` has them all); its text is
    in the message.
    """

    def __init__(self, message: str = "", code: int = 0, function: str = "", cause: int = 0) -> None:
        detail = CAUSES.get(cause) or MESSAGES.get(code)
        if detail and code:
            message = f"{message}: {detail} (code {code})"
        elif detail:
            message = f"{message}: {detail}"
        super().__init__(message)
        self.code = code
        self.function = function
        self.cause = cause


class BadArchive(QuilvarError, ValueError, zipfile.BadZipFile):
    """The file is no readable ZIP archive, or an entry's data is damaged (a CRC or inflate
    failure). Also a ValueError and a zipfile.BadZipFile (``except zipfile.BadZipFile``
    catches it); ``quilvar.BadZipFile`` is the same class."""


class WrongPassword(QuilvarError, RuntimeError):
    """An encrypted entry could not be read: no password, a wrong one, or damaged data (the
    library cannot tell a wrong password from damage). Also a RuntimeError, as zipfile
    raises for a bad password."""

    def __init__(self, message: str = "", code: int = 0, function: str = "", cause: int = WRONG_PASSWORD) -> None:
        super().__init__(message, code, function, cause)
        if code in (-3, -105) and cause in (0, WRONG_PASSWORD):  # what the code cannot tell
            self.args = (f"{message}: wrong password or damaged data (code {code})",)


class Unsupported(QuilvarError, NotImplementedError):
    """An entry's compression method or encryption is one the library lacks (AES, bzip2,
    ...). Also a NotImplementedError, as zipfile raises for such entries."""


class LargeZipFile(QuilvarError, zipfile.LargeZipFile):
    """An archive would need zip64 and ``allowZip64=False`` forbids it (also a
    zipfile.LargeZipFile)."""


class Stopped(QuilvarError):
    """The progress callable asked the operation to stop (by returning True)."""


class MissingArchive(QuilvarError, FileNotFoundError):
    """There is no archive at the path given (a FileNotFoundError)."""

    def __init__(self, path: str) -> None:
        OSError.__init__(self, errno.ENOENT, "no such archive", path)
        self.code = 0
        self.function = ""


class WriterBusy(QuilvarError):
    """The library writes one archive at a time per process, and another write session is
    still open."""


def failure(message: str, code: int, function: str, encrypted: bool = False, cause: int = 0) -> QuilvarError:
    """The exception for a failed read or extraction of one entry: by the library's cause
    where it tells one, else by the code."""
    if cause == UNSUPPORTED:
        return Unsupported(message, code, function, cause)
    if encrypted and (cause == WRONG_PASSWORD or (cause == 0 and code in (-3, -105))):
        return WrongPassword(message, code, function, cause)
    if cause in (DAMAGED, WRONG_PASSWORD) or (cause == 0 and code in (-3, -103, -105)):
        return BadArchive(message, code, function, cause)
    return QuilvarError(message, code, function, cause)


# ---- text --------------------------------------------------------------------------------

def text(value: Optional[PathLike]) -> Optional[bytes]:
    """A text argument in the library's form; a NUL inside it raises ValueError, since the
    library would read the text only up to it."""
    if value is None:
        return None
    value = os.fspath(value)
    raw = value if isinstance(value, bytes) else value.encode(_native.TEXT_ENCODING, _native.TEXT_ERRORS)
    if b"\0" in raw:
        raise ValueError(f"embedded null character in {value!r}")
    return raw


def password_text(value: Password) -> Optional[bytes]:
    if value is not None and not isinstance(value, (str, bytes)):
        raise TypeError(f"pwd: expected bytes or str, got {type(value).__name__}")
    return text(value) or None


def path(value: PathLike) -> bytes:
    """An absolute path as the library's text: relative paths are resolved here, since an
    empty destination would mean the root folder to the library."""
    raw = text(value)
    assert raw is not None
    return os.path.abspath(raw)


def path_text(value: PathLike) -> bytes:
    """A path as given (a relative one stays relative), as the library's text."""
    raw = text(value)
    assert raw is not None
    return raw


def decode(raw: Optional[bytes]) -> str:
    return (raw or b"").decode(_native.TEXT_ENCODING, _native.TEXT_ERRORS)


def library_name(name: str) -> bytes:
    """An entry name in the library's form ("\\" between the parts)."""
    raw = text(name.replace("/", SEPARATOR))
    assert raw is not None
    return raw


def clean_name(name: PathLike) -> str:
    """An entry name cleaned as an archive name should be: "/" between the parts, no drive,
    no leading separator, no "." or ".." part (".." parts resolved against the part before
    them first, as os.path.normpath does)."""
    name = os.fsdecode(name)
    if "\0" in name:
        raise ValueError(f"embedded null character in {name!r}")
    directory = name.endswith(("/", os.sep)) or (os.altsep is not None and name.endswith(os.altsep))
    name = os.path.normpath(os.path.splitdrive(name)[1])
    parts = [part for part in name.replace(os.sep, "/").split("/") if part not in ("", ".")]
    if ".." in parts and not os.path.isabs(name):
        # What is left of ".." after normpath leads above the archive's root: stored, it
        # would lead outside the destination of every extraction.
        raise ValueError(f"{name!r}: a name may not lead above the archive's root")
    parts = [part for part in parts if part != ".."]
    return "/".join(parts) + ("/" if directory and parts else "")


# ---- progress callbacks and interruptions -----------------------------------------------

class Call:
    """What the library's callbacks reach while one call runs: the Python callables, and a
    stop request, an exception raised by one of them, or a Ctrl-C that arrived."""

    def __init__(self, progress: Optional[Callable2] = None, batch: Optional[Callable2] = None) -> None:
        self.progress = progress
        self.batch = batch
        self.stop = False
        self.error: Optional[BaseException] = None
        self.interrupted = False

    def failed(self) -> bool:
        return self.error is not None or self.interrupted

    def raise_failure(self) -> None:
        """Raises the callable's exception, unchanged, or KeyboardInterrupt for a Ctrl-C."""
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.interrupted:
            self.interrupted = False
            raise KeyboardInterrupt


current = Call()
busy = 0
"""How many calls that report progress are running (a callback may call the package again)."""


def _on_progress(name: Optional[bytes], percent: float, user: int) -> int:
    call = current
    try:
        if call.stop or call.failed():
            return 1
        if call.progress is not None and call.progress(decode(name), percent) is True:
            call.stop = True
    except BaseException as error:  # raised out of a C callback it would be lost
        call.error = error
    return 1 if call.stop or call.failed() else 0


def _on_batch(name: Optional[bytes], percent: float, user: int) -> int:
    call = current
    try:
        if call.batch is not None and not call.failed():
            call.batch(decode(name), percent)
    except BaseException as error:
        call.error = error
    return 0


# The library cannot unregister a callback, so the two trampolines are registered once and
# live as long as the module; each call points them at its own Python callables.
_progress_trampoline = _native.CALLBACK(_on_progress)
_batch_trampoline = _native.CALLBACK(_on_batch)
lib.SetCompressionCallback(_progress_trampoline)
lib.SetProgressionCallback(_batch_trampoline)

_SignalHandler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]


# The signal module's own functions, without its enum wrapping: a handler swapped for each
# call that reports back costs 1 µs instead of 12.
_signals: Any = getattr(signal, "_signal", signal)


class Settings:
    """Holds the lock for one call and gives the library that call's password, method and
    callables; the password is cleared again afterwards.

    With ``reports`` (a call during which the library calls back), a Ctrl-C is caught for
    the length of the call: Python would raise KeyboardInterrupt inside a callback, where
    ctypes can only print and drop it. The callback asks the library to stop instead, and
    the caller raises KeyboardInterrupt (or runs the program's own SIGINT handler) once the
    library has returned."""

    def __init__(self, password: Password = None, method: int = 8, progress: Optional[Callable2] = None,
                 batch: Optional[Callable2] = None, reports: bool = False, paced: Optional[bool] = None) -> None:
        self.password = password_text(password)
        self.method = method
        self.call = Call(progress, batch)
        self.reports = reports
        self.paced = paced
        self.handler: _SignalHandler = None

    def _on_sigint(self, number: int, frame: Optional[FrameType]) -> None:
        self.call.interrupted = True

    def __enter__(self) -> Call:
        global current, busy
        lock.acquire()
        self.outer = current  # a call made from within a callback keeps the outer one's
        current = self.call
        if self.reports:
            busy += 1
            if threading.current_thread() is threading.main_thread():
                handler = _signals.getsignal(signal.SIGINT)
                if callable(handler):
                    self.handler = handler
                    _signals.signal(signal.SIGINT, self._on_sigint)
        lib.SetArchivePassword(self.password)
        lib.SetCompressionAlgorithm(self.method)
        # Extraction replaces an existing file, as zipfile does, whatever another user of
        # the library in this process chose.
        lib.SetOption(OPTION_EXISTING_TARGETS, REPLACE_EXISTING)
        if self.paced is not None:
            # A file writer's call: the library's pause after each block (which leaves the
            # disk to other programs) only when asked for; the library's default again after.
            lib.SetOption(OPTION_BLOCK_PAUSE, LIBRARY_PAUSE if self.paced else 0)
        return self.call

    def __exit__(self, kind: object, value: object, trace: object) -> None:
        global current, busy
        try:
            lib.SetArchivePassword(None)
            if self.paced is not None:
                lib.SetOption(OPTION_BLOCK_PAUSE, LIBRARY_PAUSE)
            current = self.outer
            if self.reports:
                busy -= 1
            if self.handler is not None:
                _signals.signal(signal.SIGINT, self.handler)
        finally:
            lock.release()
        if self.call.interrupted and kind is None:
            # A Ctrl-C that no check reported: handled as the program would have.
            self.call.interrupted = False
            if self.handler is signal.default_int_handler or self.handler is None:
                raise KeyboardInterrupt
            assert callable(self.handler)
            self.handler(signal.SIGINT, None)


# ---- entries as the library describes them ----------------------------------------------

class Record(NamedTuple):
    """One entry's central-directory fields, as FileInfo gives them."""

    position: int
    name: str
    version: int
    version_needed: int
    flag: int
    method: int
    dos_date: int
    crc: int
    compressed_size: int
    size: int
    internal_fa: int
    external_fa: int
    tm: "tuple[int, int, int, int, int, int]"

    @property
    def encrypted(self) -> bool:
        return bool(self.flag & 1)


_info = _native.FileInfo()  # one record for every call: the library resizes its name string


_FIELDS = struct.Struct("=20I")  # FileInfo's twenty 32-bit fields, read in one step


def record(index: int, info: _native.FileInfo) -> Record:
    (version, needed, flag, method, dos_date, crc, compressed, size, _, _, _, _, internal, external,
     second, minute, hour, day, month, year) = _FIELDS.unpack_from(info)
    name = decode(ctypes.string_at(info.filename) if info.filename else b"")
    return Record(index, name.replace(SEPARATOR, "/"), version, needed, flag, method, dos_date, crc, compressed, size,
                  internal, external, (year, month + 1, day, hour, minute, second))


# ---- the read slot -----------------------------------------------------------------------

def archive_exists(archive: bytes) -> bool:
    """Whether there is an archive, a held one or a file, under the name."""
    if archive.startswith(b"?held:") and hasattr(lib, "CopyHeldArchive"):
        return int(lib.CopyHeldArchive(archive, None, 0)) >= 0
    return os.path.exists(archive)


def open_read(archive: bytes, shown: str) -> None:
    """Opens the read archive (under the lock)."""
    if lib.Archive_Read(archive) == 0:
        cause = last_cause()
        if not archive_exists(archive):
            raise MissingArchive(shown)
        if cause in (0, DAMAGED):
            raise BadArchive(f"{shown}: cannot be opened as a ZIP archive", function="Archive_Read", cause=cause)
        raise QuilvarError(f"{shown}: cannot be opened", function="Archive_Read", cause=cause)


def walk(shown: str) -> Iterator[int]:
    """Makes each entry of the open read archive current in turn, yielding its index."""
    result = lib.Archive_FindFirst()
    if result == -103:
        info = _native.GlobalInfo()
        if lib.Archive_GlobalInfo(ctypes.byref(info)) == 0 and info.number_entry == 0:
            return
    index = 0
    while result == 0:
        yield index
        index += 1
        result = lib.Archive_FindNext()
    if result != -100:
        raise failure(f"{shown}: walking the entries failed", result, "Archive_FindNext", cause=last_cause())


def current_record(index: int, shown: str) -> Record:
    result = lib.Archive_FileInfo(ctypes.byref(_info))
    if result != 0:
        raise failure(f"{shown}: entry {index} cannot be read", result, "Archive_FileInfo", cause=last_cause())
    return record(index, _info)


def release_read_slot() -> None:
    # Closing the read archive closes the write archive too: while a write session is open
    # the read archive stays until that session ends.
    if _active_token is None:
        lib.Archive_Close(None)


def list_archive(archive: bytes, shown: str) -> "tuple[List[Record], bytes]":
    """Every entry, in one walk, and the archive comment."""
    with Settings():
        open_read(archive, shown)
        try:
            records = [current_record(index, shown) for index in walk(shown)]
            return records, bytes(lib.Archive_GlobalComment() or b"")
        finally:
            release_read_slot()


def hint(entry: Record, password: Password) -> str:
    if not entry.encrypted:
        return ""
    return " (encrypted, and no password given)" if not password else " (encrypted)"


# ---- one entry by its index (constant time through the library's index) -----------------

def read_entry(archive: bytes, shown: str, entry: Record, password: Password) -> bytes:
    """The whole content of one entry, in memory (entries up to 2 GiB - 1); the CRC is
    checked."""
    if entry.size > INT32_MAX:
        raise QuilvarError(f"{shown}: {entry.name}: {entry.size} bytes do not fit in memory at once; "
                           "use extract() or open()", function="ExtractMemory")
    buffer = ctypes.create_string_buffer(entry.size or 1)
    # The cause is asked only of a read that failed: a call less on each read.
    if entry.encrypted:
        with Settings(password):
            result = lib.ExtractMemory(archive, entry.position, buffer, entry.size)
            cause = last_cause() if result != entry.size else 0
    else:
        with lock:  # a plain entry needs no setting: the library hands the password to encrypted ones only
            result = lib.ExtractMemory(archive, entry.position, buffer, entry.size)
            cause = last_cause() if result != entry.size else 0
    if result < 0 or (result == 0 and entry.size > 0):
        if result == 0 and not archive_exists(archive):
            raise MissingArchive(shown)
        raise failure(f"{shown}: {entry.name}{hint(entry, password)} cannot be read", result, "ExtractMemory",
                      entry.encrypted, cause)
    if result != entry.size:
        raise BadArchive(f"{shown}: {entry.name} gave {result} of {entry.size} bytes", function="ExtractMemory")
    return buffer.raw[:result]


def extract_entry(archive: bytes, shown: str, entry: Record, destination: bytes, full_path: bool,
                  password: Password) -> None:
    """Writes one entry below destination (the library's ExtractFile: a failure leaves an
    existing file as it was). The library's result tells only that it failed; the cause is
    asked of ExtractMemory where the entry fits in memory."""
    with Settings(password, reports=True) as call:
        result = lib.ExtractFile(archive, entry.position, destination, 1 if full_path else 0, 0)
        cause = last_cause() if result != 1 else 0
        if call.failed():
            call.raise_failure()
    if result == 1:
        return
    code = 0
    if entry.size <= 64 << 20 and not entry.name.endswith("/"):
        try:
            read_entry(archive, shown, entry, password)
        except QuilvarError as error:
            code = error.code
    raise failure(f"{shown}: {entry.name}{hint(entry, password)} cannot be extracted to {decode(destination)}", code,
                  "ExtractFile", entry.encrypted, cause)


def extract_entries(archive: bytes, shown: str, entries: List[Record], destination: bytes,
                    password: Password) -> None:
    """Writes the entries below destination with their folders, as extract_entry does, in
    one call's settings (one lock and one Ctrl-C watch for them all). An entry that fails
    is handed to extract_entry, which raises its failure."""
    start = 0
    while start < len(entries):
        failed = len(entries)
        with Settings(password, reports=True) as call:
            for number in range(start, len(entries)):
                result = lib.ExtractFile(archive, entries[number].position, destination, 1, 0)
                if call.failed():
                    call.raise_failure()
                if result != 1:
                    failed = number
                    break
        if failed < len(entries):
            extract_entry(archive, shown, entries[failed], destination, True, password)
        start = failed + 1


# ---- the write session ---------------------------------------------------------------------

_tokens = itertools.count(1)
_active_token: Optional[int] = None
_active_ref: Optional["weakref.ReferenceType[WriteSession]"] = None
_active_path = ""


def _end_session(abandon: bool, comment: Optional[bytes] = None) -> int:
    """Ends the open write session (under the lock): abandoned or committed."""
    global _active_token, _active_ref
    _active_token, _active_ref = None, None
    if abandon:
        result = int(lib.Archive_Abandon())
        lib.Archive_Close(None)  # and the read archive, which a session may have kept open
        return result
    return int(lib.Archive_Close(comment))


def _drop_orphan() -> None:
    """Abandons a session whose owner is gone but could not end it itself."""
    if _active_token is not None and (_active_ref is None or _active_ref() is None) and busy == 0:
        _end_session(abandon=True)


class WriteSession:
    """The library's write archive, held for one owner (a Writer or a ZipFile).

    A session that is garbage-collected while open is abandoned (the archive stays as it
    was) with a ResourceWarning; if that cannot happen at once (another thread is inside
    the library), the next session started abandons it."""

    def __init__(self, archive: bytes, shown: str, library_mode: int, paced: bool = False) -> None:
        global _active_token, _active_ref, _active_path
        self.shown = shown
        self.paced = paced
        self.token = 0
        with lock:
            _drop_orphan()
            if _active_token is not None:
                gc.collect()  # a dropped owner caught in a reference cycle
                _drop_orphan()
            if _active_token is not None:
                raise WriterBusy(f"{shown}: the library writes one archive at a time per process, and "
                                 f"{_active_path} is still open (close it first)", function="Archive_Create")
            if lib.Archive_Create(archive, library_mode) == 0:
                raise QuilvarError(f"{shown}: cannot be opened for writing", function="Archive_Create",
                                   cause=last_cause())
            self.token = next(_tokens)
            _active_token, _active_ref, _active_path = self.token, weakref.ref(self), shown

    @property
    def open(self) -> bool:
        return self.token != 0 and _active_token == self.token

    def check_open(self) -> None:
        if not self.open:
            raise ValueError(f"{self.shown}: the write session is closed")

    def _run(self, settings: Settings, function: str, what: str, action: Callable[[], int],
             empty: bool = False) -> None:
        """Runs one addition; an exception or a Ctrl-C from a callback abandons the session.
        With ``empty`` (an empty file) -1 is the library's answer for the empty entry it wrote."""
        with settings as call:
            self.check_open()
            result = action()
            cause = last_cause() if result != 0 else 0
            if call.failed():
                if self.open and busy <= 1:
                    _end_session(abandon=True)
                self.token = 0
                call.raise_failure()
        if result == -1 and empty:
            return
        if result == -666:
            raise Stopped(f"{what}: adding stopped", result, function)
        if result != 0:
            raise failure(f"{what}: cannot be added to {self.shown}", result, function, cause=cause)

    def add_file(self, file: bytes, full_path: bool, password: Password, method: int,
                 progress: Optional[Callable2]) -> None:
        self._run(Settings(password, method, progress, reports=True, paced=self.paced), "Archive_Compress", decode(file),
                  lambda: int(lib.Archive_Compress(file, 1 if full_path else 0, 0)))

    def add_file_as(self, file: bytes, name: str, password: Password, method: int,
                    progress: Optional[Callable2]) -> None:
        """The file read by the library in blocks, under name, with its date and mode."""
        raw = library_name(name)
        self._run(Settings(password, method, progress, reports=True, paced=self.paced), "Archive_CompressAs",
                  decode(file), lambda: int(lib.Archive_CompressAs(file, raw, 0)), os.path.getsize(file) == 0)

    def add_block_as(self, name: str, data: bytes, password: Password, method: int, date: int,
                     attributes: int) -> None:
        """data as an entry dated date (a date value: seconds from 1970 as local wall-clock
        time; -1 now) with the attribute word attributes (a Unix mode in its high 16 bits)."""
        if len(data) > INT32_MAX:
            raise ValueError(f"{name}: {len(data)} bytes are more than one entry from memory can take")
        raw = library_name(name)
        self._run(Settings(password, method), "Archive_CompressMemAs", name,
                  lambda: int(lib.Archive_CompressMemAs(raw, data, len(data), date, attributes & 0xFFFFFFFF)))

    def add_block(self, name: str, data: bytes, password: Password, method: int) -> None:
        if len(data) > INT32_MAX:
            raise ValueError(f"{name}: {len(data)} bytes are more than one entry from memory can take")
        raw = library_name(name)
        self._run(Settings(password, method), "Archive_CompressMem", name,
                  lambda: int(lib.Archive_CompressMem(raw, data, len(data))))

    def close(self, comment: Optional[bytes]) -> None:
        """Commits the archive, with comment as its archive comment when one is given."""
        with lock:
            if not self.open:
                return
            self.token = 0
            result = _end_session(abandon=False, comment=comment or None)
            cause = last_cause() if result != 0 else 0
        if result != 0:
            raise QuilvarError(f"{self.shown}: finishing the archive failed", result, "Archive_Close", cause)

    def abandon(self) -> None:
        """Ends the session without committing it: the archive stays as it was before."""
        with lock:
            if self.open:
                _end_session(abandon=True)
            self.token = 0

    def __del__(self) -> None:
        if not getattr(self, "token", 0) or _active_token != self.token:
            return
        warnings.warn(f"{self.shown}: the write session was never closed; abandoned, the archive is as it was",
                      ResourceWarning, source=self)
        if lock.acquire(blocking=False):
            try:
                if _active_token == self.token and busy == 0:
                    _end_session(abandon=True)
            finally:
                lock.release()


def add_path(session: WriteSession, source: str, name: str, password: Password, method: int,
             progress: Optional[Callable2]) -> None:
    """Adds the file at source as an entry called name (a cleaned name), read by the library
    in blocks with its date and attributes (Archive_CompressAs). A library without it
    stores a path as it is given, or its file name: a name that is the file's path from the
    current folder, or its file name, is read so; any other goes through the memory writer
    (the whole file in memory, dated now, no attributes)."""
    text(source), text(name)  # a NUL in either raises before anything is done
    if not os.path.isfile(source):
        raise FileNotFoundError(errno.ENOENT, "No such file or directory", source)
    if NAMES_FILES:
        session.add_file_as(path_text(source), name, password, method, progress)
        return
    own = name.replace("/", os.sep)
    if own == clean_name(source).replace("/", os.sep) and not os.path.isabs(source) \
            and os.path.exists(own) and os.path.samefile(own, source):
        session.add_file(path_text(own), True, password, method, progress)
    elif name == os.path.basename(source):
        session.add_file(path_text(source), False, password, method, progress)
    else:
        with open(source, "rb") as data:
            session.add_block(name, data.read(), password, method)


def session_open() -> bool:
    return _active_token is not None


def abandon_at_exit() -> None:
    # The library does not finish an open archive when it is unloaded; a session left open
    # to the end is abandoned, as a dropped one is.
    with lock:
        if _active_token is not None:
            warnings.warn(f"{_active_path}: the write session was never closed; abandoned", ResourceWarning)
            _end_session(abandon=True)
