"""The Python package against the built library: round trips checked by Python's own
zipfile and zlib, names, passwords, progress and stop, errors, and a 1 GiB entry."""

import datetime
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
import zipfile
import zlib

import pytest

import quilvar
from quilvar import _native


def zipfile_contents(path, password=None):
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info, pwd=password) for info in archive.infolist()}


# ---- round trips -----------------------------------------------------------------------

@pytest.mark.parametrize("compress", [True, False], ids=["deflated", "stored"])
def test_files_and_blocks_round_trip(work, compress):
    files = ["tree/a.txt", "tree/sub/numbers.txt", "tree/sub/random.bin"]
    blocks = {"empty.txt": b"", "dir/block.bin": bytes(range(256)) * 300}
    with quilvar.create("t.zip", compress=compress) as z:
        for file in files:
            z.add(file, keep_path=True)
        z.add("tree/a.txt")  # under its file name alone
        for name, data in blocks.items():
            z.add_bytes(name, data)
        z.comment = "made by the tests"

    expected = {f: (work / f).read_bytes() for f in files}
    expected["a.txt"] = b"alpha\n"
    expected.update(blocks)
    with quilvar.open("t.zip") as z:
        entries = z.entries()
        assert [e.name for e in entries] == list(expected)
        assert [e.index for e in entries] == list(range(len(expected)))
        assert len(z) == len(expected)
        assert z.comment == "made by the tests"
        for entry in entries:
            data = expected[entry.name]
            assert (entry.size, entry.crc, entry.encrypted) == (len(data), zlib.crc32(data), False)
            assert entry.method == (8 if compress else 0)
            assert z.read(entry.name) == data
        assert z.extract("out") == list(expected)
    for name, data in expected.items():
        assert (work / "out" / name).read_bytes() == data
    # Another reader agrees on every byte.
    assert zipfile_contents("t.zip") == expected


def test_entry_dates_and_attributes_come_from_the_file(work):
    stamp = datetime.datetime(2021, 6, 15, 13, 45, 30).timestamp()
    os.utime("tree/a.txt", (stamp, stamp))
    os.chmod("tree/a.txt", 0o444)
    with quilvar.create("t.zip") as z:
        z.add("tree/a.txt")
    entry = quilvar.open("t.zip").info("a.txt")
    assert entry.date == datetime.datetime(2021, 6, 15, 13, 45, 30)
    assert entry.attributes & 0x01  # read-only
    assert not entry.is_dir


def test_append_keeps_and_write_empties(work):
    with quilvar.create("t.zip") as z:
        z.add_bytes("one", b"1")
    with quilvar.create("t.zip", "a") as z:
        z.add_bytes("two", b"2")
    assert quilvar.open("t.zip").names() == ["one", "two"]
    with quilvar.create("t.zip", "w") as z:
        z.add_bytes("three", b"3")
    assert quilvar.open("t.zip").names() == ["three"]
    with quilvar.create("new.zip", "a") as z:  # "a" creates a missing archive
        z.add_bytes("first", b"")
    assert quilvar.open("new.zip").names() == ["first"]


def test_paths_may_be_text_bytes_or_path_objects(work):
    with quilvar.create(os.fsencode("b.zip")) as z:
        z.add(os.fsencode("tree/a.txt"))
        z.add(work / "tree" / "sub" / "numbers.txt")
    assert quilvar.add_tree(work / "t.zip", os.fsencode("tree"), "*.txt") == 1
    for path in ["b.zip", os.fsencode("b.zip"), work / "b.zip"]:
        with quilvar.open(path) as z:
            assert (z.path, z.names()) == (os.fsdecode(path), ["a.txt", "numbers.txt"])
            assert z.extract(os.fsencode("out")) == ["a.txt", "numbers.txt"]


