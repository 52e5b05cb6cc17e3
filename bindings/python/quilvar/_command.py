"""``python3 -m quilvar``: zipfile's command line (-l, -e, -c, -t) over the package."""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

from ._zipfile import ZIP_DEFLATED, ZipFile


def _add(archive: ZipFile, path: str, name: str) -> None:
    """A file deflated, a folder as its entry (unless it is the root) and what it holds, in
    name order; anything else is left out."""
    if os.path.isfile(path):
        archive.write(path, name, ZIP_DEFLATED)
    elif os.path.isdir(path):
        if name:
            archive.write(path, name)
        for child in sorted(os.listdir(path)):
            _add(archive, os.path.join(path, child), os.path.join(name, child))


def main(args: Optional[List[str]] = None) -> None:
    """Lists (-l), extracts (-e), creates (-c) or tests (-t) an archive, with zipfile's
    options; ``--metadata-encoding`` decodes unmarked names for -l, -e and -t."""
    parser = argparse.ArgumentParser(prog="python3 -m quilvar",
                                     description="List, extract, create or test a ZIP archive with Quilvar.")
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("-l", "--list", metavar="<zipfile>", help="list the entries")
    action.add_argument("-e", "--extract", nargs=2, metavar=("<zipfile>", "<output_dir>"),
                        help="extract every entry below output_dir")
    action.add_argument("-c", "--create", nargs="+", metavar=("<name>", "<file>"),
                        help="create an archive from files and folders")
    action.add_argument("-t", "--test", metavar="<zipfile>", help="check every entry's data")
    parser.add_argument("--metadata-encoding", metavar="<encoding>",
                        help="the encoding of names stored without the UTF-8 mark, for -l, -e and -t")
    options = parser.parse_args(args)
    encoding = options.metadata_encoding

    if options.test is not None:
        with ZipFile(options.test, "r", metadata_encoding=encoding) as archive:
            damaged = archive.testzip()
        if damaged:
            print(f"The following enclosed file is corrupted: {damaged!r}")
        print("Done testing")
    elif options.list is not None:
        with ZipFile(options.list, "r", metadata_encoding=encoding) as archive:
            archive.printdir()
    elif options.extract is not None:
        source, destination = options.extract
        with ZipFile(source, "r", metadata_encoding=encoding) as archive:
            archive.extractall(destination)
    else:
        if encoding:
            print("Non-conforming encodings not supported with -c.", file=sys.stderr)
            sys.exit(1)
        target, *sources = options.create
        with ZipFile(target, "w") as archive:
            for source in sources:
                # A source's own name is its name in the archive; "." or ".." adds what it holds.
                name = os.path.basename(source) or os.path.basename(os.path.dirname(source))
                _add(archive, source, "" if name in ("", os.curdir, os.pardir) else name)
