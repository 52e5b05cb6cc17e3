"""Loading the Quilvar library and declaring its functions for ctypes (every export of the
DLL's quilvar.def; the tests compare the two).

Nothing here is meant for callers: the public surface is in the package itself.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from typing import Any, Dict, List, Tuple

_WINDOWS = sys.platform == "win32"

# The DLL's functions are __stdcall: WinDLL and WINFUNCTYPE on Windows (the same as CDLL and
# CFUNCTYPE on 64-bit Windows), the platform's own convention elsewhere.
if sys.platform == "win32":  # spelled out, so that type checkers follow the branch
    _Loader = ctypes.WinDLL
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _FILE_NAMES = ["Quilvar.dll"]
else:
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE
    _FILE_NAMES = ["libquilvar.so.1", "libquilvar.so"]

# The package sets the library's text to UTF-8 on load (SetTextEncoding(65001)), so every
# text crosses the boundary as UTF-8 on both builds. On POSIX a path is bytes underneath:
# undecodable bytes travel as they are (surrogateescape), as os.fsencode does.
TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "strict" if _WINDOWS else "surrogateescape"
UTF8_CODE_PAGE = 65001

c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_intptr = ctypes.c_ssize_t  # intptr_t: 32 bits on Win32, pointer-sized on 64-bit systems
c_text = ctypes.c_char_p


class FileInfo(ctypes.Structure):
    """The library's record for one entry: twenty 32-bit fields, then the name pointer.

    The name string belongs to the library, which resizes it each time it fills the record:
    the pointer is kept as a plain address so that the same record can be handed back.
    """

    _fields_ = [(name, c_uint32) for name in (
        "version", "version_needed", "flag", "compression_method", "dosDate", "crc",
        "compressed_size", "uncompressed_size", "size_filename", "size_file_extra",
        "size_file_comment", "disk_num_start", "internal_fa", "external_fa",
        "tm_sec", "tm_min", "tm_hour", "tm_mday", "tm_mon", "tm_year")] + [
        ("filename", ctypes.c_void_p)]


class GlobalInfo(ctypes.Structure):
    _fields_ = [("number_entry", c_uint32), ("size_comment", c_uint32)]


CALLBACK = _FUNCTYPE(c_int32, ctypes.c_char_p, ctypes.c_float, c_intptr)

_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "GetVersion": (c_text, []),
    "SetArchivePassword": (c_int32, [c_text]),
    "SetCompressionAlgorithm": (c_int32, [c_int32]),
    "SetCompressionCallback": (c_int32, [CALLBACK]),
    "SetProgressionCallback": (c_int32, [CALLBACK]),
    "SetTextEncoding": (c_int32, [c_int32]),
    "SetOption": (c_int32, [c_int32, c_int32]),
    "GetLastFailure": (c_int32, []),
    "HoldArchive": (c_int32, [c_text, ctypes.c_void_p, c_int32]),
    "CopyHeldArchive": (c_int32, [c_text, ctypes.c_void_p, c_int32]),
    "PackMemory": (c_int32, [ctypes.c_void_p, c_uint32, ctypes.c_void_p, ctypes.POINTER(c_uint32)]),
    "UnpackMemory": (c_int32, [ctypes.c_void_p, c_uint32, ctypes.c_void_p, ctypes.POINTER(c_uint32)]),
    "GetFileCount": (c_int32, [c_text]),
    "GetFileInfo": (c_int32, [c_text, c_int32, ctypes.POINTER(FileInfo)]),
    "FindFile": (c_int32, [c_text, c_text]),
    "FindFile2": (c_int32, [c_text, c_text, c_int32]),
    "Archive_Create": (c_intptr, [c_text, c_int32]),
    "Archive_Read": (c_intptr, [c_text]),
    "Archive_Close": (c_int32, [c_text]),
    "Archive_Abandon": (c_int32, []),
    "Archive_GlobalInfo": (c_int32, [ctypes.POINTER(GlobalInfo)]),
    "Archive_GlobalComment": (c_text, []),
    "Archive_FindFirst": (c_int32, []),
    "Archive_FindNext": (c_int32, []),
    "Archive_Locate": (c_int32, [c_text]),
    "Archive_FileInfo": (c_int32, [ctypes.POINTER(FileInfo)]),
    "AddFile": (c_int32, [c_text, c_text, c_int32, c_intptr]),
    "AddFiles": (c_int32, [c_text, c_text, c_int32, c_int32, c_intptr]),
    "AddMemory": (c_int32, [c_text, c_text, ctypes.c_void_p, c_int32]),
    "Archive_Compress": (c_int32, [c_text, c_int32, c_intptr]),
    "Archive_CompressAs": (c_int32, [c_text, c_text, c_intptr]),
    "Archive_CompressMemAs": (c_int32, [c_text, ctypes.c_void_p, c_int32, c_int32, c_uint32]),
    "Archive_Remove": (c_int32, [c_text]),
    "Archive_Rename": (c_int32, [c_text, c_text]),
    "Archive_CompressMem": (c_int32, [c_text, ctypes.c_void_p, c_int32]),
    "ExtractFile": (c_int32, [c_text, c_int32, c_text, c_int32, c_intptr]),
    "ExtractFiles": (c_int32, [c_text, c_text, c_text, c_int32, c_intptr]),
    "ExtractMemory": (c_int32, [c_text, c_int32, ctypes.c_void_p, c_int32]),
    "Archive_Extract": (c_int32, [c_text, c_int32, c_intptr]),
    "Archive_ExtractMem": (c_int32, [ctypes.c_void_p, c_int32]),
}

# Exports still to come, declared when the loaded library has them (none now).
_OPTIONAL: Dict[str, Tuple[Any, List[Any]]] = {
}


def candidates() -> List[str]:
    """Where the library is looked for, in order: QUILVAR_LIBRARY, beside the package, the
    system's search path."""
    explicit = os.environ.get("QUILVAR_LIBRARY")
    if explicit:
        return [explicit]  # a path given on purpose is the only one tried
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, name) for name in _FILE_NAMES]
    system = ctypes.util.find_library("quilvar") or ctypes.util.find_library("Quilvar")
    found += [system] if system else []
    found += _FILE_NAMES  # the loader's own search (LD_LIBRARY_PATH, PATH)
    return found


class Library:
    """The loaded library with every function declared, under its name without the prefix."""

    def __init__(self) -> None:
        self.path = ""
        errors = []
        explicit = os.environ.get("QUILVAR_LIBRARY")
        for candidate in candidates():
            if os.sep in candidate and not os.path.exists(candidate) and not explicit:
                continue
            try:
                self.handle = _Loader(candidate)
            except OSError as error:
                errors.append(f"{candidate}: {error}")
                continue
            self.path = candidate
            break
        else:
            raise ImportError("the Quilvar library was not found (set QUILVAR_LIBRARY to its path); tried "
                              + "; ".join(errors or candidates()))
        for name, (restype, argtypes) in _PROTOTYPES.items():
            self._declare(name, restype, argtypes)
        for name, (restype, argtypes) in _OPTIONAL.items():
            if hasattr(self.handle, "QuilvarDLL_" + name):
                self._declare(name, restype, argtypes)

    def _declare(self, name: str, restype: Any, argtypes: List[Any]) -> None:
        function = getattr(self.handle, "QuilvarDLL_" + name)
        function.restype = restype
        function.argtypes = argtypes
        setattr(self, name, function)

    def __getattr__(self, name: str) -> Any:  # the functions are set by name above
        raise AttributeError(name)
