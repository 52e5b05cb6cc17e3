// Every name a caller gives comes back: written by every writer in the form that keeps it,
// read, found, extracted under it, and listed the same by other tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_info_record.h"
#include "paths.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"
#include "zip.h"

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::test::kWindows;
using quilvar::test::TempDir;
namespace platform = quilvar::platform;

constexpr uint16_t kUtf8Flag = 1 << 11;

struct NameCase {
    const char *what;
    std::string name;    // caller-side, "\\" between folders
    std::string stored;  // the bytes the entry's header holds
    bool utf8;           // stored as UTF-8, with flag bit 11
    std::string upper;   // the name in capitals, for the lookups that ignore case
};

std::vector<NameCase> Cases() {
    std::vector<NameCase> cases = {{"ASCII", "dir\\plain.txt", "dir/plain.txt", false, "DIR\\PLAIN.TXT"}};
    if (kWindows) {  // ANSI 1252, OEM 437, as under wine
        cases.push_back({"Latin-1 that 437 holds",
                         "caf\xE9\\\xDC"
                         "ber.txt",
                         "caf\x82/\x9A"
                         "ber.txt",
                         false,
                         "CAF\xC9\\\xDC"
                         "BER.TXT"});
        cases.push_back({"a character 437 lacks", "\x80 2026.txt", "\xE2\x82\xAC 2026.txt", true, "\x80 2026.TXT"});
        cases.push_back({"a letter 437 only has unaccented", "s\xE3o.txt", "s\xC3\xA3o.txt", true, "S\xC3O.TXT"});
        cases.push_back(
            {"mixed", "a\\caf\xE9 \x80.txt", "a/caf\xC3\xA9 \xE2\x82\xAC.txt", true, "A\\CAF\xC9 \x80.TXT"});
    } else {
        cases.push_back({"Latin-1",
                         "caf\xC3\xA9\\\xC3\x9C"
                         "ber.txt",
                         "caf\xC3\xA9/\xC3\x9C"
                         "ber.txt",
                         true,
                         "CAF\xC3\x89\\\xC3\x9C"
                         "BER.TXT"});
        cases.push_back({"Cyrillic", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 2026.txt",
                         "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 2026.txt", true,
                         "\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2 2026.TXT"});
        cases.push_back({"CJK", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt", true,
                         "\xE6\x97\xA5\xE6\x9C\xAC.TXT"});
        cases.push_back({"an emoji", "\xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80.txt", true, "\xF0\x9F\x98\x80.TXT"});
        cases.push_back({"mixed", "a\\caf\xC3\xA9 \xE2\x82\xAC \xD0\xB4.txt", "a/caf\xC3\xA9 \xE2\x82\xAC \xD0\xB4.txt",
                         true, "A\\CAF\xC3\x89 \xE2\x82\xAC \xD0\x94.TXT"});
    }
    return cases;
}

// A file made through the library's own file functions, which take its text.
void MakeFile(const std::string &callerPath, const std::string &content) {
    const std::string path = platform::FromCallerText(callerPath);
    ASSERT_TRUE(platform::MakeDirectoryPath(path)) << path;
    platform::File file;
    ASSERT_TRUE(file.Open(path, platform::File::Mode::CreateAlways)) << path;
    ASSERT_TRUE(file.Write(content.data(), content.size()));
}

class EntryNamesTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override {
        ResetSettings();
        std::error_code ignored;
        fs::current_path(startedIn, ignored);
    }

    TempDir dir;
    fs::path startedIn = fs::current_path();
};

TEST_F(EntryNamesTest, EveryWriterStoresANameInTheFormThatKeepsIt) {
    const std::vector<NameCase> cases = Cases();
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tree = dir / ("tree" + std::to_string(round));
        const std::string base = tree + "\\";
        MakeFile(base + c.name, "content");
        fs::current_path(tree);
        const std::string one = dir / ("one" + std::to_string(round) + ".zip");
        const std::string session = dir / ("session" + std::to_string(round) + ".zip");
        const std::string walked = dir / ("walked" + std::to_string(round++) + ".zip");
        EXPECT_EQ(QuilvarDLL_AddFile(one.c_str(), c.name.c_str(), 1, 0), 1);
        EXPECT_EQ(QuilvarDLL_AddMemory(one.c_str(), c.name.c_str(), "memory", 6), 1);
        ASSERT_NE(QuilvarDLL_Archive_Create(session.c_str(), 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(c.name.c_str(), 1, 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem(c.name.c_str(), "memory", 6), 0);
        QuilvarDLL_Archive_Close(nullptr);
        fs::current_path(startedIn);
        EXPECT_EQ(QuilvarDLL_AddFiles(walked.c_str(), (base + "*.*").c_str(), 2, 1, 0), 1);
        // A file's entry carries its POSIX mode and so a Unix host, where the system has one.
        const uint32_t mode = platform::PosixMode(base + c.name);
        for (const std::string &archive : {one, session, walked}) {
            const std::vector<RawEntry> entries = RawEntries(archive);
            for (size_t i = 0; i < entries.size(); ++i) {
                const RawEntry &entry = entries[i];
                const bool fromFile = archive == walked || i == 0;  // the memory entry second
                EXPECT_EQ(entry.name, c.stored) << archive;
                EXPECT_EQ(entry.flag & kUtf8Flag, c.utf8 ? kUtf8Flag : 0) << archive;
                // Readers take the names of MS-DOS hosts for OEM text, whatever the flag says.
                EXPECT_EQ(entry.versionMadeBy >> 8, fromFile && mode != 0 ? 3 : c.utf8 ? 11 : 0) << archive << " " << i;
                EXPECT_EQ(entry.externalAttributes >> 16, fromFile ? mode : 0) << archive << " " << i;
            }
        }
    }
}

TEST_F(EntryNamesTest, NamesAreReadFoundAndExtractedAsTheCallerGaveThem) {
    const std::vector<NameCase> cases = Cases();
    const std::string archive = dir / "names.zip";
    for (const auto &c : cases) ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), c.name.c_str(), c.what, 4), 1);

    quilvar::test::Record record;
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    for (int32_t index = 0; index < static_cast<int32_t>(cases.size()); ++index) {
        const NameCase &c = cases[index];
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), index, &record), 1);
        EXPECT_EQ(record.Name(), c.name);
        // Letter case is ignored on characters, beyond A to Z.
        EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), quilvar::FilePart(c.upper).c_str()), index);
        EXPECT_EQ(QuilvarDLL_FindFile2(archive.c_str(), c.upper.c_str(), 1), index);
        std::string slashed = c.name;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        EXPECT_EQ(QuilvarDLL_Archive_Locate(slashed.c_str()), 0);
        ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);
        EXPECT_EQ(record.Name(), c.name);
        const std::string out = dir / ("out" + std::to_string(index));
        EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, out.c_str(), 1, 0), 1);
        EXPECT_EQ(platform::FileSize(platform::FromCallerText(out + "\\" + c.name)), 4);
    }
    QuilvarDLL_Archive_Close(nullptr);

    if (!quilvar::test::PeersAvailable()) return;
    std::vector<std::string> expected;
    for (const auto &c : cases) expected.push_back(c.stored);  // UTF-8 on this build
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> python;
    for (const auto &[name, content] : quilvar::test::PythonEntries(archive)) python.push_back(name);
    EXPECT_EQ(python, expected);
    std::vector<std::string> unzip = quilvar::test::UnzipListedNames(archive);
    std::sort(unzip.begin(), unzip.end());
    EXPECT_EQ(unzip, expected);
}

