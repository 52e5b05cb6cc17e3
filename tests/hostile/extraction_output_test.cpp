// Extraction against hostile archives and hostile destinations: a failed entry never costs
// the file it was to replace, nothing is written through a link below the destination,
// and a target that is no regular file fails the entry at once.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content.h"
#include "dates.h"
#include "library_settings.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

const std::string kOld = "the old file, which must survive\n";
const std::string kNew = Noise(250000);  // three blocks

// Each failure kind, archives made with the library itself or byte by byte.
struct FailureKind {
    const char *label;
    std::function<std::string(const TempDir &)> archive;  // returns its path
    const char *password;                                 // at extraction
    bool fullDisk = false;
};

std::string Encrypted(const TempDir &dir, int32_t method) {
    const std::string path = dir / "secret.zip";
    QuilvarDLL_SetCompressionAlgorithm(method);
    QuilvarDLL_SetArchivePassword("right");
    EXPECT_EQ(QuilvarDLL_AddMemory(path.c_str(), "victim.bin", kNew.data(), static_cast<int32_t>(kNew.size())), 1);
    QuilvarDLL_SetArchivePassword(nullptr);
    QuilvarDLL_SetCompressionAlgorithm(8);
    return path;
}

std::string WrongCrc(const TempDir &dir) {
    std::string bytes = BuildZip({{TestEntry("victim.bin", kNew)}});
    const size_t central = bytes.find("PK\x01\x02");
    bytes[14] = static_cast<char>(bytes[14] ^ 1);
    bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 1);
    return dir.WriteFile("crc.zip", bytes);
}

std::string DamagedDeflate(const TempDir &dir) {
    std::string bytes = BuildZip({{TestEntry("victim.bin", Text(250000), true)}});
    const size_t middle = 30 + 10 + (bytes.find("PK\x01\x02") - 40) / 2;
    for (size_t at = middle; at < middle + 64; ++at) bytes[at] = '\xFF';
    return dir.WriteFile("damaged.zip", bytes);
}

std::string ShortData(const TempDir &dir) {
    std::string bytes = BuildZip({{TestEntry("victim.bin", kNew.substr(0, 1000))}});
    const size_t central = bytes.find("PK\x01\x02");
    bytes[22] = static_cast<char>(bytes[22] + 10);
    bytes[central + 24] = static_cast<char>(bytes[central + 24] + 10);
    return dir.WriteFile("short.zip", bytes);
}

// The three exports that write files, on the one entry of archive, into destination.
struct Outcomes {
    int32_t oneShot, open, batch;
};

Outcomes ExtractAllThreeWays(const std::string &archive, const std::string &destination, int32_t mode) {
    Outcomes outcomes{};
    outcomes.oneShot = QuilvarDLL_ExtractFile(archive.c_str(), 0, destination.c_str(), mode, 0);
    outcomes.open = QuilvarDLL_Archive_Read(archive.c_str()) != 0
                        ? QuilvarDLL_Archive_Extract(destination.c_str(), mode, 0)
                        : 12345;
    QuilvarDLL_Archive_Close(nullptr);
    outcomes.batch = QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", destination.c_str(), mode, 0);
    return outcomes;
}

class HostileOutputTest : public ::testing::Test {
protected:
    void TearDown() override { ResetLibrary(); }
    TempDir dir;
};