def test_add_tree_walks_the_folder_and_reports_each_file(work):
    batch = []
    added = quilvar.add_tree("t.zip", "tree", "*.txt", recurse=True,
                             batch_progress=lambda name, percent: batch.append((name.replace("\\", "/"), percent)))
    assert added == 2
    assert sorted(quilvar.open("t.zip").names()) == ["a.txt", "sub/numbers.txt"]
    assert sorted(name for name, _ in batch[:-1]) == ["tree/a.txt", "tree/sub/numbers.txt"]
    assert batch[-1] == ("", 100.0)
    assert quilvar.add_tree("t.zip", "tree", "*.none") == 0

    (work / "tree" / "empty").mkdir()
    quilvar.add_tree("dirs.zip", "tree", directories=True)
    with quilvar.open("dirs.zip") as z:
        folders = [entry.name for entry in z if entry.is_dir]
        assert sorted(folders) == ["empty/", "sub/"]
        z.extract("out")
        assert z.extract("flat", flat=True) == [name for name in z.names() if not name.endswith("/")]
    assert (work / "out" / "empty").is_dir() and (work / "out" / "sub" / "random.bin").is_file()
    assert sorted(os.listdir(work / "flat")) == ["a.txt", "numbers.txt", "random.bin"]


@pytest.mark.parametrize("data", [b"", b"hello, hello, hello", os.urandom(100_000), bytes(1_000_000)],
                         ids=["empty", "text", "random", "zeros"])
def test_pack_and_unpack_speak_zlib(data):
    packed = quilvar.pack(data)
    assert zlib.decompress(packed) == data
    assert quilvar.unpack(packed) == data  # the buffer grows as needed
    assert quilvar.unpack(zlib.compress(data), size=len(data)) == data


# ---- names -----------------------------------------------------------------------------

NAMES = ["naïve café.txt", "Grüße/Straße.txt", "ÆØÅ æøå.txt", "Ελληνικά.txt", "日本語/ファイル.txt", "emoji 🎉.bin"]


@pytest.mark.parametrize("name", NAMES)
def test_utf8_names_round_trip(work, name):
    source = work / "src" / name
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_bytes(name.encode())
    os.chdir(work / "src")
    with quilvar.create(work / "t.zip") as z:
        z.add(name, keep_path=True)
        z.add_bytes("mem/" + name, b"memory")
    os.chdir(work)
    with quilvar.open("t.zip") as z:
        assert z.names() == [name, "mem/" + name]
        assert z.read(name) == name.encode()
        assert z.read("mem/" + name) == b"memory"
        z.extract("out", [name])
    assert (work / "out" / name).read_bytes() == name.encode()
    assert zipfile_contents("t.zip") == {name: name.encode(), "mem/" + name: b"memory"}


# ---- passwords -------------------------------------------------------------------------

@pytest.mark.parametrize("password", ["s3cret", "pässwörd", b"\x01raw bytes\xff", " "],
                         ids=["ascii", "utf8", "bytes", "one-blank"])
def test_password_round_trip(work, password):
    with quilvar.create("p.zip", password=password) as z:
        z.add("tree/sub/numbers.txt")
        z.add_bytes("note.txt", b"top secret")
    raw = password if isinstance(password, bytes) else password.encode()
    with quilvar.open("p.zip", password=password) as z:
        assert all(entry.encrypted for entry in z)
        assert z.read("note.txt") == b"top secret"
        z.extract("out")
    assert (work / "out" / "numbers.txt").read_bytes() == (work / "tree/sub/numbers.txt").read_bytes()
    assert zipfile_contents("p.zip", raw)["note.txt"] == b"top secret"


@pytest.mark.parametrize("compress", [True, False], ids=["deflated", "stored"])
@pytest.mark.parametrize("password", [None, "wrong"], ids=["none", "wrong"])
def test_a_wrong_or_missing_password_fails_and_writes_nothing(work, compress, password):
    with quilvar.create("p.zip", password="right", compress=compress) as z:
        z.add_bytes("note.txt", b"top secret" * 100)
    with quilvar.open("p.zip", password=password) as z:
        with pytest.raises(quilvar.QuilvarError) as failure:
            z.read("note.txt")
        assert failure.value.code < 0
        assert "encrypted" in str(failure.value)
        with pytest.raises(quilvar.QuilvarError):
            z.extract("out")
    assert not (work / "out" / "note.txt").exists()


def test_the_password_is_used_by_its_own_calls_only(work):
    with quilvar.create("p.zip", password="pw") as z:
        z.add_bytes("secret", b"s")
    # The library's password is process-wide; the next writer without one writes plain entries.
    with quilvar.create("plain.zip") as z:
        z.add_bytes("plain", b"p")
    assert not quilvar.open("plain.zip").info("plain").encrypted
    assert zipfile_contents("plain.zip") == {"plain": b"p"}


