"""Reads the archives that the Win32 exact-name tests kept with Python's zipfile, a reader
of another system: every name must be exactly the one the test wrote.

    exact_names_check.py FOLDER...   each FOLDER holds NAME.zip and NAME.zip.names
"""
import pathlib
import sys
import zipfile


def main(folders):
    checked = 0
    for folder in map(pathlib.Path, folders):
        for archive in sorted(folder.glob("*.zip")):
            expected = sorted(archive.with_name(archive.name + ".names").read_text("utf-8").splitlines())
            with zipfile.ZipFile(archive) as z:
                names = sorted(z.namelist())
                if z.testzip() is not None:
                    sys.exit(f"{archive}: an entry does not read back")
            if names != expected:
                sys.exit(f"{archive}: names {names!r}, not {expected!r}")
            checked += 1
    if checked != len(folders):
        sys.exit(f"{checked} archives checked in {len(folders)} folders: a run kept nothing")
    print(f"{checked} archives, every name exact")


if __name__ == "__main__":
    main(sys.argv[1:])