TEST_F(HostileOutputTest, EveryFailureKindLeavesTheOldFileByteForByte) {
    const FailureKind kinds[] = {
        {"wrong password, stored entry", [](const TempDir &d) { return Encrypted(d, 0); }, "wrong"},
        {"wrong password, deflated entry", [](const TempDir &d) { return Encrypted(d, 8); }, "wrong"},
        {"no password for an encrypted entry", [](const TempDir &d) { return Encrypted(d, 8); }, ""},
        {"CRC-32 mismatch", WrongCrc, ""},
        {"damaged deflate data", DamagedDeflate, ""},
        {"data shorter than its size", ShortData, ""},
        {"full disk",
         [](const TempDir &d) { return d.WriteFile("plain.zip", BuildZip({{TestEntry("victim.bin", kNew)}})); }, "",
         true},
    };
    for (const FailureKind &kind : kinds) {
        SCOPED_TRACE(kind.label);
        if (kind.fullDisk && kWindows) continue;  // no per-process file size limit to stand in for a full disk
        TempDir place;
        const std::string archive = kind.archive(place);
        QuilvarDLL_SetArchivePassword(kind.password);
        const std::string existing = place / "existing";
        place.WriteFile("existing/victim.bin", kOld);
        const std::string fresh = place / "fresh";
        Outcomes replacing{}, creating{};
        {
            FileSizeLimit limit(kind.fullDisk ? 150000 : 0);
            replacing = ExtractAllThreeWays(archive, existing, 0);
            creating = ExtractAllThreeWays(archive, fresh, 0);
        }
        for (const Outcomes &o : {replacing, creating}) {
            EXPECT_EQ(o.oneShot, 0);
            EXPECT_NE(o.open, 0);
            EXPECT_EQ(o.batch, 0);
        }
        EXPECT_TRUE(ReadFile(existing + "/victim.bin") == kOld);
        EXPECT_EQ(Listing(existing), std::vector<std::string>{"victim.bin"});
        EXPECT_EQ(Listing(fresh), std::vector<std::string>{});
    }
}

// The right password replaces the file, with the entry's date; a read-only file is refused
// before anything is written, as it was when the output was created in place.
TEST_F(HostileOutputTest, SuccessReplacesAndReadOnlyFilesAreStillRefused) {
    const std::string archive = Encrypted(dir, 8);
    QuilvarDLL_SetArchivePassword("right");
    const std::string existing = dir / "existing";
    dir.WriteFile("existing/victim.bin", kOld);
    const Outcomes replaced = ExtractAllThreeWays(archive, existing, 0);
    EXPECT_EQ(replaced.oneShot, 1);
    EXPECT_EQ(replaced.open, 0);
    EXPECT_EQ(replaced.batch, 1);
    EXPECT_TRUE(ReadFile(existing + "/victim.bin") == kNew);
    EXPECT_EQ(Listing(existing), std::vector<std::string>{"victim.bin"});

    if (SystemIgnoresReadOnly() && kWindows) GTEST_SKIP() << "this Windows lets the read-only bit be ignored";
    const std::string locked = dir.WriteFile("locked/victim.bin", kOld);
    ASSERT_TRUE(quilvar::platform::SetAttributes(locked, quilvar::platform::kAttributeReadOnly));
    const Outcomes refused = ExtractAllThreeWays(archive, dir / "locked", 0);
    EXPECT_EQ(refused.oneShot, 0);
    EXPECT_EQ(refused.open, UNZ_ERRNO);
    EXPECT_EQ(refused.batch, 0);
    EXPECT_TRUE(ReadFile(locked) == kOld);
    EXPECT_EQ(Listing(dir / "locked"), std::vector<std::string>{"victim.bin"});
}

// A replaced file keeps its hidden and system attributes (the entry's word gives the rest),
// through each of the three exports. POSIX has no such bits.
TEST_F(HostileOutputTest, AReplacedFileKeepsItsHiddenAndSystemAttributes) {
    if (!kWindows) GTEST_SKIP() << "POSIX files have no hidden or system attribute";
    namespace platform = quilvar::platform;
    const std::string archive = dir.WriteFile("plain.zip", BuildZip(TestArchive({TestEntry("victim.bin", kNew)})));
    const struct {
        uint32_t before, after;  // the entry's word is 0x20
    } cases[] = {
        {0x26, 0x26},  // hidden, system, archive (wine keeps the archive bit on every file)
        {0x22, 0x22},
        {0x24, 0x24},
        {0x20, 0x20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before);
        const std::string target = dir / "existing/victim.bin";
        for (int way = 0; way < 3; ++way) {
            platform::SetAttributes(target, platform::kAttributeNormal);
            dir.WriteFile("existing/victim.bin", kOld);
            ASSERT_TRUE(platform::SetAttributes(target, c.before));
            ASSERT_EQ(platform::GetAttributes(target), c.before) << "this system keeps no such attributes";
            int32_t result = -1;
            if (way == 0) result = QuilvarDLL_ExtractFile(archive.c_str(), 0, (dir / "existing").c_str(), 0, 0) - 1;
            if (way == 1)
                result = QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", (dir / "existing").c_str(), 0, 0) - 1;
            if (way == 2 && QuilvarDLL_Archive_Read(archive.c_str()) != 0) {
                result = QuilvarDLL_Archive_Extract((dir / "existing").c_str(), 0, 0);
                QuilvarDLL_Archive_Close(nullptr);
            }
            EXPECT_EQ(result, 0) << "way " << way;
            EXPECT_TRUE(ReadFile(target) == kNew) << "way " << way;
            EXPECT_EQ(platform::GetAttributes(target), c.after) << "way " << way;
        }
    }
}