def test_threads_with_different_passwords_do_not_mix(work):
    # The password is one setting of the whole process: the package's lock keeps each
    # thread's reads on its own password.
    for number in range(4):
        with quilvar.create(f"t{number}.zip", password=f"pw{number}") as z:
            z.add_bytes("data", b"%d" % number * 50_000)
    errors = []

    def reader(number):
        try:
            archive = quilvar.open(f"t{number}.zip", password=f"pw{number}")
            for _ in range(30):
                assert archive.read("data") == b"%d" % number * 50_000
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=reader, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


# ---- progress and stop -----------------------------------------------------------------

def test_progress_reports_each_block_then_the_end(work):
    calls = []
    with quilvar.create("t.zip") as z:
        z.add("tree/sub/random.bin", progress=lambda name, percent: calls.append((name, percent)))
    assert calls[-1] == ("", 100.0)
    assert {name for name, _ in calls[:-1]} == {"tree/sub/random.bin"}
    percents = [percent for _, percent in calls[:-1]]
    assert percents == sorted(percents) and percents[-1] == 100.0 and len(percents) == 3

    calls.clear()
    quilvar.open("t.zip").extract("out", progress=lambda name, percent: calls.append((name, percent)))
    assert calls[-1] == ("", 100.0)
    assert [percent for _, percent in calls[:-1]][-1] == 100.0


class Halt(Exception):
    pass


def stop_by_result(name, percent):
    return True


def stop_by_raising(name, percent):
    raise Halt(name)


@pytest.mark.parametrize("callback, expected", [(stop_by_result, quilvar.Stopped), (stop_by_raising, Halt)],
                         ids=["returns-true", "raises"])
def test_a_callback_stops_adding_and_extracting(work, callback, expected):
    with quilvar.create("t.zip") as z:
        with pytest.raises(expected) as stopped:
            z.add("tree/sub/random.bin", progress=callback)
        if expected is quilvar.Stopped:
            assert stopped.value.code == -666
            z.add_bytes("after.txt", b"the writer still works")
        else:  # an exception abandons the session (test_zipfile_shape checks the archive)
            with pytest.raises(ValueError, match="closed"):
                z.add_bytes("after.txt", b"")
    if expected is quilvar.Stopped:
        with quilvar.open("t.zip") as z:
            first, after = z.entries()
            assert first.size == 102_400  # the one block written before the stop is kept
            assert z.read("after.txt") == b"the writer still works"

    with quilvar.create("full.zip") as z:
        z.add("tree/sub/random.bin")
        z.add("tree/a.txt")
    with pytest.raises(expected):
        quilvar.open("full.zip").extract("out", progress=callback)
    assert (work / "out" / "random.bin").stat().st_size < 250_000
    assert not (work / "out" / "a.txt").exists()  # nothing after the stop


def test_a_callback_that_raises_in_a_batch_is_reported_after_it(work):
    with pytest.raises(Halt):
        quilvar.add_tree("t.zip", "tree", recurse=True, batch_progress=stop_by_raising)
    assert len(quilvar.open("t.zip")) == 3  # the batch cannot be stopped: it ran to its end


# ---- errors ----------------------------------------------------------------------------

def test_opening_what_is_not_an_archive(work):
    with pytest.raises(FileNotFoundError):
        quilvar.open("missing.zip")
    (work / "text.zip").write_text("not an archive")
    with pytest.raises(quilvar.QuilvarError, match="cannot be opened"):
        quilvar.open("text.zip")
    with pytest.raises(quilvar.QuilvarError):
        quilvar.create("text.zip", "a")  # never replaced by a new archive
    assert (work / "text.zip").read_text() == "not an archive"


def test_writer_misuse(work):
    with quilvar.create("t.zip") as z:
        with pytest.raises(quilvar.QuilvarError, match="one archive at a time"):
            quilvar.create("other.zip")
        with pytest.raises(FileNotFoundError):
            z.add("missing.txt")
        with pytest.raises(ValueError):
            quilvar.create("x.zip", mode="r")
    with pytest.raises(ValueError, match="closed"):
        z.add_bytes("late", b"")
    z.close()  # a second close does nothing
    assert quilvar.open("t.zip").names() == []
    with quilvar.create("t.zip", "a") as z:
        with pytest.raises(quilvar.QuilvarError):
            z.add("t.zip")  # never into itself
        z.add_bytes("after", b"the session goes on")
    assert quilvar.open("t.zip").names() == ["after"]


