/*
 * Tests the exports that count, describe and find the entries of a zip archive by its path. Before
 * each test the fixture writes three files into a directory of its own: an archive of five
 * entries, an archive without entries, and a text that is no archive. Tests that need special
 * names, extra fields or damage build further archives beside them. The expected indices are
 * positions in the central directory, so they depend on the order of the fixture's entries. A
 * failed description must return 0 and also clear the caller's record, while a failed count or
 * lookup gives -1.
 */
#include "entry_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_info_record.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip_builder.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

using quilvar::test::Record;

// Reads the first twenty 32-bit words of the FileInfo part as one block, so this check depends on
// the layout of that struct. The name is tested apart from them: a cleared record still has a
// filename pointer, to an empty string, and not null.
bool IsCleared(const Record &record) {
    const auto *fields = reinterpret_cast<const uint32_t *>(static_cast<const FileInfo *>(&record));
    for (int i = 0; i < 20; ++i)
        if (fields[i] != 0) return false;
    return record.filename != nullptr && record.filename[0] == '\0';
}

// Five entries of every kind the lookups care about.
class InspectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestArchive archive;
        // The order is part of the expectations: x.txt stands at 1 and 2 so that a lookup has two
        // candidates, folder/ at 3 is the one name with an empty file part, and top.bin at 4 is
        // the last index. An entry inserted in between shifts the numbers in nearly every test
        // below.
        archive.entries = {
            {"docs/readme.txt", "read me first", true},
            {"a/x.txt", "first x", false},
            {"b/x.txt", "second x", false},
            {"folder/", "", false},
            {"top.bin", std::string(3000, '\x7F'), true},
        };
        // Index 3 is folder/; 0x10 is the DOS directory attribute.
        archive.entries[3].externalAttributes = 0x10;
        path = dir.WriteFile("five.zip", BuildZip(archive));
        empty = dir.WriteFile("empty.zip", quilvar::test::EmptyZip());
        notZip = dir.WriteFile("not.zip", "this is not an archive, only some text that is long enough");
    }

    // GoogleTest makes a new fixture object for each test, so file names such as names.zip can be
    // used by two tests without meeting.
    TempDir dir;
    std::string path, empty, notZip;
};

// Zero and -1 are different answers: an archive without entries counts 0, while a text file, a
// missing file, an empty path, a directory and a null path all give -1.
TEST_F(InspectionTest, CountIsTheEntriesOrMinusOne) {
    const struct {
        std::string path;
        int32_t count;
    } cases[] = {
        {path, 5}, {empty, 0}, {notZip, -1}, {dir / "missing.zip", -1}, {"", -1}, {dir.Path().string(), -1},
    };
    for (const auto &c : cases) EXPECT_EQ(QuilvarDLL_GetFileCount(c.path.c_str()), c.count) << c.path;
    EXPECT_EQ(QuilvarDLL_GetFileCount(nullptr), -1);
}

TEST_F(InspectionTest, EveryIndexDescribesItsEntry) {
    // The archive stores forward slashes; the library reports backslashes, also at the end of a
    // folder's name.
    const char *names[] = {"docs\\readme.txt", "a\\x.txt", "b\\x.txt", "folder\\", "top.bin"};
    Record record;
    for (int32_t index = 0; index < 5; ++index) {
        ASSERT_EQ(QuilvarDLL_GetFileInfo(path.c_str(), index, &record), 1) << index;
        EXPECT_EQ(record.Name(), names[index]);
        // The reported length leaves out the terminating zero.
        EXPECT_EQ(record.size_filename, std::strlen(names[index]));
    }
    // The last one in full.
    EXPECT_EQ(record.version, 20u);
    // The record is reused by the loop above, so after its last round it still describes index 4,
    // top.bin, and the checks from here on are about that entry.
    EXPECT_EQ(record.version_needed, 20u);
    EXPECT_EQ(record.flag, 0u);
    EXPECT_EQ(record.compression_method, 8u);
    EXPECT_EQ(record.uncompressed_size, 3000u);
    // 3000 equal bytes deflate to almost nothing, so a bound is enough and the exact size may vary
    // with the compressor.
    EXPECT_LT(record.compressed_size, 100u);
    EXPECT_EQ(record.crc, 0xA3FEACD2u);
    EXPECT_EQ(record.external_fa, 0x20u);
    // The DOS date fills the upper 16 bits and the time the lower 16. For 2009-08-17 08:57:30 that
    // is 0x3B11 and 0x472F, together 0x3B11472F; DOS counts seconds in steps of two, so an even
    // second survives exactly.
    EXPECT_EQ(record.dosDate,
              (uint32_t{quilvar::test::DosDate(2009, 8, 17)} << 16) | quilvar::test::DosTime(8, 57, 30));
    EXPECT_EQ(record.tm_year, 2009u);
    // Months count from 0, so August is 7, while the year above is the full 2009 and not an offset
    // from 1900.
    EXPECT_EQ(record.tm_mon, 7u);
    EXPECT_EQ(record.tm_mday, 17u);
    EXPECT_EQ(record.tm_hour, 8u);
    EXPECT_EQ(record.tm_min, 57u);
    EXPECT_EQ(record.tm_sec, 30u);
}

