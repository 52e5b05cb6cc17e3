// Updates of an archive on disk: written beside it and put in its place whole, or not at
// all; what may not be written is refused, and so is a folder that takes no new file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive_file.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::test::kWindows;
using quilvar::test::ReadFile;
using quilvar::test::TempDir;

class ArchiveUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "old.txt", "old", 3), 1);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "older.txt", "older", 5), 1);
        before = ReadFile(archive);
    }
    void TearDown() override {
        ResetSettings();
        quilvar::platform::faults::RefuseUnnamedFiles(false);
    }

    // The names in the archive's folder besides the archive and the fixture's inputs.
    std::vector<std::string> Others() const {
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(dir.Path())) {
            const std::string name = item.path().filename().string();
            if (name != "a.zip" && name != "in") names.push_back(name);
        }
        return names;
    }
    std::optional<std::string> NewFileBeside() const {
        for (const std::string &name : Others())
            if (quilvar::IsUpdateFileName(name)) return (dir.Path() / name).string();
        return std::nullopt;
    }

    TempDir dir;
    const std::string archive = dir / "a.zip";
    const std::string input = dir.WriteFile("in/input.txt", "input content");
    std::string before;
};

// Until the session closes, the archive on disk is the old one; the new one appears whole.
TEST_F(ArchiveUpdateTest, ASessionReplacesTheArchiveOnlyWhenItCloses) {
    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        const std::string old = ReadFile(archive);
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), mode), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("new.txt", "new", 3), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(input.c_str(), 0, 0), 0);
        EXPECT_EQ(ReadFile(archive), old) << "the archive changed before the session closed";
        // Linux: the new file has no name until it takes the archive's place.
        if (kWindows)
            EXPECT_TRUE(NewFileBeside().has_value());
        else
            EXPECT_EQ(Others(), std::vector<std::string>{});
        EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
        EXPECT_EQ(Others(), std::vector<std::string>{}) << "the new file stayed";
        const auto entries = Contents(archive);
        EXPECT_EQ(entries.at("new.txt"), "new");
        EXPECT_EQ(entries.at("input.txt"), "input content");
        // Mode 1 puts a second archive behind the first, which readers then see alone.
        EXPECT_EQ(entries.count("old.txt"), mode == 2 ? 1u : 0u);
        if (mode == 1) {
            EXPECT_EQ(ReadFile(archive).substr(0, old.size()), old);
        }
        fs::remove(archive);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "old.txt", "old", 3), 1);
    }
}

// Neither the archive nor the file it is being written to can become its own entry: read
// while it grows, it would never end.
TEST_F(ArchiveUpdateTest, ArchiveCompressRefusesTheArchiveAndItsNewFile) {
    quilvar::platform::faults::RefuseUnnamedFiles(true);  // a new file with a name to give
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    const std::optional<std::string> newFile = NewFileBeside();
    ASSERT_TRUE(newFile.has_value());
    EXPECT_EQ(QuilvarDLL_Archive_Compress(archive.c_str(), 0, 0), -1);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(newFile->c_str(), 0, 0), -1);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(input.c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"old.txt", "older.txt", "input.txt"}));
}

// The walk leaves out only names of the library's own form, and an update removes only
// its own archive's leftover: another process may be writing any other.
TEST_F(ArchiveUpdateTest, OnlyTheLibrarysOwnNamesAreLeftOut) {
    const std::string own = dir.WriteFile(".qv0123456789abcdef.qvtmp", "half an archive");
    dir.WriteFile(".notes.qvtmp", "the user's notes");
    dir.WriteFile(".qvFEDCBA9876543210.qvtmp", "not the library's either");
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "m.txt", "m", 1), 1);
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "*.*").c_str(), 0, 0, 0), 2);
    std::vector<std::string> names = RawNames(archive);
    std::sort(names.begin() + 3, names.end());  // the walk's order is the system's
    EXPECT_EQ(names,
              (std::vector<std::string>{"old.txt", "older.txt", "m.txt", ".notes.qvtmp", ".qvFEDCBA9876543210.qvtmp"}));
    EXPECT_EQ(ReadFile(own), "half an archive");
}