def test_reading_while_a_writer_is_open_leaves_the_writer_alone(work):
    with quilvar.create("old.zip") as z:
        z.add_bytes("old", b"old")
    with quilvar.create("t.zip") as z:
        z.add_bytes("first", b"1")
        assert quilvar.open("old.zip").read("old") == b"old"
        z.add_bytes("second", b"2")
    assert zipfile_contents("t.zip") == {"first": b"1", "second": b"2"}


def test_missing_entries_and_damaged_data(work):
    with zipfile.ZipFile("z.zip", "w") as archive:
        archive.writestr("good.txt", b"good")
        archive.writestr("bad.txt", b"will be damaged")
    raw = bytearray((work / "z.zip").read_bytes())
    raw[raw.index(b"will be damaged")] ^= 0xFF  # stored data, so the CRC check must catch it
    (work / "z.zip").write_bytes(bytes(raw))
    with quilvar.open("z.zip") as z:
        with pytest.raises(KeyError):
            z.read("none.txt")
        with pytest.raises(KeyError):
            z.extract("out", ["good.txt", "none.txt"])
        assert not (work / "out").exists()  # a missing member is found before anything is written
        with pytest.raises(quilvar.QuilvarError) as failure:
            z.read("bad.txt")
        assert failure.value.code == -105
        with pytest.raises(quilvar.QuilvarError):
            z.extract("out")
        assert (work / "out" / "good.txt").read_bytes() == b"good"
        assert not (work / "out" / "bad.txt").exists()


def test_failures_carry_the_librarys_cause(work):
    """Each exception says why, as the library tells it: the cause's number and its text."""
    with quilvar.create("ro.zip") as z:
        z.add_bytes("a.txt", b"a")
    os.chmod("ro.zip", 0o444)  # honoured even for root
    (work / "text.zip").write_text("not an archive")
    with zipfile.ZipFile("bad.zip", "w") as archive:
        archive.writestr("bad.txt", b"will be damaged")
    raw = bytearray((work / "bad.zip").read_bytes())
    raw[raw.index(b"will be damaged")] ^= 0xFF
    (work / "bad.zip").write_bytes(bytes(raw))
    cases = [
        (lambda: quilvar.create("ro.zip", "a"), quilvar.QuilvarError, 3, "read-only"),
        (lambda: quilvar.open("text.zip"), quilvar.BadZipFile, 8, "not a ZIP archive"),
        (lambda: quilvar.open("bad.zip").read("bad.txt"), quilvar.BadZipFile, 10, "damaged"),
        (lambda: quilvar.open("bad.zip").extract("out"), quilvar.BadZipFile, 10, "damaged"),
    ]
    for call, kind, cause, text in cases:
        with pytest.raises(kind) as failure:
            call()
        assert failure.value.cause == cause
        assert text in str(failure.value)
        assert quilvar.CAUSES[cause] in str(failure.value)


def zip64_archive(which, extra):
    """Entries a.txt and b.txt (stored); entry `which` says "see zip64" for its size and
    compressed size, and its zip64 extra field is extra(size)."""
    out, central = b"", b""
    for number, (name, data) in enumerate([(b"a.txt", b"hello"), (b"b.txt", b"world")]):
        crc, offset = zlib.crc32(data), len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(name), 0)
        out += name + data
        field = extra(len(data)) if number == which else b""
        size = 0xFFFFFFFF if number == which else len(data)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, size, size, len(name),
                               len(field), 0, 0, 0, 0, offset) + name + field
    return out + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(central), len(out), 0)


def test_zip64_fields_that_do_not_hold_raise_bad_zip_file(work):
    """A zip64 extra field too short for the values it must hold is damage, in the first
    record (the archive) or a later one (that entry), through both interfaces."""
    both = lambda size: struct.pack("<HHQQ", 1, 16, size, size)
    short = lambda size: struct.pack("<HHQ", 1, 8, size)
    (work / "sound.zip").write_bytes(zip64_archive(1, both))
    (work / "first.zip").write_bytes(zip64_archive(0, short))
    (work / "later.zip").write_bytes(zip64_archive(1, short))
    with quilvar.ZipFile("sound.zip") as z:
        assert [z.read(name) for name in z.namelist()] == [b"hello", b"world"]
    for opening in (quilvar.open, quilvar.ZipFile):
        with pytest.raises(zipfile.BadZipFile) as failure:
            opening("first.zip")
        assert failure.value.cause == 8
    with pytest.raises(zipfile.BadZipFile) as failure:
        with quilvar.ZipFile("later.zip") as z:
            z.read("b.txt")
    assert failure.value.cause == 8


