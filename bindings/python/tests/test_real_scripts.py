"""Three small scripts of the kind people write against zipfile, run once with zipfile and
once with the package in its place (only the module differs): the results must be the same.
"""

import csv
import hashlib
import io
import os
import stat
import time
import zipfile

import pytest

import quilvar

MODULES = [zipfile, quilvar]


@pytest.fixture
def tree(work):
    """Files in folders, each with its own date and mode; bin/run executable."""
    files = {"notes.txt": (b"top level\n", 0o644, 2001), "bin/run": (b"#!/bin/sh\necho run\n", 0o755, 2010),
             "data/2023/sales.csv": (b"region,amount\nnorth,10\nsouth,32\n", 0o640, 2023),
             "data/2023/empty.csv": (b"", 0o600, 2024)}
    for name, (data, mode, year) in files.items():
        path = work / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        path.chmod(mode)
        stamp = time.mktime((year, 3, 4, 5, 6, 8, 0, 0, -1))
        os.utime(path, (stamp, stamp))
    return work / "src"


def backup(m, source, archive):
    """A backup: every file under its path below the source, and a sha256 manifest."""
    manifest = []
    with m.ZipFile(archive, "w", m.ZIP_DEFLATED) as z:
        for folder, folders, files in os.walk(source):
            folders.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                arcname = os.path.relpath(path, source)
                z.write(path, arcname)
                with open(path, "rb") as content:
                    manifest.append(f"{hashlib.sha256(content.read()).hexdigest()}  {arcname}")
        z.writestr("MANIFEST.sha256", "\n".join(manifest) + "\n")


def verify(m, archive):
    with m.ZipFile(archive) as z:
        lines = z.read("MANIFEST.sha256").decode().splitlines()
        checked = [hashlib.sha256(z.read(name)).hexdigest() == digest
                   for digest, name in (line.split("  ", 1) for line in lines)]
        return checked, [(i.filename, i.date_time, stat.filemode(i.external_attr >> 16)) for i in z.infolist()
                         if i.filename != "MANIFEST.sha256"]


def sales_by_region(m, blob):
    """CSV straight out of an archive in memory, through open() and TextIOWrapper."""
    totals = {}
    with m.ZipFile(io.BytesIO(blob)) as z:
        for name in z.namelist():
            if not name.endswith(".csv"):
                continue
            with z.open(name) as raw, io.TextIOWrapper(raw, encoding="utf-8", newline="") as text:
                for row in csv.DictReader(text):
                    totals[row["region"]] = totals.get(row["region"], 0) + int(row["amount"])
    return totals


def repackage(m, source, target):
    """A filter: every entry but the CSVs, into a new archive, each with its record."""
    with m.ZipFile(source) as old, m.ZipFile(target, "w", m.ZIP_DEFLATED) as new:
        for info in old.infolist():
            if not info.filename.endswith(".csv"):
                new.writestr(info, old.read(info))


def records(archive):
    with zipfile.ZipFile(archive) as z:  # one reader for both results
        return [(i.filename, i.date_time, i.external_attr >> 16, i.create_system, z.read(i)) for i in z.infolist()]


def test_a_backup_with_a_manifest_keeps_every_file_with_its_date_and_mode(tree, work):
    results = []
    for m in MODULES:
        backup(m, str(tree), str(work / f"{m.__name__}.zip"))
        results.append((verify(m, str(work / f"{m.__name__}.zip")), verify(zipfile, str(work / f"{m.__name__}.zip"))))
    assert results[0] == results[1]
    checked, listing = results[1][0]
    assert all(checked) and len(checked) == 4
    assert ("bin/run", (2010, 3, 4, 5, 6, 8), "-rwxr-xr-x") in listing


def test_csv_through_open_and_a_text_wrapper_from_memory(tree, work):
    blob = io.BytesIO()
    with zipfile.ZipFile(blob, "w") as z:
        z.write(tree / "data/2023/sales.csv", "2023/sales.csv")
        z.writestr("2024/sales.csv", "region,amount\nnorth,5\neast,1\n")
        z.writestr("readme.txt", "not a table")
    assert [sales_by_region(m, blob.getvalue()) for m in MODULES] == [{"north": 15, "south": 32, "east": 1}] * 2


def test_a_repackaging_filter_keeps_dates_and_modes(tree, work):
    backup(zipfile, str(tree), str(work / "source.zip"))
    for m in MODULES:
        repackage(m, str(work / "source.zip"), str(work / f"{m.__name__}-filtered.zip"))
    by_zipfile, by_quilvar = (records(work / f"{m.__name__}-filtered.zip") for m in MODULES)
    assert by_quilvar == by_zipfile
    assert [(name, mode) for name, _, mode, _, _ in by_quilvar] == [
        ("notes.txt", 0o100644), ("bin/run", 0o100755), ("MANIFEST.sha256", 0o600)]