// An entry named like the archive being read, extracted into the archive's own folder.
// POSIX renames over the open archive, which goes on being read through its open handle;
// Windows cannot replace a file that is open, so that one entry fails and the rest come out.
TEST_F(HostileOutputTest, AnEntryNamedLikeTheOpenArchive) {
    const std::string bytes = BuildZip(
        {{TestEntry("first.txt", "first"), TestEntry("self.zip", kNew, true), TestEntry("last.txt", "last")}});
    const struct {
        const char *label;
        std::function<int32_t(const std::string &archive, const std::string &folder)> run;
        int32_t allWritten, selfFailed;
    } forms[] = {
        {"ExtractFiles",
         [](const std::string &a, const std::string &f) {
             return QuilvarDLL_ExtractFiles(a.c_str(), "*.*", f.c_str(), 1, 0);
         },
         3, 2},
        // Each call opens the archive by its path again: the entry named like it goes last.
        {"ExtractFile, each index",
         [](const std::string &a, const std::string &f) {
             int32_t written = 0;
             for (int32_t i : {0, 2, 1}) written += QuilvarDLL_ExtractFile(a.c_str(), i, f.c_str(), 1, 0);
             return written;
         },
         3, 2},
        {"Archive_Extract, walking",
         [](const std::string &a, const std::string &f) {
             int32_t written = 0;
             if (QuilvarDLL_Archive_Read(a.c_str()) == 0) return -1;
             for (int step = QuilvarDLL_Archive_FindFirst(); step == 0; step = QuilvarDLL_Archive_FindNext())
                 written += QuilvarDLL_Archive_Extract(f.c_str(), 1, 0) == 0 ? 1 : 0;
             QuilvarDLL_Archive_Close(nullptr);
             return written;
         },
         3, 2},
    };
    for (const auto &form : forms) {
        SCOPED_TRACE(form.label);
        TempDir place;
        const std::string archive = place.WriteFile("self.zip", bytes);
        EXPECT_EQ(form.run(archive, place.Path().string()), kWindows ? form.selfFailed : form.allWritten);
        EXPECT_EQ(ReadFile(place / "first.txt"), "first");
        EXPECT_EQ(ReadFile(place / "last.txt"), "last");
        if (kWindows) {
            EXPECT_TRUE(ReadFile(archive) == bytes);
        } else {
            EXPECT_TRUE(ReadFile(archive) == kNew);
        }
        EXPECT_EQ(Listing(place.Path()), (std::vector<std::string>{"first.txt", "last.txt", "self.zip"}));
    }
}