// Index 5 is the first past the end. Each case fills the record from a good entry first, as a
// record that was never filled would look cleared even if the failing call left it alone.
TEST_F(InspectionTest, NoEntryGivesZeroAndAClearedRecord) {
    const struct {
        std::string path;
        int32_t index;
    } cases[] = {
        {path, 5}, {path, 1000}, {path, -1}, {path, INT32_MIN}, {empty, 0}, {notZip, 0}, {dir / "missing.zip", 0},
    };
    for (const auto &c : cases) {
        Record record;
        ASSERT_EQ(QuilvarDLL_GetFileInfo(path.c_str(), 0, &record), 1);  // something to clear
        EXPECT_EQ(QuilvarDLL_GetFileInfo(c.path.c_str(), c.index, &record), 0) << c.path << " " << c.index;
        EXPECT_TRUE(IsCleared(record)) << c.path << " " << c.index;
    }
    // A record that never held an entry must come out cleared as well, and a null record gives 0
    // even for an index that exists.
    Record fresh;
    EXPECT_EQ(QuilvarDLL_GetFileInfo(empty.c_str(), 0, &fresh), 0);
    EXPECT_TRUE(IsCleared(fresh));
    EXPECT_EQ(QuilvarDLL_GetFileInfo(path.c_str(), 0, nullptr), 0);
}

// One record takes names of 304, 1 and again 304 bytes. The short name must not keep a tail of the
// long one, and the long one must fit again after the short.
TEST_F(InspectionTest, RecordNameIsResizedFromLongToShort) {
    TestArchive archive;
    archive.entries = {{std::string(300, 'L') + ".txt", "x"}, {"s", "y"}};
    const std::string archivePath = dir.WriteFile("names.zip", BuildZip(archive));
    Record record;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), std::string(300, 'L') + ".txt");
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 1, &record), 1);
    EXPECT_EQ(record.Name(), "s");
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), std::string(300, 'L') + ".txt");
}

// The caller's pointer leads to an array on the stack, which the library must neither free nor
// write into. It has to give the record a name in other storage, hence the check that the pointer
// changed.
TEST_F(InspectionTest, AFilenameTheLibraryNeverGaveIsNotTouched) {
    char callersOwn[] = "the caller's own text";
    Record record;
    record.filename = callersOwn;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(path.c_str(), 1, &record), 1);
    EXPECT_EQ(record.Name(), "a\\x.txt");
    EXPECT_NE(record.filename, callersOwn);
    EXPECT_STREQ(callersOwn, "the caller's own text");
}

TEST_F(InspectionTest, NamesOfFiveHundredBytesOrMoreAreReadWhole) {
    for (size_t length : {499u, 500u, 501u, 4000u}) {
        // Four bytes go to the extension, so the whole name has exactly the wanted length: 496
        // letters and .txt make 500. Every round writes to the same path, so the answers must also
        // follow the file as it is rewritten.
        const std::string name = std::string(length - 4, 'n') + ".txt";
        const std::string archivePath = dir.WriteFile("long.zip", BuildZip({{{name, "content"}}}));
        Record record;
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 0, &record), 1) << length;
        EXPECT_EQ(record.Name(), name) << length;
        EXPECT_EQ(record.size_filename, length);
        EXPECT_EQ(QuilvarDLL_FindFile2(archivePath.c_str(), name.c_str(), 1), 0) << length;
    }
}

