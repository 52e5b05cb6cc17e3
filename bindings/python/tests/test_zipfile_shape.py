"""quilvar.ZipFile beside Python's zipfile: the same calls on the same archives give the same
names, records, bytes and exceptions; reads in constant time; exceptions and Ctrl-C in
callbacks; NUL in text; write sessions dropped or left by an exception."""

import gc
import io
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import warnings
import zipfile
import zlib

import pytest

import quilvar

FIELDS = ["filename", "orig_filename", "date_time", "compress_type", "create_system", "create_version",
          "extract_version", "reserved", "flag_bits", "volume", "internal_attr", "external_attr", "CRC",
          "compress_size", "file_size"]

BIG = bytes(range(256)) * 8192  # 2 MiB: ZipFile.open streams it through a temporary file


def record(info):
    return tuple(getattr(info, field) for field in FIELDS) + (info.is_dir(),)


def kind(error):
    """The exception as a caller catches it: quilvar's BadZipFile stands for zipfile's."""
    for name, types in [("BadZipFile", (zipfile.BadZipFile, quilvar.BadZipFile)), ("KeyError", KeyError),
                        ("FileNotFoundError", FileNotFoundError), ("FileExistsError", FileExistsError),
                        ("RuntimeError", RuntimeError), ("NotImplementedError", NotImplementedError),
                        ("ValueError", ValueError), ("TypeError", TypeError)]:
        if isinstance(error, types):
            return name
    return type(error).__name__


def outcome(action):
    try:
        return "gives", action()
    except Exception as error:  # compared below, kind for kind
        return "raises", kind(error)


def tree(folder):
    found = {}
    for base, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = None if os.path.isdir(path) else open(path, "rb").read()
    return found


@pytest.fixture
def archives(work):
    """A zipfile-made archive of every kind of entry, a damaged one, one that is no archive,
    and an encrypted one that zipfile refuses for the wrong password."""
    with zipfile.ZipFile("plain.zip", "w") as z:
        z.writestr("stored.txt", b"stored text\n")
        z.writestr(zipfile.ZipInfo("deflated.bin", (2020, 2, 29, 23, 59, 58)), os.urandom(5000) * 3,
                   zipfile.ZIP_DEFLATED)
        z.writestr("empty", b"")
        z.mkdir("folder")
        z.writestr("folder/deep/ünïcødé ✓.txt", "utf-8 name".encode())
        z.writestr("big.bin", BIG, zipfile.ZIP_DEFLATED)
        z.writestr("twice.txt", b"first")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            z.writestr("twice.txt", b"second")  # of two entries of one name the last counts
        z.comment = b"the archive comment"
    with zipfile.ZipFile("damaged.zip", "w") as z:
        z.writestr("good.txt", b"good")
        z.writestr("bad.txt", b"will be damaged")
    raw = bytearray((work / "damaged.zip").read_bytes())
    raw[raw.index(b"will be damaged")] ^= 0xFF
    (work / "damaged.zip").write_bytes(bytes(raw))
    (work / "text.txt").write_text("no archive here")
    with quilvar.ZipFile("made.zip", "w", quilvar.ZIP_DEFLATED) as z:  # file entries with their modes
        z.write("tree/a.txt")
        z.write("tree/sub/random.bin", "random.bin")
        z.writestr("block.txt", b"from memory")
        z.mkdir("made")
    for _ in range(20):  # zipfile's check byte lets one wrong password in 256 through
        with quilvar.ZipFile("secret.zip", "w", quilvar.ZIP_DEFLATED, pwd=b"right") as z:
            z.writestr("secret.txt", b"top secret " * 50)
        try:
            zipfile.ZipFile("secret.zip").read("secret.txt", pwd=b"wrong")
        except RuntimeError:
            break
        except Exception:  # the check byte let it through: inflate or the CRC failed instead
            continue
    return work


def names_and_bytes(z):
    return [(info.filename, z.read(info)) for info in z.infolist()]


def each_open(z):
    out = []
    for name in z.namelist():
        with z.open(name) as stream:
            head = stream.read(7)
            out.append((name, head + stream.read()))
    return out