def test_aes_entries_raise_not_implemented_as_zipfile_does(work):
    if shutil.which("7z") is None:
        pytest.skip("7z is not installed")
    (work / "secret.txt").write_bytes(b"secret")
    subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-pPW", "aes.zip", "secret.txt"], check=True,
                   stdout=subprocess.DEVNULL)
    with quilvar.open("aes.zip", password="PW") as z:
        for call in (lambda: z.read("secret.txt"), lambda: z.extract("out")):
            with pytest.raises(NotImplementedError) as failure:
                call()
            assert isinstance(failure.value, quilvar.Unsupported)
            assert failure.value.cause == 9
            assert "unsupported" in str(failure.value)


def test_names_leading_outside_the_destination_are_refused(work):
    with zipfile.ZipFile("evil.zip", "w") as archive:
        archive.writestr("../evil.txt", b"escaped")
    with pytest.raises(quilvar.QuilvarError):
        quilvar.open("evil.zip").extract(work / "dest")
    assert not (work / "evil.txt").exists()


@pytest.mark.parametrize("stream, size, code", [
    (b"not zlib", None, -3), (zlib.compress(b"x" * 1000)[:-4], None, -3), (zlib.compress(b"x" * 1000), 999, -5)],
    ids=["garbage", "truncated", "too-small"])
def test_unpack_failures_carry_zlibs_code(stream, size, code):
    with pytest.raises(quilvar.QuilvarError) as failure:
        quilvar.unpack(stream, size)
    assert failure.value.code == code


def test_the_prototypes_are_the_exports_of_the_def_file():
    """A prototype for every export of quilvar.def, with as many arguments as its __stdcall
    size holds (4 bytes each on 32-bit Windows): a new export without one fails. The required
    prototypes are all exported; an optional one may name a function still to come."""
    definition = os.environ.get("QUILVAR_DEF")
    if not definition:
        pytest.skip("QUILVAR_DEF names no quilvar.def (scripts/check-python.sh sets it)")
    with open(definition, encoding="ascii") as lines:
        exports = {match[1]: int(match[2]) for match in (re.fullmatch(r"\s*QuilvarDLL_(\w+)@(\d+)\s*", line)
                                                         for line in lines) if match}
    assert exports, definition
    def sizes(prototypes):
        return {name: 4 * len(argtypes) for name, (_, argtypes) in prototypes.items()}
    required, optional = sizes(_native._PROTOTYPES), sizes(_native._OPTIONAL)
    assert set(required) <= set(exports), "required prototypes the library does not export"
    assert {name: {**optional, **required}.get(name) for name in exports} == exports


def test_the_library_is_found_beside_the_package_or_where_quilvar_library_says(work):
    package = work / "site" / "quilvar"
    shutil.copytree(os.path.dirname(quilvar.__file__), package)
    shutil.copy(quilvar.library_path(), package / "libquilvar.so.1")
    show = "import quilvar; print(quilvar.library_path(), quilvar.library_version())"
    environment = {key: value for key, value in os.environ.items() if key != "QUILVAR_LIBRARY"}
    environment["PYTHONPATH"] = str(work / "site")
    beside = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True, env=environment)
    assert beside.stdout.split() == [str(package / "libquilvar.so.1"), "2.00"], beside.stderr

    environment["QUILVAR_LIBRARY"] = quilvar.library_path()  # the variable comes first
    chosen = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True, env=environment)
    assert chosen.stdout.split() == [quilvar.library_path(), "2.00"], chosen.stderr

    environment["QUILVAR_LIBRARY"] = str(work / "nothing.so")  # and is the only one tried
    missing = subprocess.run([sys.executable, "-c", show], capture_output=True, text=True, env=environment)
    assert missing.returncode != 0 and "ImportError" in missing.stderr and "nothing.so" in missing.stderr