TEST_F(InspectionTest, StoredNamesAreDecodedAsTheirWriterMeantThem) {
    const std::string eAcute = quilvar::test::kEAcute;
    TestEntry oem{"caf\x82", "1"};          // code page 437
    TestEntry flagged{"caf\xC3\xA9", "2"};  // UTF-8, marked so
    flagged.flag = 1 << 11;
    TestEntry unixUtf8{"caf\xC3\xA9", "3"};  // UTF-8 from a Unix host, unmarked
    // The high byte of this field is the host system, 3 for Unix; the low byte 30 stands for
    // version 3.0 of the format.
    unixUtf8.versionMadeBy = (3 << 8) | 30;
    // The byte 0x82 is a UTF-8 continuation byte and cannot follow an f, so the name is not valid
    // UTF-8 and is read as code page 437, where 0x82 is é.
    TestEntry unixOther{"caf\x82", "4"};  // a Unix host, but not UTF-8
    unixOther.versionMadeBy = (3 << 8) | 30;
    TestEntry fatUtf8Bytes{"caf\xC3\xA9", "5"};  // the same bytes from a FAT host: 437
    const std::string archivePath = dir.WriteFile("names.zip",
                                                  BuildZip({{oem, flagged, unixUtf8, unixOther, fatUtf8Bytes}}));

    Record record;
    // Four different stored forms must all come out as the same name.
    for (int32_t index = 0; index < 4; ++index) {
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), index, &record), 1);
        EXPECT_EQ(record.Name(), "caf" + eAcute) << index;
    }
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 4, &record), 1);
    if (!quilvar::test::kWindows) {
        // In code page 437 the byte 0xC3 is ├ and 0xA9 is ⌐, which gives these six UTF-8 bytes.
        EXPECT_EQ(record.Name(), "caf\xE2\x94\x9C\xE2\x8C\x90");  // ├⌐
    }
}

// Info-ZIP's Unicode Path field names an entry only while its CRC-32 is the stored name's.
TEST_F(InspectionTest, UnicodePathFieldNamesTheEntryWhenItMatchesTheStoredName) {
    using quilvar::test::Crc32;
    using quilvar::test::UnicodePathField;
    const std::string eAcute = quilvar::test::kEAcute;
    const std::string upperE = quilvar::test::kWindows ? "\xC9" : "\xC3\x89";
    TestEntry named{"caf_.txt", "named"};
    named.centralExtra = UnicodePathField("caf\xC3\xA9.txt", Crc32("caf_.txt"));
    TestEntry stale{"renamed.txt", "stale"};  // renamed by a tool that kept the old field
    // The checksum is that of old.txt, but the entry is stored as renamed.txt, so the field is
    // ignored and the stored name stands.
    stale.centralExtra = UnicodePathField("old\xC3\xA9.txt", Crc32("old.txt"));
    TestEntry cut{"cut.txt", "cut"};
    // Eleven bytes are the id and size (4), the version (1), the checksum (4) and only two bytes
    // of the name. The checksum would match, but the field is shorter than its own size says, so
    // the stored name is used.
    cut.centralExtra = UnicodePathField("cut\xC3\xA9.txt", Crc32("cut.txt")).substr(0, 11);
    const std::string archivePath = dir.WriteFile("unicode.zip", BuildZip({{named, stale, cut}}));

    const std::vector<std::string> names = {"caf" + eAcute + ".txt", "renamed.txt", "cut.txt"};
    Record record;
    for (int32_t index = 0; index < 3; ++index) {
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), index, &record), 1);
        EXPECT_EQ(record.Name(), names[index]);
    }
    EXPECT_EQ(QuilvarDLL_FindFile(archivePath.c_str(), ("CAF" + upperE + ".TXT").c_str()), 0);
    // Once a valid field names the entry, its stored name no longer finds it.
    EXPECT_EQ(QuilvarDLL_FindFile(archivePath.c_str(), "caf_.txt"), -1);
    EXPECT_EQ(QuilvarDLL_FindFile2(archivePath.c_str(), "old.txt", 1), -1);
    ASSERT_NE(QuilvarDLL_Archive_Read(archivePath.c_str()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Locate("cut.txt"), 0);
    // Locating makes the entry current, and the description below is of the entry located last.
    // These calls report success as 0, unlike QuilvarDLL_GetFileInfo, which returns 1.
    EXPECT_EQ(QuilvarDLL_Archive_Locate(names[0].c_str()), 0);
    ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);
    EXPECT_EQ(record.Name(), names[0]);
    QuilvarDLL_Archive_Close(nullptr);
    // The pattern matcher sees the same name.
    const std::string out = dir / "out";
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archivePath.c_str(), ("*" + eAcute + ".txt").c_str(), out.c_str(), 0, 0), 1);
    EXPECT_EQ(quilvar::test::ReadFile(out + "/caf" + eAcute + ".txt"), "named");
}

