#!/usr/bin/env python3
"""Whole-process comparisons of the library with the plain minizip programs and the peers.

Every program of a comparison runs on the same files in the same run, in interleaved rounds
(one run of each program per round), so that drift of the machine hits all of them alike.
Figures are medians over the rounds; the ratios are what the targets are about. Each
program's output is checked after its last round: a wrong result fails the run.

usage: compare.py BIN_DIR SCRATCH [--smoke] [--rounds N] [--gbench JSON] [--report FILE]
"""

import argparse
import base64
import hashlib
import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

failures = []


def fail(what):
    failures.append(what)
    print("FAILED: " + what, file=sys.stderr)


# ---- Data -----------------------------------------------------------------------------------

# A vocabulary of made-up words, as varied as a natural language's.
_rng = random.Random(7)
WORDS = ["".join(_rng.choices("etaoinshrdlucmfwypvbgkjqxz", weights=range(26, 0, -1), k=_rng.randint(1, 10)))
         for _ in range(4000)]


def text_bytes(rng, size):
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(WORDS, k=12)) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def make_tree(root, files, total_mb, seed):
    """files files in 10 folders, half text and half random, about total_mb MB in all."""
    rng = random.Random(seed)
    total = total_mb * 1024 * 1024
    # Random files carry 9/10 of the bytes, so that the archive is about as big as the tree.
    random_each = total * 9 // 10 // (files // 2)
    text_each = total // 10 // (files - files // 2)
    for i in range(files):
        folder = os.path.join(root, "folder%02d" % (i % 10))
        os.makedirs(folder, exist_ok=True)
        if i % 2 == 0:
            size = rng.randint(random_each // 2, random_each * 3 // 2)
            data = rng.randbytes(size)
            name = "blob%04d.bin" % i
        else:
            size = rng.randint(text_each // 2, text_each * 3 // 2)
            data = text_bytes(rng, size)
            name = "notes%04d.txt" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def make_archive(tree, archive):
    with zipfile.ZipFile(archive + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for folder in sorted(os.listdir(tree)):
            for name in sorted(os.listdir(os.path.join(tree, folder))):
                z.write(os.path.join(tree, folder, name), folder + "/" + name)
    os.replace(archive + ".part", archive)


def tree_digest(root):
    """Relative path -> SHA-256 of every file below root."""
    digests = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digests[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return digests


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def entry_digest(archive, name):
    h = hashlib.sha256()
    with zipfile.ZipFile(archive) as z:
        if z.testzip() is not None:
            return None
        with z.open(name) as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest()


# ---- Running --------------------------------------------------------------------------------

def run_once(command, prepare=None):
    """Wall seconds, CPU seconds (user + system) and max RSS (KiB) of one run."""
    if prepare:
        prepare()
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if process.returncode != 0:
        fail("%s exited with %d: %s" % (" ".join(command), process.returncode, error.strip()[:300]))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def compare(title, programs, rounds):
    """programs: list of (label, command, prepare, check). Interleaved rounds; medians."""
    print("\n## %s (%d rounds)" % (title, rounds), flush=True)
    samples = {label: [] for label, *_ in programs}
    for _ in range(rounds):
        for label, command, prepare, _ in programs:
            samples[label].append(run_once(command, prepare))
    results = {}
    for label, command, prepare, check in programs:
        walls = [s[0] for s in samples[label]]
        cpus = [s[1] for s in samples[label]]
        results[label] = {"wall": statistics.median(walls), "cpu": statistics.median(cpus),
                          "walls": walls, "command": " ".join(command)}
        if check and not check():
            fail("%s: %s produced a wrong result" % (title, label))
    width = max(len(label) for label in results)
    print("%-*s  %10s  %10s   command" % (width, "program", "wall (s)", "cpu (s)"))
    for label, r in results.items():
        print("%-*s  %10.3f  %10.3f   %s" % (width, label, r["wall"], r["cpu"], r["command"]))
    return results


def max_rss(command, prepare=None):
    """Max RSS in KiB as /usr/bin/time -v reports it."""
    if prepare:
        prepare()
    process = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    if process.returncode != 0:
        fail("%s exited with %d" % (" ".join(command), process.returncode))
        return 0
    for line in process.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    fail("no max RSS from /usr/bin/time for " + " ".join(command))
    return 0


def max_rss_pair(commands):
    """Max RSS of commands run at the same time (they do not share memory)."""
    processes = [subprocess.Popen(["/usr/bin/time", "-v"] + c, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) for c in commands]
    out = []
    for c, p in zip(commands, processes):
        _, err = p.communicate()
        if p.returncode != 0:
            fail("%s exited with %d" % (" ".join(c), p.returncode))
        rss = [int(l.split(":")[1]) for l in err.splitlines() if "Maximum resident set size" in l]
        out.append(rss[0] if rss else 0)
    return out


def fresh_folder(path):
    """Removes path and makes it again, empty: bsdtar -C wants its folder to exist."""
    def prepare():
        remover(path)()
        os.makedirs(path)
    return prepare


def age(path):
    """How long before now path was last written: a call on an archive written within its file
    system's time step (20 ms, or 2 s) reads its directory again."""
    seconds = time.time() - os.path.getmtime(path)
    return "%.0f s" % seconds if seconds < 120 else "%.0f min" % (seconds / 60)


def remover(path):
    def prepare():
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
    return prepare


# ---- The comparisons ------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin")
    parser.add_argument("scratch")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gbench")
    parser.add_argument("--report")
    parser.add_argument("--only", choices=["small", "extract"], help="run only this comparison")
    args = parser.parse_args()
    smoke = args.smoke
    rounds = 1 if smoke else max(5, args.rounds)
    b = lambda name: os.path.join(args.bin, name)
    s = lambda name: os.path.join(args.scratch, name)
    os.makedirs(args.scratch, exist_ok=True)
    report = {"smoke": smoke, "rounds": rounds}

    # Many small files: what each file costs beside its bytes (folders, creation, dating).
    # Two orders of the same 20,000 entries in 100 folders: folder by folder, as a tree walk
    # (zip -r) stores them, and interleaved (entry i in folder i mod 100), where no cache of
    # a few dozen open folders helps.
    small_files = 200 if smoke else 20000
    contents = {}
    rng = random.Random(small_files)
    for i in range(small_files):
        contents[os.path.join("dir%03d" % (i % 100), "file%05d.txt" % i)] = text_bytes(rng, rng.randint(1024, 4096))
    small_expected = {k: hashlib.sha256(v).hexdigest() for k, v in contents.items()}

    def small_check(dest):
        return lambda: tree_digest(dest) == small_expected
    small_targets = []
    report["small"] = {}
    orders = (("folder by folder", sorted(contents)), ("interleaved", list(contents)))
    for order, names in orders if args.only in (None, "small") else ():
        small = s("small_%d_%s_v1.zip" % (small_files, order.split()[0]))
        if not os.path.exists(small):
            with zipfile.ZipFile(small + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
                for name_ in names:
                    z.writestr(name_.replace(os.sep, "/"), contents[name_])
            os.replace(small + ".part", small)
        sm = []
        for label, dest, command in [
                ("plain minizip", s("s_plain"), [b("plain_extract"), small, s("s_plain")]),
                ("library ExtractFiles", s("s_lib"), [b("lib_extract"), small, s("s_lib"), str(small_files)]),
                ("quilvar extract", s("s_quilvar"), [b("quilvar"), "extract", small, "-d", s("s_quilvar"), "-q", "-j", "1"]),
                ("unzip -q", s("s_unzip"), ["unzip", "-q", small, "-d", s("s_unzip")]),
                ("bsdtar -x", s("s_bsdtar"), ["bsdtar", "-x", "-f", small, "-C", s("s_bsdtar")]),
                ("7z x", s("s_7z"), ["7z", "x", small, "-o" + s("s_7z"), "-y", "-bso0", "-bsp0"])]:
            prepare = remover(dest)
            if label.startswith("bsdtar"):
                prepare = (lambda d: lambda: (remover(d)(), os.makedirs(d)))(dest)
            sm.append((label, command, prepare, small_check(dest)))
        r = report["small"][order] = compare("Extracting %d files of 1 to 4 KB, %s" % (small_files, order), sm,
                                             max(rounds, 1 if smoke else 7))
        for name_ in ("s_plain", "s_lib", "s_quilvar", "s_unzip", "s_bsdtar", "s_7z"):
            remover(s(name_))()
        for who, label in (("ExtractFiles", "library ExtractFiles"), ("quilvar", "quilvar extract")):
            small_targets.append(("small files, %s: %s / plain minizip" % (order, who),
                                  r[label]["wall"] / r["plain minizip"]["wall"], 1.05))
            small_targets.append(("small files, %s: %s / unzip" % (order, who),
                                  r[label]["wall"] / r["unzip -q"]["wall"], 1.00))
    if args.only == "small":
        for label, value, limit in small_targets:
            print("%-56s %6.3f  (target <= %.2f) %s" % (label, value, limit,
                  "(smoke: not judged)" if smoke else "met" if value <= limit else "NOT MET"))
        return 1 if failures else 0

    # Data, made once per scratch folder and size.
    files, total_mb = (20, 2) if smoke else (500, 210)
    tree = s("tree_%d_%d_v2" % (files, total_mb))
    archive = tree + ".zip"
    if not os.path.exists(archive):
        print("making %d files of about %d MB in all, and their archive" % (files, total_mb), flush=True)
        shutil.rmtree(tree, ignore_errors=True)
        make_tree(tree, files, total_mb, seed=files)
        make_archive(tree, archive)
    expected = tree_digest(tree)
    report["archive_bytes"] = os.path.getsize(archive)
    report["tree_bytes"] = sum(os.path.getsize(os.path.join(d, n)) for d, _, ns in os.walk(tree) for n in ns)

    # Extraction.
    def tree_check(dest):
        return lambda: tree_digest(dest) == expected
    ex = []
    for label, dest, command in [
            ("quilvar extract", s("x_quilvar"), [b("quilvar"), "extract", archive, "-d", s("x_quilvar"), "-q", "-j", "1"]),
            ("plain minizip", s("x_plain"), [b("plain_extract"), archive, s("x_plain")]),
            ("library ExtractFiles", s("x_lib"), [b("lib_extract"), archive, s("x_lib"), str(files)]),
            ("unzip -q", s("x_unzip"), ["unzip", "-q", archive, "-d", s("x_unzip")]),
            ("7z x", s("x_7z"), ["7z", "x", archive, "-o" + s("x_7z"), "-y", "-bso0", "-bsp0"]),
            ("bsdtar -x", s("x_bsdtar"), ["bsdtar", "-xf", archive, "-C", s("x_bsdtar")]),
            ("python zipfile", s("x_python"),
             [sys.executable, "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
              archive, s("x_python")])]:
        ex.append((label, command, fresh_folder(dest) if label == "bsdtar -x" else remover(dest), tree_check(dest)))
    print("\n(the tree's archive was made %s before this run)" % age(archive))
    report["extract"] = compare("Extracting %d files (%.0f MB archive, %.0f MB unpacked)" % (
        files, report["archive_bytes"] / 2**20, report["tree_bytes"] / 2**20), ex, rounds)
    for name_ in ("x_quilvar", "x_plain", "x_lib", "x_unzip", "x_7z", "x_python", "x_bsdtar"):
        remover(s(name_))()
    if args.only == "extract":
        e = report["extract"]
        for who, label in (("quilvar", "quilvar extract"), ("ExtractFiles", "library ExtractFiles")):
            print("extraction: %s / plain minizip %6.3f, / unzip %6.3f" % (
                who, e[label]["wall"] / e["plain minizip"]["wall"], e[label]["wall"] / e["unzip -q"]["wall"]))
        return 1 if failures else 0

    # The tool's worker threads, on 4 cores (taskset -c 0-3): the big tree, and many small
    # files, each against one thread.
    small_files = 200 if smoke else 20000
    small_tree = s("small_%d_v1" % small_files)
    small_archive = small_tree + ".zip"
    if not os.path.exists(small_archive):
        rng = random.Random(small_files)
        with zipfile.ZipFile(small_archive + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            for i in range(small_files):
                z.writestr("d%03d/f%05d.txt" % (i % 200, i), text_bytes(rng, rng.randint(200, 3000)))
        os.replace(small_archive + ".part", small_archive)
    with zipfile.ZipFile(small_archive) as z:
        small_names = sorted(n for n in z.namelist() if not n.endswith("/"))

    def names_check(dest):
        return lambda: sorted(os.path.relpath(os.path.join(d, n), dest).replace(os.sep, "/")
                              for d, _, ns in os.walk(dest) for n in ns) == small_names
    cores = ["taskset", "-c", "0-3"] if shutil.which("taskset") and os.cpu_count() >= 4 else []
    report["threads"] = {}
    for key, label, source_archive, check in [
            ("big", "the %d-file tree" % files, archive, tree_check),
            ("small", "%d small files" % small_files, small_archive, names_check)]:
        runs = []
        for jobs in ("1", "4", "default"):
            dest = s("j_%s_%s" % (key, jobs))
            command = cores + [b("quilvar"), "extract", source_archive, "-d", dest, "-q"] + \
                ([] if jobs == "default" else ["-j", jobs])
            runs.append(("quilvar extract -j " + jobs, command, remover(dest), check(dest)))
        report["threads"][key] = compare("Extracting %s on %s" % (label, "4 cores" if cores else "every core"),
                                         runs, rounds)
        for jobs in ("1", "4", "default"):
            remover(s("j_%s_%s" % (key, jobs)))()

    # Listing an archive of many small entries: the one-shot loop (GetFileCount, then
    # GetFileInfo of each index) as a whole process, beside unzip -l and the tool.
    entries = 500 if smoke else 65535
    many = s("list_%d_v1.zip" % entries)
    if not os.path.exists(many):
        with zipfile.ZipFile(many + ".part", "w") as z:
            for i in range(entries):
                entry = "dir%03d/entry%05d.txt" % (i % 512, i)
                z.writestr(entry, entry)
        os.replace(many + ".part", many)

    def listing_check():
        out = subprocess.run([b("lib_list"), many], capture_output=True, text=True, check=True).stdout
        return out.count("\n") == entries + 1 and ("%d files" % entries) in out
    report["list"] = compare("Listing %d entries" % entries, [
        ("library GetFileInfo loop", [b("lib_list"), many], None, listing_check),
        ("unzip -l", ["unzip", "-l", many], None, None),
        ("quilvar list", [b("quilvar"), "list", many], None, None)], rounds)

    print("(the listing's archive was made %s before this run)" % age(many))

    # A cold extract-one: a new process finds one entry by name in 100,000 and writes it out
    # (the library's whole cold path: the index, the lookup, the overlap check, the read).
    cold_entries = 500 if smoke else 100000
    cold = s("cold_%d_v1.zip" % cold_entries)
    if not os.path.exists(cold):
        with zipfile.ZipFile(cold + ".part", "w") as z:
            for i in range(cold_entries):
                entry = "dir%03d/entry%06d.txt" % (i % 512, i)
                z.writestr(entry, entry)
        os.replace(cold + ".part", cold)
    middle = cold_entries // 2 - 1
    wanted = "dir%03d/entry%06d.txt" % (middle % 512, middle)

    def cold_check():
        out = subprocess.run([b("lib_cat"), cold, wanted.replace("/", "\\")], capture_output=True, text=True).stdout
        return out == wanted
    report["cold"] = compare("A cold extract-one from %d entries" % cold_entries, [
        ("library FindFile2 + ExtractMemory", [b("lib_cat"), cold, wanted.replace("/", "\\")], None, cold_check),
        ("unzip -p", ["unzip", "-p", cold, wanted], None, None),
        ("quilvar cat", [b("quilvar"), "cat", cold, wanted], None, None)], rounds)
    print("(the archive was made %s before this run)" % age(cold))

    # One big entry of text (base64 of random bytes: inflate works at its usual rate), one
    # thread each, against bsdtar.
    text_mb = 4 if smoke else int(os.environ.get("QUILVAR_BENCH_BIG_MB", "1024"))
    text_zip = s("text_%dmb_v1.zip" % text_mb)
    if not os.path.exists(text_zip):
        print("making a %d MB text entry and its archive (zip -6)" % text_mb, flush=True)
        rng = random.Random(text_mb)
        source = s("text_%dmb.txt" % text_mb)
        with open(source, "wb") as f:
            left = text_mb * 2**20
            while left > 0:
                block = base64.encodebytes(rng.randbytes(3 * 2**20 // 4 * 3))[:min(left, 4 * 2**20)]
                f.write(block)
                left -= len(block)
        subprocess.run(["zip", "-q", "-6", "-j", text_zip + ".part", source], check=True)
        os.replace(text_zip + ".part", text_zip)
        os.remove(source)

    def text_check(dest):
        def check():
            out = os.path.join(dest, "text_%dmb.txt" % text_mb)
            return os.path.exists(out) and os.path.getsize(out) == text_mb * 2**20
        return check
    report["text"] = compare("One %d MB text entry, one thread" % text_mb, [
        ("quilvar extract -j 1", [b("quilvar"), "extract", text_zip, "-d", s("t_quilvar"), "-q", "-j", "1"],
         remover(s("t_quilvar")), text_check(s("t_quilvar"))),
        ("bsdtar -x", ["bsdtar", "-xf", text_zip, "-C", s("t_bsdtar")], fresh_folder(s("t_bsdtar")),
         text_check(s("t_bsdtar")))], 3 if not smoke else 1)
    print("(the archive was made %s before this run)" % age(text_zip))
    for name_ in ("t_quilvar", "t_bsdtar"):
        remover(s(name_))()

    # Adding one file to a new archive.
    add_mb = 1 if smoke else 20
    source = s("add_%dmb_v2.dat" % add_mb)
    if not os.path.exists(source):
        rng = random.Random(add_mb)
        with open(source + ".part", "wb") as f:
            # Text with a random block in every eight: compressible, not trivially so.
            for i in range(add_mb * 8):
                f.write(rng.randbytes(128 * 1024) if i % 8 == 7 else text_bytes(rng, 128 * 1024))
        os.replace(source + ".part", source)
    want = file_digest(source)
    name = os.path.basename(source)

    def entry_check(path):
        return lambda: entry_digest(path, name) == want
    adders = [("library AddFile", s("a_lib.zip"), [b("lib_add"), s("a_lib.zip"), source]),
              ("quilvar add", s("a_tool.zip"), [b("quilvar"), "add", s("a_tool.zip"), source, "--flat", "-q"]),
              ("plain minizip, paced", s("a_plain.zip"), [b("plain_add"), s("a_plain.zip"), source]),
              ("plain minizip, no pause", s("a_nopause.zip"), [b("plain_add"), s("a_nopause.zip"), source, "--no-pause"]),
              ("zip -9", s("a_zip.zip"), ["zip", "-q", "-9", "-j", s("a_zip.zip"), source])]
    report["add"] = compare("Adding a %d MB file to a new archive" % add_mb,
                            [(label, command, remover(out), entry_check(out)) for label, out, command in adders],
                            rounds)
    for _, out, _ in adders:
        remover(out)()

    # Peak memory with one big entry, at two sizes: it should not grow with the entry.
    big_sizes = [2, 4] if smoke else [64, int(os.environ.get("QUILVAR_BENCH_BIG_MB", "1024"))]
    memory = []
    for mb in big_sizes:
        big = s("big_%dmb.dat" % mb)
        if not os.path.exists(big) or os.path.getsize(big) != mb * 2**20:
            with open(big, "wb") as f:
                f.truncate(mb * 2**20)  # sparse: reading it costs nothing
        lib_zip, plain_zip = s("big_lib.zip"), s("big_plain.zip")
        remover(lib_zip)()
        remover(plain_zip)()
        add_lib, add_plain = max_rss_pair([[b("lib_add"), lib_zip, big], [b("plain_add"), plain_zip, big]])
        ext_lib = max_rss([b("quilvar"), "extract", lib_zip, "-d", s("m_lib"), "-q"], remover(s("m_lib")))
        ext_plain = max_rss([b("plain_extract"), lib_zip, s("m_plain")], remover(s("m_plain")))
        for dest in ("m_lib", "m_plain"):
            out = os.path.join(s(dest), os.path.basename(big))
            if not os.path.exists(out) or os.path.getsize(out) != mb * 2**20:
                fail("extracting the %d MB entry into %s gave a wrong file" % (mb, dest))
            remover(s(dest))()
        remover(lib_zip)()
        remover(plain_zip)()
        memory.append({"entry_mb": mb, "add_library": add_lib, "add_plain": add_plain,
                       "extract_library": ext_lib, "extract_plain": ext_plain})
    report["memory"] = memory
    print("\n## Peak memory (max RSS, KiB, /usr/bin/time -v)")
    print("%8s  %12s %12s  %12s %12s" % ("entry MB", "add library", "add plain", "extr library", "extr plain"))
    for m in memory:
        print("%8d  %12d %12d  %12d %12d" % (m["entry_mb"], m["add_library"], m["add_plain"],
                                              m["extract_library"], m["extract_plain"]))

    # The in-process figures, for the summary.
    gbench = {}
    if args.gbench and os.path.exists(args.gbench):
        with open(args.gbench) as f:
            for run in json.load(f)["benchmarks"]:
                if run.get("run_type") != "aggregate":
                    gbench.setdefault(run["name"], run["real_time"])
                elif run.get("aggregate_name") == "median":
                    gbench[run["run_name"]] = run["real_time"]
    report["gbench_median"] = gbench
    # FindFile2 of every name on the kept index, per call in microseconds.
    every_us = None
    if args.gbench and os.path.exists(args.gbench):
        with open(args.gbench) as f:
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
            for run in json.load(f)["benchmarks"]:
                parts = run.get("run_name", run["name"]).split("/")
                if parts[0] == "FindFile_Every_Kept" and len(parts) > 1 and parts[1].isdigit() and \
                        run.get("aggregate_name", "median") == "median":
                    every_us = run["real_time"] * scale[run.get("time_unit", "ns")]  # the largest archive last

    # Targets.
    def ratio(a, b_):
        return a / b_ if b_ else float("nan")
    e, a = report["extract"], report["add"]
    targets = small_targets + [
        ("extraction: quilvar / plain minizip", ratio(e["quilvar extract"]["wall"], e["plain minizip"]["wall"]), 1.10),
        ("extraction: quilvar / unzip", ratio(e["quilvar extract"]["wall"], e["unzip -q"]["wall"]), 1.00),
        ("extraction, big tree, 4 cores: -j 4 / -j 1",
         ratio(report["threads"]["big"]["quilvar extract -j 4"]["wall"],
               report["threads"]["big"]["quilvar extract -j 1"]["wall"]), 1 / 3),
        ("extraction, small files, 4 cores: -j 4 / -j 1",
         ratio(report["threads"]["small"]["quilvar extract -j 4"]["wall"],
               report["threads"]["small"]["quilvar extract -j 1"]["wall"]), 1.00),
        ("extraction, small files, 4 cores: default -j / -j 1",
         ratio(report["threads"]["small"]["quilvar extract -j default"]["wall"],
               report["threads"]["small"]["quilvar extract -j 1"]["wall"]), 1.00),
        ("extraction, 500 files: quilvar -j 1 / bsdtar",
         ratio(e["quilvar extract"]["wall"], e["bsdtar -x"]["wall"]), 1.00),
        ("listing: GetFileInfo loop / unzip -l (wall)",
         ratio(report["list"]["library GetFileInfo loop"]["wall"], report["list"]["unzip -l"]["wall"]), 1.20),
        ("cold extract-one: library / unzip -p (wall)",
         ratio(report["cold"]["library FindFile2 + ExtractMemory"]["wall"], report["cold"]["unzip -p"]["wall"]), 2.00),
        ("big text entry: quilvar -j 1 / bsdtar (cpu)",
         ratio(report["text"]["quilvar extract -j 1"]["cpu"], report["text"]["bsdtar -x"]["cpu"]), 1.00),
        ("big text entry: quilvar -j 1 / bsdtar (wall)",
         ratio(report["text"]["quilvar extract -j 1"]["wall"], report["text"]["bsdtar -x"]["wall"]), 1.00),
        ("adding: library / paced plain (wall)",
         ratio(a["library AddFile"]["wall"], a["plain minizip, paced"]["wall"]), 1.05),
        ("adding: library / paced plain (CPU)",
         ratio(a["library AddFile"]["cpu"], a["plain minizip, paced"]["cpu"]), 1.10),
    ]

    if every_us is not None:
        targets.append(("FindFile of every name, index kept (us a call)", every_us, 1.50))

    def g(name):
        for key, value in gbench.items():
            if key == name or key.startswith(name + "/"):
                return value
        return None
    if g("Pack/Library") and g("Pack/Zlib"):
        targets.append(("memory packing: library / zlib compress", g("Pack/Library") / g("Pack/Zlib"), 1.02))
    if g("Unpack/Library") and g("Unpack/Zlib"):
        targets.append(("memory unpacking: library / zlib uncompress", g("Unpack/Library") / g("Unpack/Zlib"), 1.02))
    # The index's loops grow linearly: each step of x4 entries costs at most x4.5 time.
    for loop in ("ListingLoop", "FindFile_Last_Cold", "FindFile_Last_Kept", "FindFile_Missing_Cold",
                 "FindFile_Missing_Kept", "ExtractFileLoop"):
        points = {}
        for key, value in gbench.items():
            parts = key.split("/")
            if parts[0] == loop and len(parts) > 1 and parts[1].isdigit():
                points[int(parts[1])] = value
        counts = sorted(points)
        if len(counts) > 1 and not smoke:
            worst = max((points[b_] / points[a_]) / (b_ / a_) * 4 for a_, b_ in zip(counts, counts[1:]))
            targets.append(("growth x4 entries: " + loop, worst, 4.5))
    big = memory[-1]
    print("\n## Targets (medians)")
    lines = []
    for label, value, limit in targets:
        verdict = "(smoke: not judged)" if smoke else "met" if value <= limit else "NOT MET"
        lines.append("%-56s %6.3f  (target <= %.2f) %s" % (label, value, limit, verdict))
    for kind in ("add", "extract"):
        d = (big[kind + "_library"] - big[kind + "_plain"]) / 1024
        lines.append("%-48s %+6.1f MB (target <= 4 MB) %s" % (
            "peak memory, %d MB entry, %s: library - plain" % (big["entry_mb"], kind), d,
            "(smoke: not judged)" if smoke else "met" if d <= 4 else "NOT MET"))
        growth = (memory[-1][kind + "_library"] - memory[0][kind + "_library"]) / 1024
        lines.append("%-48s %+6.1f MB from %d to %d MB" % ("peak memory growth, library, " + kind, growth,
                                                            memory[0]["entry_mb"], memory[-1]["entry_mb"]))
    print("\n".join(lines))
    report["targets"] = [{"what": l, "ratio": v, "limit": m} for l, v, m in targets]
    if args.report:
        with open(args.report, "w") as f:
            json.dump(report, f, indent=1)
    if failures:
        print("\n%d failure(s)" % len(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
