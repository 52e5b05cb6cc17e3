"""The Python package against Python's own zipfile, the same calls on the same data:
10,000 reads by name, extractall of 20,000 small files, and writing 10,000 small files
(write() of files on disk and writestr() of bytes). Rounds interleave the two modules;
prints the median wall and processor time of each, and their ratio. Each result is checked
(the bytes read, the tree extracted, the archive written read back by zipfile).

    QUILVAR_LIBRARY=build/native/bin/libquilvar.so PYTHONPATH=bindings/python \
        python3 bench/python_vs_zipfile.py [--rounds N] [--work DIR]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import tempfile
import time
import zipfile

import quilvar


def small(number):
    """1 to 4 KB of text, different for each file."""
    line = f"file {number}: " + "the quick brown fox jumps over the lazy dog " * 3 + "\n"
    return (line * (1 + (number * 7919) % 4 * 8))[:1024 + (number * 7919) % 3072].encode()


def prepare(work):
    with zipfile.ZipFile(os.path.join(work, "reads.zip"), "w") as z:
        for n in range(10_000):
            z.writestr(f"folder{n % 100}/entry{n}.txt", b"%d " % n * 8)
    with zipfile.ZipFile(os.path.join(work, "small.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n in range(20_000):
            z.writestr(f"folder{n // 200}/file{n}.txt", small(n))
    for n in range(10_000):
        path = os.path.join(work, "files", f"folder{n // 100}", f"file{n}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(small(n))
    past = time.time() - 60  # the index trusts a stamp safely in the past
    for name in ("reads.zip", "small.zip"):
        os.utime(os.path.join(work, name), (past, past))


def reads(m, work, out):
    with m.ZipFile(os.path.join(work, "reads.zip")) as z:
        digest = hashlib.sha256()
        for name in z.namelist():
            digest.update(z.read(name))
    return digest.hexdigest()


def extractall(m, work, out):
    with m.ZipFile(os.path.join(work, "small.zip")) as z:
        z.extractall(out)
    return sum(len(files) for _, _, files in os.walk(out))


def write_files(m, work, out):
    files = os.path.join(work, "files")
    with m.ZipFile(os.path.join(out, "w.zip"), "w", m.ZIP_DEFLATED) as z:
        for folder in sorted(os.listdir(files)):
            for name in sorted(os.listdir(os.path.join(files, folder))):
                z.write(os.path.join(files, folder, name), f"{folder}/{name}")
    with zipfile.ZipFile(os.path.join(out, "w.zip")) as z:
        return len(z.namelist()), z.testzip()


def writestr(m, work, out):
    with m.ZipFile(os.path.join(out, "s.zip"), "w", m.ZIP_DEFLATED) as z:
        for n in range(10_000):
            z.writestr(f"folder{n // 100}/file{n}.txt", small(n))
    with zipfile.ZipFile(os.path.join(out, "s.zip")) as z:
        return len(z.namelist()), z.testzip()


CASES = [("10,000 reads by name", reads), ("extractall of 20,000 small files", extractall),
         ("write() of 10,000 small files", write_files), ("writestr() of 10,000 small files", writestr)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", default=None)
    arguments = parser.parse_args()
    work = arguments.work or tempfile.mkdtemp(prefix="quilvar-pybench-")
    os.makedirs(work, exist_ok=True)
    if not os.path.exists(os.path.join(work, "small.zip")):
        prepare(work)
    print(f"library {quilvar.library_path()}; {arguments.rounds} rounds, interleaved; medians")
    print(f"| case | zipfile wall / CPU | quilvar wall / CPU | quilvar / zipfile (wall) |")
    print("|---|---|---|---|")
    for label, case in CASES:
        times = {zipfile: [], quilvar: []}
        results = {}
        for _ in range(arguments.rounds):
            for m in (zipfile, quilvar):
                out = tempfile.mkdtemp(dir=work)
                wall, cpu = time.perf_counter(), time.process_time()
                results[m] = case(m, work, out)
                times[m].append((time.perf_counter() - wall, time.process_time() - cpu))
                shutil.rmtree(out)
        assert results[zipfile] == results[quilvar], (label, results)
        (zw, zc), (qw, qc) = [tuple(statistics.median(t[i] for t in times[m]) for i in (0, 1)) for m in (zipfile, quilvar)]
        print(f"| {label} | {zw:.3f} / {zc:.3f} s | {qw:.3f} / {qc:.3f} s | {qw / zw:.2f} |")


if __name__ == "__main__":
    main()