// Another writer's archive: four Unicode Path fields, of which only the last holds (an empty
// name, version 2, a CRC-32 of another name), on an entry whose stored name is the bytes 0
// to 15. The good field names it wherever it stands.
TEST_F(InspectionTest, FirstValidOfSeveralUnicodePathFieldsNamesTheEntry) {
    using quilvar::test::Crc32;
    using quilvar::test::UnicodePathField;
    std::string stored;
    // The name begins with a zero byte, so anything that treats it as a C string sees an empty
    // name; the checksum has to cover all 16 bytes.
    for (char c = 0; c < 16; ++c) stored += c;
    const std::string utf8 = "caf\xC3\xA9.txt";
    std::string version2 = UnicodePathField("v2.txt", Crc32(stored));
    // Offset 4 is the version byte, behind the two-byte id and the two-byte size.
    version2[4] = '\x02';
    TestEntry entry{stored, "four fields"};
    // The first two fields carry the right checksum, so each of the three bad ones fails for a
    // single reason of its own.
    entry.centralExtra = UnicodePathField("", Crc32(stored)) + version2 + UnicodePathField("other.txt", Crc32("x")) +
                         UnicodePathField(utf8, Crc32(stored));
    const std::string archivePath = dir.WriteFile("four.zip", BuildZip({{entry}}));
    const std::string name = "caf" + quilvar::test::kEAcute + ".txt";

    Record record;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archivePath.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), name);
    EXPECT_EQ(QuilvarDLL_FindFile(archivePath.c_str(), name.c_str()), 0);
    const std::string out = dir / "out";
    ASSERT_EQ(QuilvarDLL_ExtractFile(archivePath.c_str(), 0, out.c_str(), 0, 0), 1);
    EXPECT_EQ(quilvar::test::ReadFile(out + "/" + name), "four fields");
}

TEST_F(InspectionTest, LookupByFilePartOrWholeName) {
    const struct {
        const char *name;
        int32_t mode;
        int32_t index;
    } cases[] = {
        {"README.TXT", 0, 0},
        {"c:\\temp\\readme.txt", 0, 0},
        {"x/readme.txt", 0, 0},
        {"docs\\readme.txt", 1, 0},
        {"DOCS\\README.TXT", 7, 0},
        {"docs/readme.txt", 1, -1},  // whole names use the caller's separator
        {"readme.txt", 1, -1},
        {"x.txt", 0, 1},  // the first of two in central-directory order
        {"B\\X.TXT", 1, 2},
        {"", 0, 3},  // a folder entry has an empty file part
        {"any\\dir\\", 0, 3},
        {"folder\\", 1, 3},
        {"top", 0, -1},  // no wildcards, no partial names
        {"*.bin", 0, -1},
        {"nothing.txt", 0, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QuilvarDLL_FindFile2(path.c_str(), c.name, c.mode), c.index) << c.name << " mode " << c.mode;
        if (c.mode == 0) {
            EXPECT_EQ(QuilvarDLL_FindFile(path.c_str(), c.name), c.index) << c.name;
        }
    }
    // A null name acts like an empty one: it finds the folder entry at 3.
    EXPECT_EQ(QuilvarDLL_FindFile(path.c_str(), nullptr), 3);
    for (const std::string &other : {empty, notZip, dir / "missing.zip"}) {
        EXPECT_EQ(QuilvarDLL_FindFile(other.c_str(), "x.txt"), -1) << other;
        EXPECT_EQ(QuilvarDLL_FindFile2(other.c_str(), "", 1), -1) << other;
    }
}

