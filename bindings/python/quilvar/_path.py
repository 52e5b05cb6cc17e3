"""Path: zipfile.Path's interface over quilvar.ZipFile."""

from __future__ import annotations

import io
import pathlib
import posixpath
import re
from typing import IO, Any, Dict, Iterator, List, Optional, Set, Tuple, Union

from ._core import PathLike
from ._zipfile import ZipFile


class _Names:
    """An archive's names with the folders its names imply (a file "b/c.txt" implies "b/"),
    worked out again only when entries were added since."""

    def __init__(self, archive: ZipFile) -> None:
        self.archive = archive
        self.count = -1
        self.names: List[str] = []
        self.set: Set[str] = set()

    def current(self) -> Tuple[List[str], Set[str]]:
        count = len(self.archive.filelist)
        if count != self.count:
            names = self.archive.namelist()
            known = set(names)
            implied: Dict[str, None] = {}
            for name in names:
                parent = posixpath.dirname(name.rstrip("/"))
                while parent and parent + "/" not in known and parent + "/" not in implied:
                    implied[parent + "/"] = None
                    parent = posixpath.dirname(parent)
            self.names = names + list(implied)
            self.set = known | set(implied)
            self.count = count
        return self.names, self.set


def _names(archive: ZipFile) -> _Names:
    found = getattr(archive, "_path_names", None)
    if found is None:
        found = _Names(archive)
        archive._path_names = found  # type: ignore[attr-defined]
    return found


class Path:
    """A path inside an archive, as zipfile.Path is: ``Path(root, at="")`` with ``root`` a
    :class:`ZipFile` (or what ZipFile opens for reading) and ``at`` a name in it ("/"
    between the parts, folders ending in "/"). Folders that the archive's names imply are
    folders too. Reading goes through the ZipFile (``open``, ``read_text``,
    ``read_bytes``); ``open("w")`` writes an entry when the ZipFile is writing."""

    def __init__(self, root: Union[ZipFile, PathLike, IO[bytes]], at: str = "") -> None:
        self.root = root if isinstance(root, ZipFile) else ZipFile(root)  # type: ignore[arg-type]
        self.at = at

    # ---- the names ---------------------------------------------------------------------------

    def _set(self) -> Set[str]:
        return _names(self.root).current()[1]

    def _next(self, at: str) -> "Path":
        return self.__class__(self.root, at)

    def _resolved(self, name: str) -> str:
        names = self._set()
        return name + "/" if name not in names and name + "/" in names else name

    def _base(self) -> pathlib.PurePosixPath:
        return pathlib.PurePosixPath(self.at or self.filename)

    @property
    def name(self) -> str:
        return pathlib.PurePosixPath(self.at).name or self.filename.name

    @property
    def suffix(self) -> str:
        return pathlib.PurePosixPath(self.at).suffix or self.filename.suffix

    @property
    def suffixes(self) -> List[str]:
        return pathlib.PurePosixPath(self.at).suffixes or self.filename.suffixes

    @property
    def stem(self) -> str:
        return pathlib.PurePosixPath(self.at).stem or self.filename.stem

    @property
    def filename(self) -> pathlib.Path:
        return pathlib.Path(self.root.filename).joinpath(self.at)  # type: ignore[arg-type]

    @property
    def parent(self) -> Any:
        if not self.at:
            return self.filename.parent
        parent = posixpath.dirname(self.at.rstrip("/"))
        return self._next(parent + "/" if parent else "")

    # ---- what is there -------------------------------------------------------------------

    def is_dir(self) -> bool:
        return not self.at or self.at.endswith("/")

    def is_file(self) -> bool:
        return self.exists() and not self.is_dir()

    def is_symlink(self) -> bool:
        return False

    def exists(self) -> bool:
        return self.at in self._set()

    def _is_child(self, path: "Path") -> bool:
        return posixpath.dirname(path.at.rstrip("/")) == self.at.rstrip("/")

    def iterdir(self) -> Iterator["Path"]:
        if not self.is_dir():
            raise ValueError("Can't listdir a file")
        names = _names(self.root).current()[0]
        return filter(self._is_child, map(self._next, names))

    def joinpath(self, *other: Union[str, "PathLike"]) -> "Path":
        joined = posixpath.join(self.at, *[str(part) for part in other])
        return self._next(self._resolved(joined))

    __truediv__ = joinpath

    def glob(self, pattern: str) -> Iterator["Path"]:
        """The names below this folder that match pattern ("*" and "?" within a part, "**"
        any number of folders), as pathlib's glob."""
        if not pattern:
            raise ValueError(f"Unacceptable pattern: {pattern!r}")
        matcher = re.compile(re.escape(self.at) + _glob_expression(pattern) + r"/?\Z", re.DOTALL)
        names = _names(self.root).current()[0]
        return map(self._next, (name for name in names if matcher.match(name)))

    def rglob(self, pattern: str) -> Iterator["Path"]:
        return self.glob(f"**/{pattern}")

    def relative_to(self, other: "Path", *extra: str) -> str:
        return posixpath.relpath(str(self), str(other.joinpath(*extra)))

    def match(self, path_pattern: str) -> bool:
        return pathlib.PurePosixPath(self.at).match(path_pattern)

    # ---- contents ------------------------------------------------------------------------

    def open(self, mode: str = "r", *args: Any, pwd: Optional[bytes] = None, **kwargs: Any) -> IO[Any]:
        """The entry as a text stream (mode "r", "w": ``encoding`` and the rest as
        io.TextIOWrapper takes them) or a binary one ("rb", "wb")."""
        if self.is_dir():
            raise IsADirectoryError(self)
        zip_mode = mode[0]
        if not self.exists() and zip_mode == "r":
            raise FileNotFoundError(self)
        stream = self.root.open(self.at, zip_mode, pwd=pwd)
        if "b" in mode:
            if args or kwargs:
                raise ValueError("encoding args invalid for binary operation")
            return stream
        encoding, args, kwargs = _text_encoding(*args, **kwargs)
        return io.TextIOWrapper(stream, encoding, *args, **kwargs)

    def read_text(self, *args: Any, **kwargs: Any) -> str:
        encoding, args, kwargs = _text_encoding(*args, **kwargs)
        with self.open("r", encoding, *args, **kwargs) as stream:
            return str(stream.read())

    def read_bytes(self) -> bytes:
        with self.open("rb") as stream:
            return bytes(stream.read())

    def __str__(self) -> str:
        return posixpath.join(str(self.root.filename), self.at)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}({self.root.filename!r}, {self.at!r})"

    def __eq__(self, other: object) -> bool:
        if self.__class__ is not other.__class__:
            return NotImplemented
        assert isinstance(other, Path)
        return (self.root, self.at) == (other.root, other.at)

    def __hash__(self) -> int:
        return hash((id(self.root), self.at))


def _glob_expression(pattern: str) -> str:
    parts = pattern.split("/")
    out = ""
    for number, part in enumerate(parts):
        if part == "**":
            out += "(?:[^/]+/)*" if number < len(parts) - 1 else ".*"
            continue
        out += "".join("[^/]*" if c == "*" else "[^/]" if c == "?" else re.escape(c) for c in part)
        if number < len(parts) - 1:
            out += "/"
    return out


def _text_encoding(encoding: Optional[str] = None, *args: Any, **kwargs: Any) -> Tuple[Optional[str], Any, Any]:
    # stacklevel 3: an EncodingWarning names the caller of open() or read_text().
    choose = getattr(io, "text_encoding", None)  # Python 3.10 and later
    return (choose(encoding, 3) if choose is not None else encoding), args, kwargs