// Writing a read-only archive is refused by every writer, even for root, also where a new
// archive would replace the file (mode 0, or a one-shot writer over a read-only file that
// holds no entries).
TEST_F(ArchiveUpdateTest, AReadOnlyArchiveIsNeverWritten) {
    const std::string empty = dir.WriteFile("empty.zip", "");
    for (const std::string &path : {archive, empty})
        ASSERT_TRUE(quilvar::platform::SetAttributes(path, quilvar::platform::kAttributeReadOnly));
    if (!(quilvar::platform::GetAttributes(archive) & quilvar::platform::kAttributeReadOnly))
        GTEST_SKIP() << "the read-only attribute does not stick here (wine run as root)";
    const std::string pattern = dir / "in\\*.*";
    const struct {
        const char *label;
        std::function<bool(const std::string &)> write;  // true when the call reported success
    } writers[] = {
        {"AddFile", [&](const std::string &a) { return QuilvarDLL_AddFile(a.c_str(), input.c_str(), 0, 0) == 1; }},
        {"AddFiles",
         [&](const std::string &a) { return QuilvarDLL_AddFiles(a.c_str(), pattern.c_str(), 0, 0, 0) != 0; }},
        {"AddMemory", [](const std::string &a) { return QuilvarDLL_AddMemory(a.c_str(), "m", "m", 1) == 1; }},
        {"Archive_Create 0", [](const std::string &a) { return QuilvarDLL_Archive_Create(a.c_str(), 0) != 0; }},
        {"Archive_Create 1", [](const std::string &a) { return QuilvarDLL_Archive_Create(a.c_str(), 1) != 0; }},
        {"Archive_Create 2", [](const std::string &a) { return QuilvarDLL_Archive_Create(a.c_str(), 2) != 0; }},
    };
    for (const auto &writer : writers) {
        for (const std::string &path : {archive, empty}) {
            SCOPED_TRACE(std::string(writer.label) + " " + path);
            const std::string old = ReadFile(path);
            EXPECT_FALSE(writer.write(path));
            QuilvarDLL_Archive_Close("");
            EXPECT_EQ(ReadFile(path), old);
        }
    }
    EXPECT_EQ(Others(), std::vector<std::string>{"empty.zip"});
}

#if !defined(_WIN32)

// What carries over to the new file, and what a link or a hard link sees.
TEST_F(ArchiveUpdateTest, PermissionsCarryOverAndLinksStay) {
    ASSERT_EQ(::chmod(archive.c_str(), 0640), 0);
    const std::string link = dir / "link.zip";
    const std::string hard = dir / "hard.zip";
    ASSERT_EQ(::symlink("a.zip", link.c_str()), 0);
    ASSERT_EQ(::link(archive.c_str(), hard.c_str()), 0);
    struct stat old;
    ASSERT_EQ(::stat(archive.c_str(), &old), 0);

    EXPECT_EQ(QuilvarDLL_AddMemory(link.c_str(), "m.txt", "m", 1), 1);
    struct stat info;
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, old.st_uid);
    EXPECT_EQ(info.st_gid, old.st_gid);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"old.txt", "older.txt", "m.txt"}));
    // A hard link is another name of the old file, which stays as it was.
    EXPECT_EQ(ReadFile(hard), before);
}

// The mode each file had when the library first changed it (write_tests wraps fchmod), so
// that the instant between creating the new file and carrying the old mode over shows.
std::vector<unsigned> modesBeforeChange;

}  // namespace

extern "C" int __real_fchmod(int fd, mode_t mode);
extern "C" int __wrap_fchmod(int fd, mode_t mode) {
    struct stat info;
    if (::fstat(fd, &info) == 0) modesBeforeChange.push_back(info.st_mode & 07777);
    return __real_fchmod(fd, mode);
}