// The stored byte 0x82 is a small é in code page 437 and the query holds the capital, so folding
// only ASCII letters would miss the entry.
TEST_F(InspectionTest, LookupIgnoresTheCaseOfEveryLetter) {
    const std::string upper = quilvar::test::kWindows ? "\xC9" : "\xC3\x89";  // É
    const std::string archivePath = dir.WriteFile("accent.zip", BuildZip({{{"dir/caf\x82.txt", "x"}}}));
    EXPECT_EQ(QuilvarDLL_FindFile(archivePath.c_str(), ("CAF" + upper + ".TXT").c_str()), 0);
    EXPECT_EQ(QuilvarDLL_FindFile2(archivePath.c_str(), ("DIR\\CAF" + upper + ".TXT").c_str(), 1), 0);
}

// On POSIX systems a backslash is an ordinary file name character, so this path opens only if the
// library converts the separators itself.
TEST_F(InspectionTest, BackslashesInTheArchivePathWork) {
    std::string withBackslashes = path;
    for (char &c : withBackslashes)
        if (c == '/') c = '\\';
    EXPECT_EQ(QuilvarDLL_GetFileCount(withBackslashes.c_str()), 5);
}

TEST_F(InspectionTest, ArchivesCutBeforeTheirEndRecordAreNotArchives) {
    const std::string bytes = quilvar::test::ReadFile(path);
    // An end record without a comment is 22 bytes long, so exactly that record is removed. All
    // central records are still there, but nothing leads to them.
    const std::string cut = dir.WriteFile("cut.zip", bytes.substr(0, bytes.size() - 22));
    EXPECT_EQ(QuilvarDLL_GetFileCount(cut.c_str()), -1);
    Record record;
    EXPECT_EQ(QuilvarDLL_GetFileInfo(cut.c_str(), 0, &record), 0);
    EXPECT_TRUE(IsCleared(record));
    EXPECT_EQ(QuilvarDLL_FindFile(cut.c_str(), "x.txt"), -1);
}

TEST_F(InspectionTest, ADamagedCentralHeaderEndsTheWalk) {
    std::string bytes = quilvar::test::ReadFile(path);
    // Break the signature of the third central header.
    size_t at = 0;
    // Each search after the first starts one byte past the previous hit, so three rounds end at
    // the third central record, index 2.
    for (int i = 0; i < 3; ++i) at = bytes.find("PK\x01\x02", at + (i ? 1 : 0));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = 'X';
    const std::string damaged = dir.WriteFile("damaged.zip", bytes);
    Record record;
    // Entries before the damage stay reachable: index 1 is described and x.txt is found there.
    // Index 2 and everything behind it are gone, including top.bin at 4.
    EXPECT_EQ(QuilvarDLL_GetFileInfo(damaged.c_str(), 1, &record), 1);
    EXPECT_EQ(QuilvarDLL_GetFileInfo(damaged.c_str(), 2, &record), 0);
    EXPECT_TRUE(IsCleared(record));
    EXPECT_EQ(QuilvarDLL_FindFile(damaged.c_str(), "top.bin"), -1);
    EXPECT_EQ(QuilvarDLL_FindFile(damaged.c_str(), "x.txt"), 1);
}

TEST_F(InspectionTest, InspectionRunsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and has its own record, so the test needs no lock. The
    // vector has its full size before the first thread starts and is read only after all are
    // joined.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Record record;
            for (int i = 0; i < 50; ++i) {
                // The threads start at different indices, and 50 rounds take each of them through
                // every entry ten times. The size is held against a fixed value for index 4 only.
                const int32_t index = (t + i) % 5;
                if (QuilvarDLL_GetFileInfo(path.c_str(), index, &record) != 1 ||
                    record.uncompressed_size != (index == 4 ? 3000u : record.uncompressed_size) ||
                    QuilvarDLL_FindFile(path.c_str(), "top.bin") != 4)
                    ++wrong[t];
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