def extracted(z, work, label):
    dest = work / "out" / label
    paths = [os.path.relpath(z.extract(name, dest), dest) for name in ["stored.txt", "folder/", "folder/deep/ünïcødé ✓.txt"]]
    return paths, tree(dest)


def extracted_all(z, work, label, members=None):
    dest = work / "all" / label
    z.extractall(dest, members)
    return tree(dest)


READING = [
    # (what, the call, or the zipfile call and the quilvar call where they differ)
    ("namelist", lambda m, w, t: m.ZipFile("plain.zip").namelist()),
    ("infolist", lambda m, w, t: [record(i) for i in m.ZipFile("plain.zip").infolist()]),
    ("getinfo", lambda m, w, t: [record(m.ZipFile("plain.zip").getinfo(n)) for n in ["twice.txt", "folder/"]]),
    ("getinfo missing", lambda m, w, t: m.ZipFile("plain.zip").getinfo("missing")),
    ("contains", (lambda m, w, t: ["big.bin" in m.ZipFile("plain.zip").namelist(), "nope" in m.ZipFile("plain.zip").namelist()],
                  lambda m, w, t: ["big.bin" in m.ZipFile("plain.zip"), "nope" in m.ZipFile("plain.zip")])),
    ("read every entry", lambda m, w, t: names_and_bytes(m.ZipFile("plain.zip"))),
    ("read by name", lambda m, w, t: m.ZipFile("plain.zip").read("twice.txt")),
    ("read missing", lambda m, w, t: m.ZipFile("plain.zip").read("missing")),
    ("open every entry", lambda m, w, t: each_open(m.ZipFile("plain.zip"))),
    ("extract", lambda m, w, t: extracted(m.ZipFile("plain.zip"), w, t)),
    ("extractall", lambda m, w, t: extracted_all(m.ZipFile("plain.zip"), w, t)),
    ("extractall members", lambda m, w, t: extracted_all(m.ZipFile("plain.zip"), w, t, ["empty", "big.bin"])),
    ("testzip", lambda m, w, t: m.ZipFile("plain.zip").testzip()),
    ("comment", lambda m, w, t: m.ZipFile("plain.zip").comment),
    ("read after close", lambda m, w, t: [z.close(), z.read("empty")] if (z := m.ZipFile("plain.zip")) else None),
    ("write in mode r", lambda m, w, t: m.ZipFile("plain.zip").write("plain.zip")),
    ("damaged read", lambda m, w, t: m.ZipFile("damaged.zip").read("bad.txt")),
    ("damaged good entry", lambda m, w, t: m.ZipFile("damaged.zip").read("good.txt")),
    ("damaged testzip", lambda m, w, t: m.ZipFile("damaged.zip").testzip()),
    ("no archive", lambda m, w, t: m.ZipFile("text.txt")),
    ("missing archive", lambda m, w, t: m.ZipFile("missing.zip")),
    ("mode x on a file", lambda m, w, t: m.ZipFile("plain.zip", "x")),
    ("unknown mode", lambda m, w, t: m.ZipFile("plain.zip", "q")),
    ("unknown method", lambda m, w, t: m.ZipFile("new.zip", "w", 99)),
    ("password, right", lambda m, w, t: m.ZipFile("secret.zip").read("secret.txt", pwd=b"right")),
    ("setpassword", lambda m, w, t: [z.setpassword(b"right"), z.read("secret.txt")][1] if (z := m.ZipFile("secret.zip")) else None),
    ("password, wrong", lambda m, w, t: m.ZipFile("secret.zip").read("secret.txt", pwd=b"wrong")),
    ("password, none", lambda m, w, t: m.ZipFile("secret.zip").read("secret.txt")),
    ("records of what quilvar wrote", lambda m, w, t: [record(i) for i in m.ZipFile("made.zip").infolist()]),
    ("encrypted record", lambda m, w, t: [record(i) for i in m.ZipFile("secret.zip").infolist()]),
]