// Links below the destination are never written or made folders through; the destination
// itself may be one.
TEST_F(HostileOutputTest, NothingIsWrittenThroughALinkBelowTheDestination) {
    const std::string outside = dir / "outside";
    dir.WriteFile("outside/victim", kOld);
    const std::string dest = dir / "dest";
    fs::create_directories(dest);
    if (!MakeLink(outside + (kWindows ? "\\victim" : "/victim"), dest + (kWindows ? "\\v" : "/v"), false) ||
        !MakeLink(outside, dest + (kWindows ? "\\a" : "/a"), true) ||
        !MakeLink(outside + (kWindows ? "\\missing" : "/missing"), dest + (kWindows ? "\\dangling" : "/dangling"),
                  false) ||
        quilvar::platform::KindOfPath(dest + "/a") != quilvar::platform::PathKind::Link)
        // wine's CreateSymbolicLinkA reports success and makes nothing.
        GTEST_SKIP() << "this system (wine) makes no symbolic links or reparse points for the test to plant";
    const std::vector<std::string> outsideBefore = Listing(outside);
    const std::vector<std::string> destBefore = Listing(dest, false);

    const struct {
        const char *entry;
        int32_t mode;
    } cases[] = {
        {"v", 1},         // a link to a file outside
        {"sub/v", 0},     // the same, reached through the file part
        {"a/x", 1},       // a link to a folder outside
        {"a/new/x", 1},   // ... where a folder would be made
        {"a/", 1},        // a directory entry through it
        {"dangling", 1},  // a link to nothing: the file would appear outside
        {"dangling/x", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " mode " + std::to_string(c.mode));
        const std::string archive = dir.WriteFile(
            "links.zip", BuildZip({{TestEntry(c.entry, std::string(c.entry).back() == '/' ? "" : kNew)}}));
        const Outcomes o = ExtractAllThreeWays(archive, dest, c.mode);
        EXPECT_EQ(o.oneShot, 0);
        EXPECT_EQ(o.open, UNZ_ERRNO);
        EXPECT_EQ(o.batch, 0);
        EXPECT_EQ(Listing(outside), outsideBefore);
        EXPECT_TRUE(ReadFile(outside + "/victim") == kOld);
        EXPECT_EQ(Listing(dest, false), destBefore);
        EXPECT_EQ(quilvar::platform::KindOfPath(dest + "/v"), quilvar::platform::PathKind::Link);
    }

    // The caller's own choice of a destination that is a link.
    const std::string real = dir / "real";
    fs::create_directories(real);
    const std::string chosen = dir / "chosen";
    ASSERT_TRUE(MakeLink(real, chosen, true));
    const std::string archive = dir.WriteFile("plain.zip", BuildZip({{TestEntry("in/x.txt", "x")}}));
    EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, chosen.c_str(), 1, 0), 1);
    EXPECT_EQ(ReadFile(real + "/in/x.txt"), "x");
}

// Paths past 260 characters, with no link on the way, are written: the destination's own
// path that long, and files deeper still (wine then gives no final path of them, and the
// check below the destination must tell their place another way, never fail them).
TEST_F(HostileOutputTest, LongPathsWithoutLinksAreWritten) {
    std::string dest = dir / "dest";
    for (char part = 'a'; part < 'd'; ++part) dest += std::string(kWindows ? "\\" : "/") + std::string(90, part);
    ASSERT_GT(dest.size(), 270u);
    ASSERT_TRUE(quilvar::platform::MakeDirectoryPath(dest + (kWindows ? "\\" : "/")));
    const std::string deep = std::string(100, 'x') + "/" + std::string(100, 'y') + "/deep.txt";
    const std::string archive = dir.WriteFile(
        "long.zip", BuildZip(TestArchive({TestEntry("top.txt", "top"), TestEntry(deep, "deep")})));
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, dest.c_str(), 1, 0), 1);
        EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, dest.c_str(), 1, 0), 1);  // over the file there
    }
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), UNZ_OK);
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), UNZ_OK);
    EXPECT_EQ(QuilvarDLL_Archive_Extract(dest.c_str(), 1, 0), UNZ_OK);
    QuilvarDLL_Archive_Close(nullptr);
    const std::string other = dest + (kWindows ? "\\" : "/") + "batch";
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", other.c_str(), 1, 0), 2);
    EXPECT_EQ(quilvar::platform::FileSize(dest + "/" + deep), 4);
    EXPECT_EQ(quilvar::platform::FileSize(other + "/" + deep), 4);
    EXPECT_EQ(quilvar::platform::FileSize(other + "/top.txt"), 3);
}

