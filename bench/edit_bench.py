"""Removing one entry from an archive: quilvar delete against zip -d, 7z d and libzip's ziptool.

    edit_bench.py QUILVAR_TOOL SCRATCH [--rounds N] [--sync] [--smoke] [--only big|many]

Two archives are made once in SCRATCH (kept for the next run): about 1 GB of stored,
incompressible entries (1,024 of 1 MiB), and 65,535 small entries. Each round copies the
archive afresh for every program (the copy is not timed), then times the program removing
the entry in the middle, with `sync` inside the time when --sync is given (for a disk;
on tmpfs it costs nothing). The programs run interleaved, round after round; the report
gives each one's median and fastest wall-clock time and its ratio to the fastest peer.
Every result is checked: the entry is gone, every other entry is there (zipfile's testzip).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile


def make_big(path, count, size):
    if os.path.exists(path):
        return
    block = os.urandom(size)
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_STORED) as z:
        for i in range(count):
            # Each entry differs, so that a misplaced copy shows in its CRC.
            z.writestr("data/%04d.bin" % i, block[i:] + block[:i])
    os.rename(path + ".part", path)


def make_many(path, count):
    if os.path.exists(path):
        return
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            z.writestr("many/%05d.txt" % i, "entry %d\n" % i)
    os.rename(path + ".part", path)


def programs(tool):
    return {
        "quilvar delete": lambda a, name, index: [tool, "delete", "-q", a, name],
        "zip -d": lambda a, name, index: ["zip", "-q", "-d", a, name],
        "7z d": lambda a, name, index: ["7z", "d", "-bd", "-bso0", "-tzip", a, name],
        "ziptool delete": lambda a, name, index: ["ziptool", a, "delete", str(index)],
    }


def check(archive, removed, count):
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        assert removed not in names, "the entry is still there"
        assert len(names) == count - 1, "%d entries, not %d" % (len(names), count - 1)
        assert z.testzip() is None, "an entry does not read back"


def run(label, original, name, index, count, tools, rounds, sync, scratch):
    times = {program: [] for program in tools}
    work = os.path.join(scratch, "work.zip")
    for _ in range(rounds):
        for program, command in tools.items():
            shutil.copyfile(original, work)
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            subprocess.run(command(work, name, index), check=True, stdout=subprocess.DEVNULL)
            if sync:
                subprocess.run(["sync"], check=True)
            times[program].append(time.perf_counter() - start)
            check(work, name, count)
    os.remove(work)
    peers = [statistics.median(t) for p, t in times.items() if p != "quilvar delete"]
    fastest = min(peers)
    print("## %s (%d rounds%s)" % (label, rounds, ", sync in the time" if sync else ""))
    print("| program | median | fastest | median / fastest peer's median |")
    print("|---|---|---|---|")
    for program, t in times.items():
        print("| %s | %.3f s | %.3f s | %.2f |" % (program, statistics.median(t), min(t), statistics.median(t) / fastest))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("scratch")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sync", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--only", choices=("big", "many"), help="one of the two archives")
    options = parser.parse_args()
    os.makedirs(options.scratch, exist_ok=True)
    tools = programs(options.tool)
    for program in ("zip", "7z", "ziptool"):
        if shutil.which(program) is None:
            sys.exit("%s is missing (scripts/install-deps.sh)" % program)
    big_count, big_size, many = (16, 65536, 2000) if options.smoke else (1024, 1 << 20, 65535)
    rounds = 1 if options.smoke else options.rounds
    big = os.path.join(options.scratch, "edit-big-%d.zip" % big_count)
    lots = os.path.join(options.scratch, "edit-many-%d.zip" % many)
    if options.only != "many":
        make_big(big, big_count, big_size)
    if options.only != "big":
        make_many(lots, many)
    middle = big_count // 2
    if options.only != "many":
        run("one entry out of %d MB (entry %d of %d)" % (os.path.getsize(big) >> 20, middle, big_count), big,
            "data/%04d.bin" % middle, middle, big_count, tools, rounds, options.sync, options.scratch)
    middle = many // 2
    if options.only != "big":
        run("one entry out of %d entries (entry %d)" % (many, middle), lots, "many/%05d.txt" % middle, middle, many,
            tools, rounds, options.sync, options.scratch)


if __name__ == "__main__":
    main()