@pytest.mark.parametrize("what, call", READING, ids=[row[0] for row in READING])
def test_reading_gives_what_zipfile_gives(archives, what, call):
    by_zipfile, by_quilvar = call if isinstance(call, tuple) else (call, call)
    expected = outcome(lambda: by_zipfile(zipfile, archives, "zipfile"))
    assert outcome(lambda: by_quilvar(quilvar, archives, "quilvar")) == expected
    if what == "open every entry":
        assert ("big.bin", BIG) in expected[1]


def write_session(m, folder):
    """The same writes through either module, into folder/w.zip."""
    archive = os.path.join(folder, "w.zip")
    with m.ZipFile(archive, "w", m.ZIP_DEFLATED) as z:
        z.write("tree/a.txt")                                 # its own path
        z.write("tree/sub/numbers.txt", "renamed/n.txt")      # another name
        z.write(os.path.abspath("tree/sub/random.bin"))       # an absolute path, stored below its root
        z.write("tree/sub/../a.txt", "x/../y/./z.txt")        # parts resolved
        z.write("tree/sub")                                   # a folder
        z.writestr("text.txt", "str as UTF-8: é")
        z.writestr("stored.bin", bytes(1000), m.ZIP_STORED)
        z.mkdir("made")
        z.comment = b"written"
    with m.ZipFile(archive, "a") as z:
        z.writestr("appended.txt", b"later")
    with zipfile.ZipFile(archive) as z:
        return [(i.filename, i.compress_type, i.is_dir(), z.read(i)) for i in z.infolist()], z.comment


def in_a_bytesio(m, folder):
    """Every mode over one BytesIO that holds a prefix: written, appended to, read."""
    stream = io.BytesIO(b"prefix")
    stream.seek(0, io.SEEK_END)
    with m.ZipFile(stream, "w", m.ZIP_DEFLATED) as z:
        z.writestr("a.txt", b"alpha" * 100)
    with m.ZipFile(stream, "a") as z:
        z.writestr("b.txt", "beta")
    assert not stream.closed
    with m.ZipFile(stream) as z:
        return stream.getvalue()[:8], z.namelist(), [z.read(n) for n in z.namelist()], z.testzip()


def in_an_unseekable_stream(m, folder):
    target = io.BytesIO()

    class Unseekable:  # a pipe's shape: write and flush only
        write, flush = target.write, target.flush

    with m.ZipFile(Unseekable(), "w") as z:  # type: ignore[arg-type]
        z.writestr("one", b"1")
        with z.open("two", "w") as stream:
            stream.write(b"2")
    with m.ZipFile(io.BytesIO(target.getvalue())) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()]


def reading_while_writing(m, folder, mode):
    archive = os.path.join(folder, "rw.zip")
    with m.ZipFile(archive, "w") as z:
        z.writestr("old.txt", b"from before")
    with m.ZipFile(archive, mode) as z:
        z.writestr("new.txt", b"new " * 1000)
        with z.open("streamed.bin", "w") as stream:
            stream.write(b"streamed")
        seen = [z.namelist(), z.getinfo("new.txt").file_size, z.read("new.txt")[:8], z.open("streamed.bin").read(),
                [i.filename for i in z.infolist()], z.testzip()]
        if mode == "a":
            seen.append(z.read("old.txt"))
        listing = io.StringIO()
        z.printdir(listing)
        seen.append(len(listing.getvalue().splitlines()))
    return seen


def extracting_while_writing(m, folder, on_disk):
    """Old and new entries, files and folders, extracted before the archive is closed."""
    target = os.path.join(folder, "x.zip") if on_disk else io.BytesIO()
    with m.ZipFile(target, "w") as z:
        z.writestr("old/a.txt", b"written before")
    if not on_disk:
        target.seek(0)
    with m.ZipFile(target, "a") as z:
        z.writestr("new/b.txt", b"new " * 1000, m.ZIP_DEFLATED)
        z.mkdir("new/empty")
        with z.open("new/c.bin", "w") as stream:
            stream.write(bytes(range(256)))
        one = os.path.join(folder, "one")
        paths = [os.path.relpath(z.extract(name, one), one) for name in ["new/b.txt", "old/a.txt", "new/empty/"]]
        z.extractall(os.path.join(folder, "all"))
        z.extractall(os.path.join(folder, "some"), ["new/c.bin", "old/a.txt"])
        return paths, [tree(os.path.join(folder, name)) for name in ("one", "all", "some")]