namespace {

// The new file of an update is the owner's alone from its creation, and ends with the
// archive's mode; a new archive and new extracted files get the default mode by the umask,
// and an extracted file over an existing one keeps the existing file's mode.
TEST_F(ArchiveUpdateTest, TheNewFileIsTheOwnersAloneUntilTheArchiveModeCarriesOver) {
    const std::string output = dir / "out";
    fs::create_directory(output);
    struct Case {
        mode_t umask;
        mode_t archiveMode;
    };
    for (const Case c : {Case{0, 0640}, Case{022, 0604}, Case{027, 0660}, Case{077, 0644}}) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", archive " << c.archiveMode);
        const mode_t old = ::umask(c.umask);
        const unsigned byDefault = 0666 & ~c.umask;
        struct stat info;

        ASSERT_EQ(::chmod(archive.c_str(), c.archiveMode), 0);
        modesBeforeChange.clear();
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "m.txt", "m", 1), 1);
        EXPECT_EQ(modesBeforeChange, std::vector<unsigned>{0600});
        ASSERT_EQ(::stat(archive.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.archiveMode);

        const std::string fresh = dir / "fresh.zip";
        fs::remove(fresh);
        EXPECT_EQ(QuilvarDLL_AddMemory(fresh.c_str(), "m.txt", "m", 1), 1);
        ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, byDefault);

        // A new output file, and one over an existing owner-only file.
        const std::string extracted = output + "/old.txt";
        fs::remove(extracted);
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, output.c_str(), 0, 0), 1);
            ASSERT_EQ(::stat(extracted.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, round == 0 ? byDefault : 0600u) << "round " << round;
            ASSERT_EQ(::chmod(extracted.c_str(), 0600), 0);
        }
        ::umask(old);
    }
}

// A closed session whose archive could not be written says so.
TEST_F(ArchiveUpdateTest, ArchiveCloseFailsWhenTheArchiveCannotBeWritten) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full, a device that refuses every write";
    // Only the end record is written, when the session closes.
    ASSERT_NE(QuilvarDLL_Archive_Create("/dev/full", 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close("a comment"), -1);
    ASSERT_NE(QuilvarDLL_Archive_Create("/dev/full", 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.txt", "small", 5), ZIP_ERRNO);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), -1);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0) << "nothing is open any more";
    EXPECT_TRUE(fs::is_character_file("/dev/full")) << "a device was replaced";
}

// Runs body in a child process without root's privileges (as "nobody" when the tests run
// as root, without root's supplementary groups), so that the system's own permissions
// apply; its exit status.
int AsUnprivilegedChild(const std::function<int()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// A folder that takes no new file: the archive is never written in place, where a kill
// would destroy it; the update fails and the archive stays.
TEST_F(ArchiveUpdateTest, AFolderThatTakesNoNewFileFailsTheUpdate) {
    const std::string locked = dir / "locked";
    fs::create_directory(locked);
    const std::string inside = locked + "/a.zip";
    fs::copy_file(archive, inside);
    if (::geteuid() == 0) {
        for (const std::string &path : {dir.Path().string(), locked, inside, input})
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const int status = AsUnprivilegedChild([&] {
        int failures = 0;
        if (QuilvarDLL_AddMemory(inside.c_str(), "m.txt", "m", 1) != 0) failures |= 1;
        if (QuilvarDLL_AddFile(inside.c_str(), input.c_str(), 0, 0) != 0) failures |= 2;
        if (QuilvarDLL_Archive_Create(inside.c_str(), 2) != 0) failures |= 4;
        return failures;
    });
    ::chmod(locked.c_str(), 0755);
    ASSERT_NE(status, 100) << "cannot drop privileges";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(inside), before);
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(locked)) names.push_back(item.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.zip"}));
}

#else

TEST_F(ArchiveUpdateTest, AFolderThatTakesNoNewFileFailsTheUpdate) {
    GTEST_SKIP() << "wine keeps no folder permissions that would refuse a new file";
}

#endif

}  // namespace
