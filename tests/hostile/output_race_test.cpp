// Extraction against a destination that another process changes while it runs: a folder
// swapped with a link to elsewhere, over and over, leads nothing outside the destination;
// an existing target keeps what it had; a killed extraction leaves no temporary file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "callback_recorder.h"
#include "content.h"
#include "library_settings.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

// The three exports that write files, over every entry of an archive.
struct Extractor {
    const char *label;
    std::function<int32_t(const std::string &archive, const std::string &dest, int32_t entries)> run;
};

const Extractor kExtractors[] = {
    {"ExtractFiles", [](const std::string &a, const std::string &d,
                        int32_t) { return QuilvarDLL_ExtractFiles(a.c_str(), "*.*", d.c_str(), 1, 0); }},
    {"ExtractFile, each index",
     [](const std::string &a, const std::string &d, int32_t entries) {
         int32_t written = 0;
         for (int32_t i = 0; i < entries; ++i) written += QuilvarDLL_ExtractFile(a.c_str(), i, d.c_str(), 1, 0);
         return written;
     }},
    {"Archive_Extract, walking",
     [](const std::string &a, const std::string &d, int32_t) {
         int32_t written = 0;
         if (QuilvarDLL_Archive_Read(a.c_str()) == 0) return -1;
         for (int step = QuilvarDLL_Archive_FindFirst(); step == 0; step = QuilvarDLL_Archive_FindNext())
             written += QuilvarDLL_Archive_Extract(d.c_str(), 1, 0) == 0 ? 1 : 0;
         QuilvarDLL_Archive_Close(nullptr);
         return written;
     }},
};

class OutputRaceTest : public ::testing::Test {
protected:
    void TearDown() override { ResetLibrary(); }
    TempDir dir;
};

#if !defined(_WIN32)

// Another process that exchanges two names in a loop (renameat2 RENAME_EXCHANGE) until it
// goes, counting the exchanges in memory both processes see.
class Swapper {
public:
    Swapper(const std::string &first, const std::string &second) {
        shared_ = static_cast<std::atomic<long> *>(
            ::mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (shared_ == MAP_FAILED) {
            shared_ = nullptr;
            return;
        }
        new (&shared_[0]) std::atomic<long>(0);  // exchanges
        new (&shared_[1]) std::atomic<long>(0);  // 1: stop
        pid_ = ::fork();
        if (pid_ == 0) {
            while (shared_[1].load() == 0)
                if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) ++shared_[0];
            ::_exit(0);
        }
    }
    ~Swapper() {
        if (shared_ == nullptr) return;
        shared_[1] = 1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        ::munmap(shared_, 2 * sizeof(std::atomic<long>));
    }
    bool Running() const { return shared_ != nullptr && pid_ > 0; }
    long Exchanges() const { return shared_[0].load(); }

private:
    std::atomic<long> *shared_ = nullptr;
    pid_t pid_ = -1;
};

TEST_F(OutputRaceTest, AFolderSwappedWithALinkLeadsNothingOutsideTheDestination) {
    constexpr int32_t kEntries = 2000;
    std::vector<TestEntry> entries;
    for (int32_t i = 0; i < kEntries; ++i)
        entries.emplace_back("sub/f" + std::to_string(i) + ".txt", "entry " + std::to_string(i));
    const std::string archive = dir.WriteFile("many.zip", BuildZip({entries}));
    const std::string outside = dir / "outside";
    fs::create_directories(outside);

    for (const Extractor &extractor : kExtractors) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << extractor.label << ", round " << round);
            const std::string dest = dir / ("dest-" + std::to_string(round));
            fs::remove_all(dest);
            fs::create_directories(dest + "/sub");
            ASSERT_EQ(::symlink(outside.c_str(), (dest + "/decoy").c_str()), 0);
            int32_t written = 0;
            long exchanges = 0;
            {
                Swapper swapper(dest + "/sub", dest + "/decoy");
                ASSERT_TRUE(swapper.Running());
                const long before = swapper.Exchanges();
                written = extractor.run(archive, dest, kEntries);
                exchanges = swapper.Exchanges() - before;
            }
            EXPECT_GT(exchanges, 0) << "the link and the folder were never exchanged during the extraction";
            EXPECT_EQ(Listing(outside), std::vector<std::string>{});
            // What was written is whole and lies in the real folder, under either name.
            int32_t found = 0;
            for (const char *name : {"sub", "decoy"}) {
                const fs::path folder = fs::path(dest) / name;
                if (fs::is_symlink(folder)) continue;
                for (const fs::directory_entry &item : fs::directory_iterator(folder)) {
                    const std::string file = item.path().filename().string();  // "f<number>.txt"
                    EXPECT_EQ(ReadFile(item.path().string()), "entry " + file.substr(1, file.size() - 5)) << file;
                    ++found;
                }
            }
            EXPECT_LE(written, found);
            EXPECT_GT(written, 0);
        }
    }
}