def writer_handles(m, folder):
    outcomes = []
    with m.ZipFile(os.path.join(folder, "h.zip"), "w") as z:
        first = z.open("first", "w")
        first.write(b"one")
        for call in (lambda: z.open("second", "w"), lambda: z.writestr("s", b""), lambda: z.read("first"),
                     z.close):
            outcomes.append(outcome(call))
        first.close()
        dropped = z.open("dropped", "w")
        dropped.write(b"written at collection")
        del dropped
        gc.collect()
        outcomes.append(z.read("dropped"))
    with zipfile.ZipFile(os.path.join(folder, "h.zip")) as z:
        return outcomes, [(i.filename, z.read(i)) for i in z.infolist()]


def paths_inside(m, folder):
    stream = io.BytesIO()
    with zipfile.ZipFile(stream, "w") as z:
        for name in ["a.txt", "b/c.txt", "b/d/e.txt", "g/h/i.txt"]:
            z.writestr(name, f"content of {name}")
    root = m.Path(m.ZipFile(stream))
    b = root / "b"
    return ([p.name for p in root.iterdir()], b.is_dir(), (b / "c.txt").read_text(encoding="utf-8"),
            root.joinpath("b", "d", "e.txt").read_bytes(), (root / "missing").exists(), (b / "c.txt").suffix,
            b.parent.at, [p.at for p in root.glob("*/*.txt")] if m is quilvar else ["b/c.txt"],
            outcome(lambda: (root / "b").open()), outcome(lambda: (root / "a.txt").iterdir()))


WRITING = [
    ("file objects", in_a_bytesio),
    ("an unseekable stream", in_an_unseekable_stream),
    ("reading while writing, mode w", lambda m, folder: reading_while_writing(m, folder, "w")),
    ("reading while writing, mode a", lambda m, folder: reading_while_writing(m, folder, "a")),
    ("extracting while writing, on disk", lambda m, folder: extracting_while_writing(m, folder, True)),
    ("extracting while writing, a file object", lambda m, folder: extracting_while_writing(m, folder, False)),
    ("writer handles", writer_handles),
    ("Path", paths_inside),
    ("a session", lambda m, folder: write_session(m, folder)),
    ("write a missing file", lambda m, folder: m.ZipFile(os.path.join(folder, "m.zip"), "w").write("missing.txt")),
    ("writestr after close", lambda m, folder: [z.close(), z.writestr("late", b"")]
        if (z := m.ZipFile(os.path.join(folder, "c.zip"), "w")) else None),
    ("mode x, new", lambda m, folder: [z.writestr("x", b"x"), z.close(), zipfile.ZipFile(os.path.join(folder, "x.zip")).namelist()]
        if (z := m.ZipFile(os.path.join(folder, "x.zip"), "x")) else None),
    ("mode a on a file that is none", lambda m, folder: append_to_text(m, folder)),
]


def append_to_text(m, folder):
    target = os.path.join(folder, "prefix.bin")
    with open(target, "wb") as out:
        out.write(b"a prefix that is no archive\n")
    with m.ZipFile(target, "a") as z:
        z.writestr("inside.txt", b"inside")
    with zipfile.ZipFile(target) as z:
        return z.namelist(), z.read("inside.txt"), open(target, "rb").read(28)


@pytest.mark.parametrize("what, call", WRITING, ids=[row[0] for row in WRITING])
def test_writing_gives_what_zipfile_gives(work, what, call):
    (work / "by-zipfile").mkdir()
    (work / "by-quilvar").mkdir()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the unclosed writer of a failing row
        expected = outcome(lambda: call(zipfile, str(work / "by-zipfile")))
        gc.collect()
        assert outcome(lambda: call(quilvar, str(work / "by-quilvar"))) == expected
        gc.collect()


