"""Runs Python's own zipfile tests (test.test_zipfile, Debian's libpython3.11-testsuite) with
the package in place of zipfile, the test bodies unchanged, and prints the counts.

The test module is imported with a ``zipfile`` of its own: the standard module's names, with
the package's ZipFile, ZipInfo, Path, errors, is_zipfile, method constants and command line
(main) over them (so the test's own subclasses, such as its DirtyZipInfo, derive from the
package's classes); the zip64 limits a test lowers on it are set on the package's module.

Two runs:

1. as it is: each test's outcome, and whether it called the library at all;
2. with the standard module's ZipFile.open, read, write, writestr and _RealGetContents made to
   raise: a test that passes here and called the library read and wrote its entries through
   the library alone. Only such tests count as passing through the package.

A test that passes both ways without calling the library (the suite's tests of zipfile's
private helpers, PyZipFile) is reported apart. With ``--expect FILE`` the tests that do not
pass through the package must be exactly those listed in FILE (lines of a Markdown table
whose first cell is a test's id, `Class.test_name`), so that every failure left has its
reason written down.

    python3 zipfile_suite.py [--expect FILE] [--list] [-k PATTERN]
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import io
import os
import re
import sys
import tempfile
import types
import unittest
import warnings
import zipfile
from typing import Dict, List, Set, Tuple

import quilvar
from quilvar import _core, _zipfile

PUT_IN_PLACE = ["ZipFile", "PyZipFile", "ZipInfo", "Path", "BadZipFile", "BadZipfile", "LargeZipFile", "error",
                "is_zipfile", "ZIP_STORED", "ZIP_DEFLATED", "main"]
PATCHED = ["open", "read", "write", "writestr", "_RealGetContents"]


class Calls:
    """Counts calls into the package and into the library, so that a test that never used
    the package, or whose archives never reached the library, is told apart."""

    count = 0
    library = 0


def count_package_calls() -> None:
    from quilvar import _path, _zipfile
    for owner, name in [(_zipfile.ZipFile, "__init__"), (_path.Path, "__init__"), (_zipfile.ZipInfo, "__init__")]:
        function = getattr(owner, name)

        def counted(*args: object, __function: object = function, **kwargs: object) -> object:
            Calls.count += 1
            return __function(*args, **kwargs)  # type: ignore[operator]

        setattr(owner, name, counted)
    function = _zipfile.is_zipfile

    def is_zipfile(*args: object, **kwargs: object) -> bool:
        Calls.count += 1
        return function(*args, **kwargs)  # type: ignore[arg-type]

    quilvar.is_zipfile = _zipfile.is_zipfile = is_zipfile  # type: ignore[assignment]


def count_library_calls() -> None:
    lib = _core.lib
    for name in list(vars(lib)):
        function = getattr(lib, name)
        if name.startswith("_") or not callable(function) or name == "handle":
            continue

        def counted(*args: object, __function: object = function) -> object:
            Calls.library += 1
            return __function(*args)  # type: ignore[operator]

        setattr(lib, name, counted)


# The limits a test lowers on its zipfile module are set on the package's module.
FORWARDED = ["ZIP64_LIMIT", "ZIP_FILECOUNT_LIMIT"]


class Shim(types.ModuleType):
    def __setattr__(self, name: str, value: object) -> None:
        if name in FORWARDED:
            setattr(_zipfile, name, value)
        super().__setattr__(name, value)


def shim() -> types.ModuleType:
    module = Shim("zipfile")
    module.__dict__.update(vars(zipfile))
    for name in FORWARDED:
        module.__dict__[name] = getattr(_zipfile, name)
    for name in PUT_IN_PLACE:
        if hasattr(quilvar, name):
            setattr(module, name, getattr(quilvar, name))
    return module


def import_suite() -> types.ModuleType:
    real = sys.modules["zipfile"]
    sys.modules["zipfile"] = shim()
    try:
        sys.modules.pop("test.test_zipfile", None)
        return importlib.import_module("test.test_zipfile")
    finally:
        sys.modules["zipfile"] = real


class Recorder(unittest.TextTestResult):
    def __init__(self, *args: object, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]
        self.outcomes: Dict[str, Tuple[str, int, str]] = {}
        self.library: Dict[str, int] = {}
        self._before = 0
        self._library_before = 0

    @staticmethod
    def key(test: unittest.TestCase) -> str:
        return ".".join(test.id().split(".")[-2:])

    def startTest(self, test: unittest.TestCase) -> None:
        self._before = Calls.count
        self._library_before = Calls.library
        super().startTest(test)

    def _note(self, test: unittest.TestCase, outcome: str, detail: str = "") -> None:
        self.outcomes[self.key(test)] = (outcome, Calls.count - self._before, detail)
        self.library[self.key(test)] = Calls.library - self._library_before

    def addSuccess(self, test: unittest.TestCase) -> None:
        super().addSuccess(test)
        self._note(test, "pass")

    def addFailure(self, test: unittest.TestCase, err: object) -> None:
        super().addFailure(test, err)  # type: ignore[arg-type]
        self._note(test, "fail", self.failures[-1][1])

    def addError(self, test: unittest.TestCase, err: object) -> None:
        super().addError(test, err)  # type: ignore[arg-type]
        if isinstance(test, unittest.TestCase):
            self._note(test, "error", self.errors[-1][1])

    def addSubTest(self, test: unittest.TestCase, subtest: unittest.TestCase, err: object) -> None:
        super().addSubTest(test, subtest, err)  # type: ignore[arg-type]
        if err is not None and self.outcomes.get(self.key(test), ("",))[0] != "fail":
            detail = self.failures[-1][1] if self.failures and self.failures[-1][0] is subtest else \
                self.errors[-1][1] if self.errors else ""
            self._note(test, "fail", detail)

    def addSkip(self, test: unittest.TestCase, reason: str) -> None:
        super().addSkip(test, reason)
        self._note(test, "skip", reason)

    def addExpectedFailure(self, test: unittest.TestCase, err: object) -> None:
        super().addExpectedFailure(test, err)  # type: ignore[arg-type]
        self._note(test, "pass")

    def addUnexpectedSuccess(self, test: unittest.TestCase) -> None:
        super().addUnexpectedSuccess(test)
        self._note(test, "fail", "unexpected success")


def run(pattern: List[str]) -> Tuple[Dict[str, Tuple[str, int, str]], Dict[str, int]]:
    suite_module = import_suite()
    loader = unittest.TestLoader()
    if pattern:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in pattern]
    tests = loader.loadTestsFromModule(suite_module)
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="zipfile-suite-") as work:
        os.chdir(work)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                runner = unittest.TextTestRunner(stream=io.StringIO(), resultclass=Recorder, verbosity=0)
                result = runner.run(tests)
        finally:
            os.chdir(home)
    assert isinstance(result, Recorder)
    return result.outcomes, result.library


def refusing(name: str) -> object:
    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError(f"zipfile.ZipFile.{name} was called: the package must read and write through the library")
    return refuse


@contextlib.contextmanager
def standard_module_refusing() -> object:
    saved = {name: getattr(zipfile.ZipFile, name) for name in PATCHED}
    for name in PATCHED:
        setattr(zipfile.ZipFile, name, refusing(name))
    try:
        yield
    finally:
        for name, method in saved.items():
            setattr(zipfile.ZipFile, name, method)


def expected(file: str) -> Set[str]:
    listed = set()
    with open(file, encoding="utf-8") as text:
        for line in text:
            found = re.match(r"\|\s*`?([A-Za-z0-9_]+\.test[A-Za-z0-9_]*)`?\s*\|", line)
            if found:
                listed.add(found.group(1))
    return listed


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", help="the Markdown file listing every test that does not pass through the package")
    parser.add_argument("--list", action="store_true", help="print each test that does not pass, with its first error line")
    parser.add_argument("-k", action="append", default=[], help="only tests whose name holds this")
    arguments = parser.parse_args()

    count_library_calls()
    count_package_calls()
    first, _ = run(arguments.k)
    with standard_module_refusing():
        second, library = run(arguments.k)

    total = len(first)
    skipped = {t for t, (o, _, _) in first.items() if o == "skip"}
    passed_first = {t for t, (o, _, _) in first.items() if o == "pass"}
    through = {t for t, (o, calls, _) in second.items() if o == "pass" and calls > 0}
    alone = {t for t in passed_first if first[t][1] == 0 and second.get(t, ("",))[0] == "pass"}
    lost = passed_first - through - alone
    not_through = set(first) - through - skipped
    unwritten = {t for t in through if library.get(t, 0) == 0}
    print(f"test.test_zipfile: {total} tests; first run {len(passed_first)} pass, "
          f"{sum(1 for o, _, _ in first.values() if o in ('fail', 'error'))} fail, {len(skipped)} skipped")
    print(f"with zipfile.ZipFile's {', '.join(PATCHED)} raising: {len(through)} pass through the package "
          f"({len(unwritten)} of them without a library call: ZipInfo alone, arguments refused, or archives in "
          f"file objects that are never closed); {len(alone)} pass without calling the package (zipfile's own helpers and command line); "
          f"{len(lost)} passed only with zipfile's methods")
    if arguments.list:
        for test in sorted(not_through):
            outcome, calls, detail = second.get(test, first[test])
            last = [line for line in detail.strip().splitlines() if line.strip()][-1:] or [outcome]
            print(f"  {test}: {outcome} ({calls} calls): {last[0][:200]}")
            if arguments.k:
                print(detail)
    print(f"zipfile-suite: {len(through)} passed, {total - len(through) - len(skipped)} failed, {len(skipped)} skipped")
    if arguments.expect:
        listed = expected(arguments.expect)
        unlisted, fixed = sorted(not_through - listed), sorted(listed - not_through)
        for test in unlisted:
            print(f"zipfile-suite: {test} does not pass through the package and is not listed in {arguments.expect}")
        for test in fixed:
            print(f"zipfile-suite: {test} passes through the package now: take it off {arguments.expect}")
        if unlisted or fixed:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