// An entry that needs zip64 records (here: its local header lies past 4 GiB, behind a
// sparse prefix that takes no disk) keeps the host its writer gave it; only the version
// rises to the 4.5 that zip64 needs. Readers that go by the host take the names of host 0
// for OEM text.
TEST_F(EntryNamesTest, AZip64EntryKeepsTheHostItWasWrittenWith) {
    // The same zip.c runs on both builds; only its stdio file functions differ.
    if (kWindows) GTEST_SKIP() << "minizip's own stdio file functions do not write past 4 GiB on this build";
    const std::string archive = dir.WriteFile("far.zip", "");
    fs::resize_file(archive, (uint64_t{1} << 32) + 100);
    const struct {
        std::string name;
        uLong versionMadeBy;
        uLong flag;
        uint16_t stored;
    } cases[] = {
        {"caf\xC3\xA9.txt", (11u << 8) | 63u, kUtf8Flag, 0x0B3F},  // NTFS 6.3, as the writers give it
        {"plain.txt", 0, 0, 45},                                   // MS-DOS, version 0: raised
        {"unix.txt", (3u << 8) | 20u, 0, 0x032D},                  // Unix 2.0: raised
    };
    zipFile zip = zipOpen64(quilvar::test::SystemPath(archive).c_str(), APPEND_STATUS_CREATEAFTER);
    ASSERT_NE(zip, nullptr);
    for (const auto &c : cases) {
        const zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip4_64(zip, c.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                          Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, c.versionMadeBy, c.flag, 1),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, "content", 7), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    // The central records, from the archive's tail (the prefix is never read).
    platform::File in;
    ASSERT_TRUE(in.Open(archive, platform::File::Mode::ReadExisting));
    std::string tail(4096, '\0');
    ASSERT_TRUE(in.Seek(in.Size() - static_cast<int64_t>(tail.size())));
    ASSERT_EQ(in.Read(tail.data(), tail.size()), static_cast<int64_t>(tail.size()));
    in.Close();
    const auto little = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(tail[at]) | static_cast<uint8_t>(tail[at + 1]) << 8);
    };
    size_t at = tail.find("PK\x01\x02");
    for (const auto &c : cases) {
        ASSERT_NE(at, std::string::npos) << c.name;
        EXPECT_EQ(tail.substr(at + 46, little(at + 28)), c.name);
        EXPECT_EQ(little(at + 4), c.stored) << c.name;
        at = tail.find("PK\x01\x02", at + 46);
    }
    // unzip lists such an entry's UTF-8 name as it is (with its zip64 field it does so
    // even for host 0).
    if (!quilvar::test::PeersAvailable()) return;
    std::vector<std::string> listed = quilvar::test::UnzipListedNames(archive);
    EXPECT_EQ(listed, (std::vector<std::string>{"caf\xC3\xA9.txt", "plain.txt", "unix.txt"}));
}

// A name that is not UTF-8 on POSIX is read as code page 1252 text: stored as its UTF-8,
// and found again by the bytes the caller gave.
TEST_F(EntryNamesTest, StrayBytesOnPosixAreCodePage1252Characters) {
    if (kWindows) GTEST_SKIP() << "Windows names are always text of the ANSI code page";
    const std::string archive = dir / "stray.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "caf\xE9.txt", "x", 1), 1);
    EXPECT_EQ(RawNames(archive), std::vector<std::string>{"caf\xC3\xA9.txt"});
    quilvar::test::Record record;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), "caf\xC3\xA9.txt");
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), "CAF\xC9.TXT"), 0);
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Locate("caf\xE9.txt"), 0);
    QuilvarDLL_Archive_Close(nullptr);
}

}  // namespace
