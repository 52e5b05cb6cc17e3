// A named pipe where an archive should be: every export that takes an archive path answers
// at once, as for a file that is no archive or cannot be opened, and the pipe stays a pipe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

#if !defined(_WIN32)

// The result of call, run in a child so that a call that blocks fails the test after the
// deadline instead of holding up the run; blocked says which way it went.
int64_t WithDeadline(const std::function<int64_t()> &call, bool &blocked) {
    blocked = false;
    int channel[2];
    // INT64_MIN marks a missing result. The table below expects only 0 or -1, so a failed pipe, a
    // timeout or a short read cannot pass for an answer.
    if (::pipe(channel) != 0) return INT64_MIN;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The child works on a copy of the memory, so whatever call changes there is lost and only
        // the result comes back through the channel. Changes to the file system do last, and the
        // parent can check them.
        const int64_t result = call();
        const bool written = ::write(channel[1], &result, sizeof result) == sizeof result;
        ::_exit(written ? 0 : 1);
    }
    ::close(channel[1]);
    int64_t result = INT64_MIN;
    pollfd ready{channel[0], POLLIN, 0};
    // Waits at most 10 seconds. A child that dies without writing also ends the wait, because the
    // parent has closed its own write end: the read then gets 0 bytes and the result stays
    // INT64_MIN with blocked false.
    if (::poll(&ready, 1, 10000) == 1) {
        if (::read(channel[0], &result, sizeof result) != sizeof result) result = INT64_MIN;
    } else {
        // The kill has to come before waitpid, which would otherwise wait for the stuck child
        // without a deadline.
        blocked = true;
        ::kill(child, SIGKILL);
    }
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

TEST(ArchivePathTest, ANamedPipeIsNoArchiveAndNothingWaitsForIt) {
    TempDir dir;
    const std::string pipe = dir / "pipe.zip";
    ASSERT_TRUE(MakeNamedPipe(pipe));
    // A readable input that the pattern matches, so the adding calls have something to add and
    // only the archive path stands in their way.
    const std::string input = dir.WriteFile("in/input.txt", "input content");
    const std::string pattern = dir / "in/*.txt";
    const std::string dest = dir / "out";
    fs::create_directory(dest);
    const char *p = pipe.c_str();
    char block[64];
    FileInfo info{};
    // Failure is -1 for the searches and the count, where 0 would be a valid index or an empty
    // archive, and 0 for the rest.
    const struct {
        const char *what;
        std::function<int64_t()> call;
        int64_t expected;
    } cases[] = {
        {"AddFile", [&] { return QuilvarDLL_AddFile(p, input.c_str(), 0, 0); }, 0},
        {"AddFiles", [&] { return QuilvarDLL_AddFiles(p, pattern.c_str(), 0, 0, 0); }, 0},
        {"AddMemory", [&] { return QuilvarDLL_AddMemory(p, "m.txt", "m", 1); }, 0},
        {"Archive_Create mode 0", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(p, 0)); }, 0},
        {"Archive_Create mode 1", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(p, 1)); }, 0},
        {"Archive_Create mode 2", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(p, 2)); }, 0},
        {"Archive_Read", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Read(p)); }, 0},
        {"ExtractFile", [&] { return QuilvarDLL_ExtractFile(p, 0, dest.c_str(), 0, 0); }, 0},
        {"ExtractFiles", [&] { return QuilvarDLL_ExtractFiles(p, "*", dest.c_str(), 0, 0); }, 0},
        {"ExtractMemory", [&] { return QuilvarDLL_ExtractMemory(p, 0, block, sizeof block); }, 0},
        {"FindFile", [&] { return QuilvarDLL_FindFile(p, "input.txt"); }, -1},
        {"FindFile2", [&] { return QuilvarDLL_FindFile2(p, "input.txt", 0); }, -1},
        {"GetFileCount", [&] { return QuilvarDLL_GetFileCount(p); }, -1},
        {"GetFileInfo", [&] { return QuilvarDLL_GetFileInfo(p, 0, &info); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool blocked = false;
        // Each call gets its own child, so a session opened by one case cannot reach the next.
        EXPECT_EQ(WithDeadline(c.call, blocked), c.expected);
        EXPECT_FALSE(blocked) << "the call waited for a writer or reader of the pipe";
        EXPECT_EQ(quilvar::platform::KindOfPath(pipe), quilvar::platform::PathKind::Other) << "the pipe was replaced";
    }
    EXPECT_TRUE(Listing(dest).empty());
    // Only the top level is listed, so a temporary file left beside the pipe would show up here.
    EXPECT_EQ(Listing(dir.Path(), false), (std::vector<std::string>{"in", "out", "pipe.zip"}));
}

#else

TEST(ArchivePathTest, ANamedPipeIsNoArchiveAndNothingWaitsForIt) {
    GTEST_SKIP() << "Windows has no named pipes in its file system";
}

#endif

}  // namespace
