// Writes the seed corpora: archives built byte by byte by the tests' builder and archives
// written by the library itself (stored and deflated, with and without a password), and
// zlib streams made by PackMemory.
// Usage: quilvar_fuzz_seeds OUTPUT_DIR   (makes OUTPUT_DIR/archives and OUTPUT_DIR/streams)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilvar.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using quilvar::test::BuildZip;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

namespace {

constexpr const char *kPassword = "secret";  // the fuzz targets set the same one

// Returns false when the file cannot be opened or written. The parent folder must exist already.
bool Save(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

// A file that cannot be opened reads as an empty string, so a failure has to show in the results
// of the calls that made the file.
std::string Load(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 45 bytes, which gives the sizes below: 20 repeats make 900 bytes, 400 make 18000.
const std::string kText = "The quick brown fox jumps over the lazy dog.\n";

std::string Repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Returns descriptions paired with file names; the bytes come into being when main hands each one
// to BuildZip.
std::vector<std::pair<std::string, TestArchive>> BuiltArchives() {
    TestEntry deflated("deflated.txt", Repeated(kText, 20), true);
    TestEntry utf8Name("caf\xC3\xA9.txt", "utf-8 name", false);
    // Bit 11 of the ZIP flags marks the name as UTF-8.
    utf8Name.flag = 0x800;
    // 0x82 is an e with acute accent in code page 437. The UTF-8 flag stays unset and the host is
    // set to 0, MS-DOS.
    TestEntry oemName("\x82t\x82.txt", "oem name");
    oemName.versionMadeBy = 0;
    TestEntry unixHost("unix/host.txt", "made on unix");
    // The high byte 3 is the Unix host and the low byte 0x14 is 20, format version 2.0. With that
    // host the upper half of the attributes holds the file mode: 0x81A4 is octal 100644, a regular
    // file with rw-r--r--.
    unixHost.versionMadeBy = 0x0314;
    unixHost.externalAttributes = 0x81A40000;
    TestEntry readOnly("readonly.txt", "read only");
    // DOS attributes: read-only (0x01) plus archive (0x20).
    readOnly.externalAttributes = 0x21;
    TestEntry commented("commented.txt", "x");
    commented.comment = "entry comment";
    TestEntry badDate("baddate.txt", "date");
    // All bits set decode to month 15 and to hour 31, minute 63, which no calendar or clock has.
    badDate.dosDate = 0xFFFF;
    badDate.dosTime = 0xFFFF;
    TestEntry encryptedFlag("flagged.txt", "not really encrypted");
    // Bit 0 claims encryption while the data stays plain.
    encryptedFlag.flag = 1;
    // Unicode Path fields: one that names the entry, one left stale by a rename, one cut.
    using quilvar::test::Crc32;
    using quilvar::test::UnicodePathField;
    TestEntry unicodePath("caf_.txt", "unicode path");
    // A reader has to step over the UT field to reach the path field behind it. The length 9 is
    // explicit because the literal contains zero bytes: two of id, two of size and the five of
    // data that size announces. The checksum is that of the name in the record, so the path field
    // applies.
    unicodePath.centralExtra = std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9) +
                               UnicodePathField("caf\xC3\xA9.txt", Crc32("caf_.txt"));
    TestEntry stalePath("renamed.txt", "stale");
    // The checksum belongs to old.txt and not to renamed.txt, which is how a reader tells that the
    // field is out of date.
    stalePath.centralExtra = UnicodePathField("old.txt", Crc32("old.txt"));
    TestEntry cutPath("cut.txt", "cut");
    // In the standard layout, 12 bytes hold the id and size (4), the version (1), the checksum (4)
    // and just three bytes of the name, while the size still announces all of it.
    cutPath.centralExtra = UnicodePathField("cut\xC3\xA9.txt", Crc32("cut.txt")).substr(0, 12);
    // Entries whose stored data overlaps another's: central records sharing one local
    // header, a local header inside another entry's data, many records over one stream.
    const auto SharedLocal = [](const std::string &name, const std::string &content, int64_t at, bool deflate = false) {
        TestEntry entry(name, content, deflate);
        // Points the central record at a local header already in the archive. Callers pass the
        // same content and mode as the entry found there.
        entry.localHeaderAt = at;
        return entry;
    };
    // The data is an x, a complete local record for i.txt, then a y. That inner header lies after
    // outer's 30-byte header, 9-byte name and the x, at offset 40, the value given for i.txt in
    // built-nested-local.zip.
    const TestEntry outer("outer.txt", "x" + quilvar::test::LocalRecord(TestEntry("i.txt", "inner")) + "y");
    TestArchive bomb({TestEntry("k000.txt", Repeated(kText, 400), true)});
    // Together with k000.txt this makes 64 entries of 18000 bytes each, 1152000 bytes unpacked,
    // all from one small stream at offset 0.
    for (int i = 1; i < 64; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%03d.txt", i);
        bomb.entries.push_back(SharedLocal(name, Repeated(kText, 400), 0, true));
    }
    // In built-unsafe.zip the last name is given with its length, as a plain literal would stop at
    // the zero byte after nul.
    return {
        {"built-empty.zip", TestArchive()},
        {"built-comment.zip", TestArchive({TestEntry("a.txt", "a")}, "archive comment")},
        {"built-stored.zip", TestArchive({TestEntry("a.txt", kText)})},
        {"built-deflated.zip", TestArchive({deflated})},
        {"built-tree.zip", TestArchive({TestEntry("dir/"), TestEntry("dir/sub/"), TestEntry("dir/sub/b.txt", "b"),
                                        TestEntry("dir\\back.txt", "back"), TestEntry("empty.txt")})},
        {"built-names.zip", TestArchive({utf8Name, oemName, unixHost, readOnly, commented, badDate})},
        {"built-unsafe.zip", TestArchive({TestEntry("../up.txt", "up"), TestEntry("/abs.txt", "abs"),
                                          TestEntry("C:\\drive.txt", "drive"), TestEntry("a/..\\..\\b.txt", "b"),
                                          TestEntry("CON.txt", "device"), TestEntry("... /x.txt", "dots"),
                                          TestEntry("", "no name"), TestEntry(std::string("nul\0/../x", 10), "nul")})},
        {"built-flagged.zip", TestArchive({encryptedFlag})},
        {"built-unicode-path.zip", TestArchive({unicodePath, stalePath, cutPath})},
        {"built-shared-local.zip",
         TestArchive({TestEntry("a.txt", kText), SharedLocal("b.txt", kText, 0), SharedLocal("c.txt", kText, 0)})},
        {"built-nested-local.zip", TestArchive({outer, SharedLocal("i.txt", "inner", 30 + 9 + 1)})},
        {"built-bomb.zip", bomb},
    };
}

// Archives whose declared entry count disagrees with their central directory: counts
// short of the records, wrapped to 0, beyond the records, beyond what the directory can
// hold (16-bit and zip64), and a zip64 end record that agrees.
std::vector<std::pair<std::string, TestArchive>> CountArchives() {
    const std::vector<TestEntry> three = {TestEntry("one.txt", "one"), TestEntry("sub/two.txt", kText, true),
                                          TestEntry("three.txt", "3")};
    const auto declaring = [](std::vector<TestEntry> entries, uint64_t declared, bool zip64) {
        TestArchive archive(std::move(entries));
        // Replaces the count in the end record only; the entries themselves are written as given.
        archive.declaredEntries = declared;
        archive.zip64End = zip64;
        return archive;
    };
    // The 40-character names matter: two central records of 46 + 40 bytes take 172, room for three
    // minimal records of 46, so a count of 3 looks possible by size although only two exist. By
    // contrast, the single record for one.txt takes 53 bytes and cannot hold 0xFFFF entries.
    return {
        {"built-zip64-end.zip", declaring({three[0], three[1]}, 2, true)},
        {"built-count-short.zip", declaring(three, 1, false)},
        {"built-count-wrapped.zip", declaring(three, 0, false)},
        {"built-count-beyond-records.zip",
         declaring({TestEntry(std::string(40, 'a'), "a"), TestEntry(std::string(40, 'b'), "b")}, 3, false)},
        {"built-count-beyond-directory.zip", declaring({three[0]}, 0xFFFF, false)},
        {"built-count-zip64-beyond-directory.zip", declaring({three[0], three[1]}, 0x7FFFFFFF, true)},
        {"built-empty-declaring-one.zip", declaring({}, 1, false)},
    };
}

// Archives written through the exports, as callers write them.
bool WrittenArchives(const fs::path &dir, const fs::path &work) {
    const std::string content = Repeated(kText, 50);
    const fs::path file = work / "file.txt";
    if (!Save(file, content)) return false;
    bool ok = true;
    // Two methods, each with and without a password, and three archives per round: 12 files in
    // all.
    for (const int method : {0, 8}) {
        for (const bool password : {false, true}) {
            // Both settings are global to the library and apply to the calls that follow, so they
            // are set before anything is written in a round.
            QuilvarDLL_SetCompressionAlgorithm(method);
            QuilvarDLL_SetArchivePassword(password ? kPassword : nullptr);
            const std::string stem = std::string("written-") + (method == 0 ? "stored" : "deflated") +
                                     (password ? "-password" : "");
            const fs::path memory = work / (stem + "-memory.zip");
            // &= does not short-circuit, so later calls still run after a failure. AddMemory and
            // AddFile succeed with 1, Archive_CompressMem with 0.
            ok &= QuilvarDLL_AddMemory(memory.string().c_str(), "memory.txt", content.data(),
                                       static_cast<int32_t>(content.size())) == 1;
            ok &= QuilvarDLL_AddMemory(memory.string().c_str(), "dir\\second.txt", "2", 1) == 1;
            // The UTF-8 bytes include a euro sign, which code page 437 lacks, next to accented
            // letters it has.
            ok &= QuilvarDLL_AddMemory(memory.string().c_str(), "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC.txt", "3", 1) == 1;
            const fs::path added = work / (stem + "-file.zip");
            ok &= QuilvarDLL_AddFile(added.string().c_str(), file.string().c_str(), 0, 0) == 1;

            const fs::path open = work / (stem + "-open.zip");
            // From here to Archive_Close the calls name no archive: they work on the one opened
            // here.
            ok &= QuilvarDLL_Archive_Create(open.string().c_str(), 0) != 0;
            ok &= QuilvarDLL_Archive_CompressMem("one.txt", kText.data(), static_cast<int32_t>(kText.size())) == 0;
            ok &= QuilvarDLL_Archive_CompressMem("empty.txt", "", 0) == 0;
            QuilvarDLL_Archive_Close("written by the seed generator");
            // The close above has to come first, so that Load copies a finished archive.
            for (const fs::path &made : {memory, added, open}) ok &= Save(dir / made.filename(), Load(made));
        }
    }
    // Puts the settings back to no password and deflate, so that nothing of the last round carries
    // over to later calls.
    QuilvarDLL_SetArchivePassword(nullptr);
    QuilvarDLL_SetCompressionAlgorithm(8);
    return ok;
}

bool Streams(const fs::path &dir) {
    // The bytes input needs its explicit length because it begins with a zero byte.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"empty", ""}, {"short", "a"}, {"text", Repeated(kText, 30)}, {"bytes", std::string("\0\1\2\3\xFF\xFE", 6)}};
    bool ok = true;
    for (const auto &[name, input] : inputs) {
        // Room for the worst case: 11 bytes for the empty input, 1350 + 0 + 0 + 11 = 1361 for the
        // text. PackMemory takes this capacity in length and replaces it with the size used.
        std::string packed(input.size() + input.size() / 4096 + input.size() / 16384 + 11, '\0');
        auto length = static_cast<uint32_t>(packed.size());
        ok &= QuilvarDLL_PackMemory(input.data(), static_cast<uint32_t>(input.size()), packed.data(), &length) == 0;
        // Cuts off the unused room, which would otherwise be saved as zero bytes after the stream.
        packed.resize(length);
        ok &= Save(dir / (name + ".z"), packed);
    }
    return ok;
}

}  // namespace

// Exits with 2 for wrong usage, 1 when a seed could not be made and 0 otherwise.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path archives = out / "archives";
    const fs::path streams = out / "streams";
    const fs::path work = out / "work";
    // Deletes everything in OUTPUT_DIR, so seeds no longer made here do not linger. Name a folder
    // that holds nothing else.
    fs::remove_all(out);
    fs::create_directories(archives);
    fs::create_directories(streams);
    fs::create_directories(work);

    bool ok = true;
    for (const auto &[name, archive] : BuiltArchives()) ok &= Save(archives / name, BuildZip(archive));
    for (const auto &[name, archive] : CountArchives()) ok &= Save(archives / name, BuildZip(archive));
    ok &= WrittenArchives(archives, work);
    ok &= Streams(streams);
    // Runs after a failure too, so the scratch files do not stay beside the corpora.
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "%s: making the seeds failed\n", argv[0]);
        return 1;
    }
    return 0;
}