# ---- a 1 GiB entry in constant memory --------------------------------------------------

GIB = 1 << 30
CHUNK = b"quilvar!" + bytes((1 << 20) - 8)


def write_gib_archive(path):
    """A ZIP archive with one deflated entry of 1 GiB, written without holding it: after a
    full flush deflate starts afresh, so every copy of the chunk packs to the same bytes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(CHUNK) + packer.flush(zlib.Z_FULL_FLUSH)
    assert packer.compress(CHUNK) + packer.flush(zlib.Z_FULL_FLUSH) == packed
    tail = packer.flush(zlib.Z_FINISH)
    count = GIB // len(CHUNK)
    crc = 0
    for _ in range(count):
        crc = zlib.crc32(CHUNK, crc)
    size = len(packed) * count + len(tail)
    name = b"gib.bin"
    fields = struct.pack("<HHHHHIII", 20, 0, 8, 0, 0x5321, crc, size, GIB)
    with open(path, "wb") as out:
        out.write(b"PK\x03\x04" + fields + struct.pack("<HH", len(name), 0) + name)
        for _ in range(count):
            out.write(packed)
        out.write(tail)
        directory = out.tell()
        central = (b"PK\x01\x02" + struct.pack("<H", 20) + fields
                   + struct.pack("<HHHHHII", len(name), 0, 0, 0, 0, 0, 0) + name)
        out.write(central)
        out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), directory, 0))
    return crc


CHILD = """
import resource, sys, quilvar
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
calls = []
quilvar.open(sys.argv[1]).extract(sys.argv[2], progress=lambda name, percent: calls.append(percent) and None)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after, len(calls), calls[-1])
"""


def test_a_gib_entry_extracts_in_constant_memory(work):
    crc = write_gib_archive(work / "gib.zip")
    entry, = quilvar.open("gib.zip").entries()
    assert (entry.name, entry.size, entry.crc) == ("gib.bin", GIB, crc)
    assert (work / "gib.zip").stat().st_size < 8 << 20
    try:
        result = subprocess.run([sys.executable, "-c", CHILD, "gib.zip", "out"], capture_output=True, text=True,
                                check=True)
        before, after, calls, last = result.stdout.split()
        assert int(after) - int(before) < 32 * 1024, "peak memory grew by more than 32 MiB (ru_maxrss, KiB)"
        assert int(calls) > 10_000 and float(last) == 100.0
        output = work / "out" / "gib.bin"
        assert output.stat().st_size == GIB
        check = 0
        with open(output, "rb") as data:
            while block := data.read(1 << 22):
                check = zlib.crc32(block, check)
        assert check == crc
    finally:
        if (work / "out" / "gib.bin").exists():
            (work / "out" / "gib.bin").unlink()


def test_extraction_replaces_whatever_another_user_of_the_library_set(work):
    # The library's existing-targets option is process-wide: another part of the program may
    # have asked it never to replace; the package still replaces, as zipfile does.
    with quilvar.create("t.zip") as z:
        z.add_bytes("a.txt", b"new")
    for form in ("extract", "zipfile"):
        (work / "out").mkdir(exist_ok=True)
        (work / "out" / "a.txt").write_bytes(b"old")
        assert quilvar._core.lib.SetOption(2, 1) == 0
        if form == "extract":
            quilvar.open("t.zip").extract("out")
        else:
            with quilvar.ZipFile("t.zip") as archive:
                archive.extractall("out")
        assert (work / "out" / "a.txt").read_bytes() == b"new", form
    quilvar._core.lib.SetOption(2, 0)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_child_leaves_the_parents_session_alone(work):
    # The child's close of the session it inherited must not commit the parent's archive.
    with quilvar.create("t.zip") as z:
        z.add_bytes("first.txt", b"first")
    z = quilvar.create("t.zip", mode="a")
    z.add_bytes("parent-1.txt", b"p1")
    child = os.fork()
    if child == 0:
        try:
            z.close()
        except BaseException:
            pass
        os._exit(0)
    os.waitpid(child, 0)
    z.add_bytes("parent-2.txt", b"p2")
    z.close()
    assert zipfile_contents("t.zip") == {"first.txt": b"first", "parent-1.txt": b"p1", "parent-2.txt": b"p2"}