def test_reading_every_entry_of_ten_thousand_takes_constant_time_each(work):
    with zipfile.ZipFile("many.zip", "w") as z:
        for number in range(10_000):
            z.writestr(f"folder{number % 100}/entry{number}.txt", b"%d " % number * 8)
    # Older than the index's window for racy timestamps, so its stamp is trusted.
    past = time.time() - 60
    os.utime("many.zip", (past, past))
    with quilvar.ZipFile("many.zip") as z:
        names = z.namelist()
        # The process's own time, the best of three: other work on the machine counts as
        # little as it can. A walk per read would take minutes.
        times = []
        for _ in range(3):
            start = time.process_time()
            contents = [z.read(name) for name in names]
            times.append(time.process_time() - start)
            if times[-1] < 1.0:
                break
    assert len(contents) == 10_000 and contents[1234] == b"1234 " * 8
    assert min(times) < 1.0, f"reading 10,000 entries took {times} s of processor time"


def test_open_streams_a_large_entry_in_bounded_memory(work, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(work / "tmp"))
    (work / "tmp").mkdir()
    data = os.urandom(1 << 20) * 24
    with zipfile.ZipFile("large.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("large.bin", data)
    with quilvar.ZipFile("large.zip") as z:
        tracemalloc.start()
        try:
            check = 0
            with z.open("large.bin") as stream:
                assert stream.name == "large.bin"
                while block := stream.read(1 << 16):
                    check = zlib.crc32(block, check)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert check == zlib.crc32(data)
    assert peak < 2 << 20, f"open() held {peak} bytes at its peak"
    assert os.listdir(work / "tmp") == []  # the temporary file went with the stream


def test_names_are_cleaned_as_zipfile_cleans_them_and_extract_back(work):
    absolute = str(work / "tree" / "a.txt")
    cases = [("tree/a.txt", "tree/a.txt"), ("./tree/sub/../a.txt", "tree/a.txt"),
             (absolute, absolute.lstrip("/")), ("tree/sub/random.bin", "tree/sub/random.bin")]
    with quilvar.create("kept.zip") as z:
        for path, _ in cases[:3]:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                z.add(path, keep_path=True)
        z.add(cases[3][0], keep_path=True, progress=lambda name, percent: None)
    with zipfile.ZipFile("kept.zip") as z:
        assert z.namelist() == [name for _, name in cases]
    assert quilvar.open("kept.zip").extract("out") == [name for _, name in cases]
    assert (work / "out" / absolute.lstrip("/")).read_bytes() == b"alpha\n"


# ---- errors ------------------------------------------------------------------------------

def test_errors_are_the_kinds_callers_catch(archives):
    with pytest.raises(quilvar.QuilvarError) as missing:
        quilvar.ZipFile("missing.zip")
    assert isinstance(missing.value, FileNotFoundError) and missing.value.filename == "missing.zip"
    with pytest.raises(ValueError) as bad:
        quilvar.open("text.txt")
    assert isinstance(bad.value, quilvar.BadZipFile) and isinstance(bad.value, OSError)
    with pytest.raises(RuntimeError) as wrong:
        quilvar.open("secret.zip", password="wrong").read("secret.txt")
    assert isinstance(wrong.value, quilvar.WrongPassword) and wrong.value.code in (-3, -105)
    assert "wrong password or damaged data" in str(wrong.value)
    with pytest.raises(quilvar.WrongPassword):
        quilvar.ZipFile("secret.zip", pwd=b"wrong").extract("secret.txt", "out")
    assert not (archives / "out" / "secret.txt").exists()
    with pytest.raises(quilvar.BadZipFile) as damaged:
        quilvar.ZipFile("damaged.zip").extract("bad.txt", "out")
    assert damaged.value.code == -105
    with quilvar.ZipFile("w.zip", "w"):
        with pytest.raises(quilvar.WriterBusy, match="one archive at a time"):
            quilvar.create("other.zip")
    with pytest.raises(TypeError, match="list of names"):
        quilvar.open("plain.zip").extract("out", "stored.txt")  # zipfile's argument order, by mistake
    with pytest.raises(zipfile.BadZipFile):  # zipfile's own class catches the package's
        quilvar.ZipFile(io.BytesIO(b"no archive here, not even an end record"))
    assert str(quilvar.BadZipFile()) == "" and isinstance(quilvar.LargeZipFile(), zipfile.LargeZipFile)
    assert quilvar.error is quilvar.BadZipFile


@pytest.mark.parametrize("year, strict, expected", [
    (1970, True, ValueError), (2108, True, struct.error), (1970, False, (1980, 1, 1, 0, 0, 0)),
    (2108, False, (2107, 12, 31, 23, 59, 59))], ids=["1970", "2108", "1970-clamped", "2108-clamped"])
def test_dates_an_entry_cannot_hold_raise_or_are_clamped_as_zipfile_does(work, year, strict, expected):
    stamp = time.mktime((year, 6, 1, 12, 0, 0, 0, 0, -1))
    os.utime("tree/a.txt", (stamp, stamp))
    for m in (zipfile, quilvar):
        with m.ZipFile(f"{m.__name__}.zip", "w", strict_timestamps=strict) as z:
            if isinstance(expected, tuple):
                z.write("tree/a.txt")
                assert z.getinfo("tree/a.txt").date_time == expected
            else:
                with pytest.raises(expected):
                    z.write("tree/a.txt")


def test_names_decoded_by_metadata_encoding_are_the_names_extracted(work):
    # Names stored without the UTF-8 mark: Shift JIS, and bytes that read as "../" in EBCDIC.
    placeholders = {"n1.txt": "一.txt".encode("shift_jis"), "d2/n3.txt": "二/三.txt".encode("shift_jis"),
                    "KKa-out.txt": "../-out.txt".encode("cp037")}
    with zipfile.ZipFile("encoded.zip", "w") as z:
        for number, name in enumerate(placeholders):
            z.writestr(name, b"entry %d" % number)
    raw = (work / "encoded.zip").read_bytes()
    for name, stored in placeholders.items():
        raw = raw.replace(name.encode(), stored)
    (work / "encoded.zip").write_bytes(raw)
    for m in (zipfile, quilvar):
        with m.ZipFile("encoded.zip", metadata_encoding="shift_jis") as z:
            z.extractall(f"sjis-{m.__name__}")
            assert z.extract("二/三.txt", f"one-{m.__name__}") == os.path.join(f"one-{m.__name__}", "二", "三.txt")
    assert tree("sjis-quilvar") == tree("sjis-zipfile")
    assert tree("sjis-quilvar")[os.path.join("二", "三.txt")] == b"entry 1"
    assert tree("one-quilvar") == tree("one-zipfile")
    # zipfile rewrites a name that leads outside; the package refuses it and writes nothing.
    with quilvar.ZipFile("encoded.zip", metadata_encoding="cp037") as z:
        assert "../-out.txt" in z.namelist()
        with pytest.raises(quilvar.QuilvarError) as refused:
            z.extract("../-out.txt", "ebcdic/inside")
    assert refused.value.cause == 11 and not os.path.exists("ebcdic/-out.txt")


def test_the_command_line_is_zipfiles(work):
    def run(module, *arguments):
        arguments = [argument.format(module=module) for argument in arguments]
        done = subprocess.run([sys.executable, "-m", module, *arguments], capture_output=True)
        return done.returncode, done.stdout, b"usage" in done.stderr.lower()
    made = {}
    for module in ("zipfile", "quilvar"):
        # A file, a folder with what it holds, and the folder's trailing separator.
        assert run(module, "-c", "{module}.zip", "tree/a.txt", "tree/sub/", "tree") == (0, b"", False)
        with zipfile.ZipFile(f"{module}.zip") as z:
            made[module] = [(i.filename, i.compress_type, z.read(i)) for i in z.infolist()]
    assert made["quilvar"] == made["zipfile"] and len(made["zipfile"]) == 9
    for arguments in [("-l", "zipfile.zip"), ("-t", "zipfile.zip"), ("-e", "zipfile.zip", "out-{module}"),
                      ("-t", "tree/a.txt"), ("-l", "missing.zip"), ("-c",), ()]:
        by_zipfile, by_quilvar = run("zipfile", *arguments), run("quilvar", *arguments)
        # Failures give the same status; their messages are each module's own.
        assert by_quilvar[0] == by_zipfile[0] and (by_zipfile[0] != 0 or by_quilvar == by_zipfile), arguments
    assert tree("out-quilvar") == tree("out-zipfile") and len(tree("out-zipfile")) == 9


def test_a_writer_on_a_file_object_keeps_no_session_until_it_closes(work):
    first, second = io.BytesIO(), io.BytesIO()
    a = quilvar.ZipFile(first, "w")
    b = quilvar.ZipFile(second, "w")  # no WriterBusy: the library writes each at close()
    a.writestr("a", b"A")
    b.writestr("b", b"B")
    with quilvar.ZipFile("disk.zip", "w") as disk:  # nor for a writer on a path meanwhile
        disk.writestr("d", b"D")
    b.close()
    a.close()
    assert zipfile.ZipFile(first).read("a") == b"A" and zipfile.ZipFile(second).read("b") == b"B"


def test_a_real_file_at_its_start_is_read_by_its_path(work, monkeypatch):
    with zipfile.ZipFile("real.zip", "w") as z:
        z.writestr("x", b"by path")
    held = []
    monkeypatch.setattr(quilvar._zipfile._Store, "put", lambda self, data: held.append(len(data)))
    with open("real.zip", "rb") as file, quilvar.ZipFile(file) as z:
        assert z.read("x") == b"by path"
    assert held == []
    with open("real.zip", "rb") as file:
        file.seek(1)  # not at its start: its bytes are held
        with pytest.raises(Exception):
            quilvar.ZipFile(file)
    assert held == [os.path.getsize("real.zip")]


def test_open_stays_out_of_star_imports():
    names = {}
    exec("from quilvar import *", names)
    assert "open" not in names and "ZipFile" in names and "BadZipFile" in names
    assert set(quilvar.__all__) <= set(dir(quilvar))


NUL_CASES = [
    # (what, whether it runs inside a write session of t.zip, the call)
    ("a name in writestr", True, lambda z: z.writestr("visible\0hidden.txt", b"data")),
    ("an arcname", True, lambda z: z.write("tree/a.txt", "visible\0hidden.txt")),
    ("a folder name", True, lambda z: z.mkdir("visible\0hidden")),
    ("a leading NUL in a password", True, lambda z: z.setpassword(b"\0secret")),
    ("a NUL inside a password", True, lambda z: z.setpassword("ab\0cd")),
    ("a comment", True, lambda z: setattr(z, "comment", b"vis\0ible")),
    ("a Writer's name", False, lambda z: quilvar.create("t.zip", "a").add_bytes("visible\0hidden", b"")),
    ("a Writer's password", False, lambda z: quilvar.create("t.zip", "a", password="ab\0cd")),
    ("an archive path", False, lambda z: quilvar.ZipFile("t.zip\0.zip", "a")),
    ("a Reader's password", False, lambda z: quilvar.open("t.zip", password=b"\0secret")),
    ("a path to add", False, lambda z: quilvar.add_tree("t.zip", "tree", "*\0.txt")),
]


@pytest.mark.parametrize("what, in_session, call", NUL_CASES, ids=[row[0] for row in NUL_CASES])
def test_a_nul_in_any_text_raises_before_the_library_is_called(work, what, in_session, call):
    with quilvar.ZipFile("t.zip", "w") as z:
        z.writestr("kept.txt", b"kept")
    before = (work / "t.zip").read_bytes()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the Writer left open by a failed add_bytes
        if in_session:
            with quilvar.ZipFile("t.zip", "a") as z:
                with pytest.raises(ValueError, match="null"):
                    call(z)
                z.writestr("after.txt", b"the session goes on")
            with zipfile.ZipFile("t.zip") as z:
                assert [(i.filename, i.flag_bits & 1) for i in z.infolist()] == [("kept.txt", 0), ("after.txt", 0)]
        else:
            with pytest.raises(ValueError, match="null"):
                call(None)
            gc.collect()
            assert (work / "t.zip").read_bytes() == before
    assert sorted(os.listdir(work)) == ["t.zip", "tree"]


# ---- sessions: exceptions, Ctrl-C, dropped writers ----------------------------------------

class Halt(Exception):
    pass


def raise_halt(name, percent):
    raise Halt(name)


def interrupt_soon(name, percent):
    """Asks for a real SIGINT from another thread, which lands while the library works."""
    if not getattr(interrupt_soon, "sent", False):
        interrupt_soon.sent = True
        threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT)).start()