// A link below the destination to a folder whose path is past 260 characters: wine shows
// no reparse point for it and gives no final path of what is made through it, which must
// count as outside. Every export refuses every entry; nothing appears or changes there.
TEST_F(HostileOutputTest, ALinkToAFolderOfALongPathLeadsNothingOutside) {
    const char separator = kWindows ? '\\' : '/';
    std::string far = dir / "far";
    for (char part = 'a'; part < 'd'; ++part) far += separator + std::string(90, part);
    ASSERT_TRUE(quilvar::platform::MakeDirectoryPath(far + separator));
    ASSERT_TRUE(quilvar::platform::MakeDirectoryPath(dir / "dest" + separator));
    if (!MakeHostLink(far, dir / "dest" + separator + "l"))
        GTEST_SKIP() << "this system makes no link the test can plant";
    const std::string archive = dir.WriteFile(
        "far.zip", BuildZip(TestArchive({TestEntry("l/x", kNew), TestEntry("l/new/y", kNew)})));
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, (dir / "dest").c_str(), 1, 0), 0);
        // POSIX refuses the link at the open that does not follow it, and reports that error.
        if (kWindows) {
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_OUTSIDE_DESTINATION);
        }
    }
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", (dir / "dest").c_str(), 1, 0), 0);
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), UNZ_OK);
    EXPECT_EQ(QuilvarDLL_Archive_Extract((dir / "dest").c_str(), 1, 0), UNZ_ERRNO);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_EQ(quilvar::platform::FileSize(far + separator + "x"), -1);
    EXPECT_EQ(quilvar::platform::FileSize(far + separator + "new"), -1);
}

// A directory entry whose folder cannot be made, since a file of its name is there, fails
// and is not counted; the file stays, and the batch goes on.
TEST_F(HostileOutputTest, ADirectoryEntryBlockedByAFileFails) {
    const std::string dest = dir / "dest";
    for (const char *entry : {"docs/", "docs/sub/"}) {
        SCOPED_TRACE(entry);
        const std::string archive = dir.WriteFile("a.zip", BuildZip({{TestEntry(entry), TestEntry("x.txt", "x")}}));
        dir.WriteFile("dest/docs", "a file");
        const Outcomes o = ExtractAllThreeWays(archive, dest, 1);
        EXPECT_EQ(o.oneShot, 0);
        EXPECT_EQ(o.open, UNZ_ERRNO);
        EXPECT_EQ(o.batch, 1);  // x.txt alone
        EXPECT_EQ(ReadFile(dest + "/docs"), "a file");
        EXPECT_EQ(Listing(dest), (std::vector<std::string>{"docs", "x.txt"}));
    }
}

// A target that is a folder, a named pipe or a device fails the entry at once, and stays.
TEST_F(HostileOutputTest, TargetsThatAreNoRegularFileFailWithoutBlocking) {
    const std::string dest = dir / "dest";
    fs::create_directories(dest + "/folder");
    const bool pipes = MakeNamedPipe(dest + "/pipe");
    struct Case {
        const char *entry;
        bool needsPipe;
    };
    for (const Case &c : {Case{"folder", false}, Case{"pipe", true}}) {
        SCOPED_TRACE(c.entry);
        if (c.needsPipe && !pipes) continue;  // Windows has no named pipes in its file system
        const std::string archive = dir.WriteFile("a.zip", BuildZip({{TestEntry(c.entry, "content")}}));
        const Outcomes o = ExtractAllThreeWays(archive, dest, 1);
        EXPECT_EQ(o.oneShot, 0);
        EXPECT_EQ(o.open, UNZ_ERRNO);
        EXPECT_EQ(o.batch, 0);
    }
    EXPECT_EQ(quilvar::platform::KindOfPath(dest + "/folder"), quilvar::platform::PathKind::Directory);
    if (pipes) {
        EXPECT_EQ(quilvar::platform::KindOfPath(dest + "/pipe"), quilvar::platform::PathKind::Other);
    }
    EXPECT_EQ(Listing(dest).size(), pipes ? 2u : 1u);
}

}  // namespace