// One extraction over an existing target: what it had beside its content stays, but the
// bits that would run it as someone else.
TEST_F(OutputRaceTest, AnExistingTargetKeepsItsOwnerModeAccessListAndAttributes) {
    const std::string archive = dir.WriteFile("a.zip", BuildZip({{TestEntry("t.bin", Noise(250000), true)}}));
    const std::string dest = dir / "dest";
    const std::string target = dir.WriteFile("dest/t.bin", "the old content");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), 06640), 0);
    const bool attributes = ::setxattr(target.c_str(), "user.quilvar", "kept", 4, 0) == 0;
    // An access list giving user 4321 read access: version 2, then (tag, permissions, id)
    // for the owner, the named user, the group, the mask and others.
    const uint32_t acl[] = {2,          0x00060001, 0xFFFFFFFF, 0x00040002, 4321,      0x00040004,
                            0xFFFFFFFF, 0x00040010, 0xFFFFFFFF, 0x00000020, 0xFFFFFFFF};
    const bool accessLists = ::setxattr(target.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, dest.c_str(), 0, 0), 1);
    EXPECT_TRUE(ReadFile(target) == Noise(250000));
    struct stat after;
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took its place
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0777);
    if (attributes) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(target.c_str(), "user.quilvar", value, sizeof value), 4);
        EXPECT_EQ(std::string(value), "kept");
    }
    if (accessLists) {
        std::vector<char> kept(256);
        const ssize_t length = ::getxattr(target.c_str(), "system.posix_acl_access", kept.data(), kept.size());
        ASSERT_EQ(length, static_cast<ssize_t>(sizeof acl));
        EXPECT_EQ(std::string(kept.data(), sizeof acl), std::string(reinterpret_cast<const char *>(acl), sizeof acl));
    }
    EXPECT_EQ(Listing(dest), std::vector<std::string>{"t.bin"});
    if (!root || !attributes || !accessLists)
        GTEST_SKIP() << "checked only in part: " << (root ? "" : "not root (no other owner); ")
                     << (attributes ? "" : "no user attributes here; ") << (accessLists ? "" : "no access lists here");
}

// A child killed in the middle of an entry (from its callback, so that the moment is known):
// an existing target stays as it was, no temporary file is left, and a new target's partial
// file is replaced whole by the next extraction.
TEST_F(OutputRaceTest, AKilledExtractionLeavesNoTemporaryFile) {
    const std::string content = Noise(600000);
    const std::string archive = dir.WriteFile(
        "a.zip", BuildZip({{TestEntry("old.bin", content, true), TestEntry("new.bin", content, true)}}));
    const std::string dest = dir / "dest";
    dir.WriteFile("dest/old.bin", "the old content");
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index == 0 ? "over an existing target" : "a new target");
        const pid_t child = ::fork();
        if (child == 0) {
            quilvar::State().compressionCallback = [](const char *name, float percent, intptr_t) -> int32_t {
                if (name[0] != '\0' && percent > 40) ::kill(::getpid(), SIGKILL);
                return 0;
            };
            QuilvarDLL_ExtractFile(archive.c_str(), index, dest.c_str(), 0, 0);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    EXPECT_TRUE(ReadFile(dest + "/old.bin") == "the old content");
    EXPECT_EQ(Listing(dest), (std::vector<std::string>{"new.bin", "old.bin"}));
    EXPECT_LT(ReadFile(dest + "/new.bin").size(), content.size());
    EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 1, dest.c_str(), 0, 0), 1);
    EXPECT_TRUE(ReadFile(dest + "/new.bin") == content);
    EXPECT_EQ(Listing(dest), (std::vector<std::string>{"new.bin", "old.bin"}));
}

#else

// wine makes no links (CreateSymbolicLinkW reports success and makes nothing), so no swap
// can be staged; what remains checkable is that files are made and checked through their
// final path below a destination reached through another spelling of it.
TEST_F(OutputRaceTest, FilesAreMadeBelowTheDestinationsFinalPath) {
    const std::string archive = dir.WriteFile("a.zip",
                                              BuildZip({{TestEntry("a/b/c.txt", "c"), TestEntry("d.txt", "d")}}));
    const std::string dest = dir / "dest";
    fs::create_directories(dest);
    for (const Extractor &extractor : kExtractors) {
        SCOPED_TRACE(extractor.label);
        // A spelling with a "." part still names the same place.
        const std::string spelled = (dir.Path() / "." / "dest").string();
        EXPECT_EQ(extractor.run(archive, spelled, 2), 2);
        EXPECT_EQ(ReadFile(dest + "\\a\\b\\c.txt"), "c");
        EXPECT_EQ(ReadFile(dest + "\\d.txt"), "d");
        fs::remove_all(dest);
        fs::create_directories(dest);
    }
    GTEST_SKIP() << "wine makes no symbolic links or reparse points: the swap of a folder with one is not staged";
}

#endif

}  // namespace
