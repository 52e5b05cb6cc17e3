// What is read as an entry's content: regular files only (a pipe or a device would hang the
// call or never end), to their end whatever their size said, and with a password only when
// the content written is the content the encryption header was made for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content.h"
#include "library_settings.h"
#include "library_state.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

struct Call {
    std::string name;
    float percent;
};
std::vector<Call> calls;
int32_t QUILVAR_CALL Record(const char *name, float percent, intptr_t) {
    calls.push_back({name, percent});
    return 0;
}

std::vector<std::string> EntryNames(const std::string &archive) {
    std::vector<std::string> names;
    const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
    FileInfo info{};
    for (int32_t i = 0; i < count; ++i)
        if (QuilvarDLL_GetFileInfo(archive.c_str(), i, &info) == 1) names.push_back(info.filename);
    return names;
}

std::string EntryContent(const std::string &archive, int32_t index, size_t room = 1 << 20) {
    std::string block(room, '\0');
    const int32_t got = QuilvarDLL_ExtractMemory(archive.c_str(), index, block.data(), static_cast<int32_t>(room));
    return got > 0 ? block.substr(0, static_cast<size_t>(got)) : std::string();
}

class EntryContentTest : public ::testing::Test {
protected:
    void SetUp() override { calls.clear(); }
    void TearDown() override { ResetLibrary(); }
    TempDir dir;
};

// Pipes and devices fail like a file that cannot be opened, with and without a password,
// at once: a pipe without a writer and /dev/zero would otherwise never end.
TEST_F(EntryContentTest, OnlyRegularFilesAreReadAsContent) {
    std::vector<std::string> inputs;
    if (kWindows) {
        inputs = {"NUL"};
    } else {
        ASSERT_TRUE(MakeNamedPipe(dir / "pipe"));
        inputs = {dir / "pipe", "/dev/zero", "/dev/null"};
    }
    for (const char *password : {"", "pw"}) {
        for (const std::string &input : inputs) {
            SCOPED_TRACE(input + " password \"" + password + "\"");
            QuilvarDLL_SetArchivePassword(password);
            const std::string archive = dir / "one.zip";
            EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), input.c_str(), 0, 0), 0);
            EXPECT_LE(QuilvarDLL_GetFileCount(archive.c_str()), 0);  // Windows reads NUL's time, POSIX refuses sooner
            const std::string session = dir / "session.zip";
            ASSERT_NE(QuilvarDLL_Archive_Create(session.c_str(), 0), 0);
            EXPECT_EQ(QuilvarDLL_Archive_Compress(input.c_str(), 0, 0), ZIP_ERRNO);
            EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
            EXPECT_EQ(QuilvarDLL_GetFileCount(session.c_str()), 0);
        }
    }
    if (kWindows) return;  // no pipe in a tree to walk
    QuilvarDLL_SetArchivePassword(nullptr);
    dir.WriteFile("tree/a.txt", "a");
    ASSERT_TRUE(MakeNamedPipe(dir / "tree/pipe.txt"));
    const std::string archive = dir / "tree.zip";
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "tree/*.*").c_str(), 2, 1, 0), 1);
    EXPECT_EQ(EntryNames(archive), std::vector<std::string>{"a.txt"});
}

// A file whose size reads 0 but which holds content, as those under /proc do.
TEST_F(EntryContentTest, AFileIsReadToItsEndWhateverItsSizeSaid) {
    if (kWindows || !fs::exists("/proc/version")) GTEST_SKIP() << "needs /proc/version, whose size reads 0";
    ASSERT_EQ(fs::file_size("/proc/version"), 0u);
    const std::string expected = ReadFile("/proc/version");
    ASSERT_FALSE(expected.empty());
    quilvar::State().compressionCallback = Record;
    const std::string archive = dir / "proc.zip";
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), "/proc/version", 0, 0), 1);
    EXPECT_EQ(EntryContent(archive, 0), expected);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "/proc/version");
    EXPECT_EQ(calls[0].percent, 100.0f);
    EXPECT_EQ(calls[1].name, "");
    EXPECT_EQ(calls[1].percent, 100.0f);
}

// With a password the encryption header is made from the CRC pass; content that changed
// since then would make an entry no reader accepts. /proc/uptime reads differently after
// the pass's 10 ms pause.
TEST_F(EntryContentTest, ContentThatChangedSinceTheCrcPassFails) {
    if (kWindows || !fs::exists("/proc/uptime")) GTEST_SKIP() << "needs /proc/uptime, which changes between two reads";
    const std::string archive = dir / "changed.zip";
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), "/proc/uptime", 0, 0), 1);  // no password: no header to match
    QuilvarDLL_SetArchivePassword("pw");
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), "/proc/uptime", 0, 0), 0);
    const std::string session = dir / "session.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(session.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress("/proc/uptime", 0, 0), QUILVAR_CRCERROR);
    EXPECT_EQ(QuilvarDLL_AddFiles((dir / "tree.zip").c_str(), "/proc/uptime", 0, 0, 0), 0);
    // An unchanging file still passes.
    const std::string file = dir.WriteFile("still.txt", Noise(300000));
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
    // The changed file got no entry anywhere, the session's other entry is whole.
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    QuilvarDLL_SetArchivePassword(nullptr);
    EXPECT_EQ(EntryNames(session), std::vector<std::string>{"still.txt"});
    EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"uptime", "still.txt"}));
    EXPECT_TRUE(EntryNames(dir / "tree.zip").empty());
}

}  // namespace