@pytest.fixture
def large_file(work):
    (work / "large.bin").write_bytes(os.urandom(3_000_000))  # 30 blocks, 10 ms apart
    interrupt_soon.sent = False
    return work / "large.bin"


@pytest.mark.parametrize("callback, expected", [(raise_halt, Halt), (interrupt_soon, KeyboardInterrupt)],
                         ids=["raises", "sigint"])
@pytest.mark.parametrize("through", ["Writer", "ZipFile"])
def test_an_exception_or_ctrl_c_while_adding_leaves_the_archive_as_it_was(work, large_file, callback, expected,
                                                                         through):
    with quilvar.ZipFile("t.zip", "w") as z:
        z.writestr("old.txt", b"old")
    before = (work / "t.zip").read_bytes()
    with pytest.raises(expected):
        if through == "Writer":
            with quilvar.create("t.zip", "a", paced=True) as writer:  # paced: the SIGINT lands midway
                writer.add_bytes("new.txt", b"new")
                writer.add(str(large_file), progress=callback)
        else:
            with quilvar.ZipFile("t.zip", "a", paced=True) as z:
                z.writestr("new.txt", b"new")
                if callback is raise_halt:
                    raise Halt("in the with block")
                interrupt_soon("", 0)
                time.sleep(0.001)  # the timer starts
                z.write(str(large_file), "large.bin")
                time.sleep(5)  # a Ctrl-C arriving between calls
    assert (work / "t.zip").read_bytes() == before
    with quilvar.create("next.zip") as writer:  # the slot is free again
        writer.add_bytes("n", b"")
    assert [n for n in os.listdir(work) if n.startswith(".") or "tmp" in n.lower()] == []


@pytest.mark.parametrize("callback, expected", [(raise_halt, Halt), (interrupt_soon, KeyboardInterrupt)],
                         ids=["raises", "sigint"])
@pytest.mark.parametrize("existing", [False, True], ids=["new-file", "over-a-file"])
def test_an_exception_or_ctrl_c_while_extracting_stops_it_and_comes_out(work, callback, expected, existing):
    interrupt_soon.sent = False
    with zipfile.ZipFile("t.zip", "w") as z:  # stored, and long enough to extract for the timer
        z.writestr("large.bin", bytes(200 << 20))
        z.writestr("a.txt", b"after")
    (work / "out").mkdir()
    if existing:
        (work / "out" / "large.bin").write_bytes(b"the file that was there")
    with pytest.raises(expected):
        quilvar.open("t.zip").extract("out", progress=callback)
        time.sleep(5)  # a Ctrl-C that missed the extraction
    assert not (work / "out" / "a.txt").exists()  # nothing after the stop
    if existing:  # the stopped copy is not put in place
        assert (work / "out" / "large.bin").read_bytes() == b"the file that was there"
    assert quilvar.open("t.zip").extract("again", ["a.txt"]) == ["a.txt"]


@pytest.mark.parametrize("make", [lambda: quilvar.create("t.zip", "a"), lambda: quilvar.ZipFile("t.zip", "a")],
                         ids=["Writer", "ZipFile"])
@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "in-a-cycle"])
def test_a_dropped_writer_is_abandoned_with_a_warning_and_frees_the_slot(work, make, cycle):
    with quilvar.create("t.zip") as writer:
        writer.add_bytes("old.txt", b"old")
    before = (work / "t.zip").read_bytes()
    with pytest.warns(ResourceWarning, match="never closed"):
        writer = make()
        (writer.add_bytes if hasattr(writer, "add_bytes") else writer.writestr)("new.txt", b"new")
        if cycle:
            writer.itself = writer
        del writer
        with quilvar.create("other.zip") as other:  # never blocked by the dropped one
            other.add_bytes("other.txt", b"")
        gc.collect()
    assert (work / "t.zip").read_bytes() == before
    assert zipfile.ZipFile("other.zip").namelist() == ["other.txt"]
