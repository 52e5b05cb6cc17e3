// A writer killed at any moment leaves the archive whole: a child process runs each writer
// on an archive of known entries and is killed (SIGKILL) at moments spread over the whole
// call; afterwards the archive holds exactly the old entries or exactly the new set.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_file.h"
#include "fault_support.h"
#include "quilvar.h"
#include "temp_dir.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quilvar::test::faults {
namespace {

using Entries = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

#if !defined(_WIN32)

constexpr int kKillPoints = 50;

std::string Block(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    return bytes;
}

struct Writer {
    const char *label;
    // Runs in the child, in the folder's paths.
    std::function<void(const std::string &folder)> run;
};

// A folder with the archive of old entries and the writers' inputs.
void MakeFolder(const TempDir &dir, const std::string &name) {
    std::error_code error;
    fs::remove_all(dir.Path() / name, error);
    dir.WriteFile(name + "/in/big.bin", Block(1500 * 1024, 1));
    for (int i = 0; i < 4; ++i) dir.WriteFile(name + "/in/tree/f" + std::to_string(i) + ".bin", Block(300 * 1024, i + 2));
    dir.WriteFile(name + "/in/tree/sub/g.txt", "a small file in a subfolder");
    const std::string archive = dir / (name + "/a.zip");
    for (const char *entry : {"old1.txt", "old2.txt", "old3.txt"})
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), entry, entry, 8), 1);
}

// Starts the writer in a child process; its id.
pid_t Start(const Writer &writer, const std::string &folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        writer.run(folder);
        ::_exit(0);
    }
    return child;
}

const Writer kWriters[] = {
    {"AddFile of a large file",
     [](const std::string &f) { QuilvarDLL_AddFile((f + "/a.zip").c_str(), (f + "/in/big.bin").c_str(), 0, 0); }},
    {"AddFiles of a tree",
     [](const std::string &f) { QuilvarDLL_AddFiles((f + "/a.zip").c_str(), (f + "/in/tree/*.*").c_str(), 2, 2, 0); }},
    {"Archive_Create mode 2 session",
     [](const std::string &f) {
         const std::string archive = f + "/a.zip";
         if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return;
         for (int i = 0; i < 4; ++i) QuilvarDLL_Archive_Compress((f + "/in/tree/f" + std::to_string(i) + ".bin").c_str(), 0, 0);
         QuilvarDLL_Archive_Close("");
     }},
};

TEST(KillTest, AWriterKilledAtAnyMomentLeavesTheArchiveWhole) {
    TempDir dir;
    const unsigned parallel = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (const Writer &writer : kWriters) {
        SCOPED_TRACE(writer.label);
        // The clean run: how long the call takes, and the new set of entries.
        MakeFolder(dir, "clean");
        const std::optional<Entries> old = ReadBack(dir / "clean/a.zip");
        ASSERT_TRUE(old.has_value());
        const auto start = Clock::now();
        int status = 0;
        ::waitpid(Start(writer, dir / "clean"), &status, 0);
        const auto duration = Clock::now() - start;
        const std::optional<Entries> complete = ReadBack(dir / "clean/a.zip");
        ASSERT_TRUE(complete.has_value());
        ASSERT_GT(complete->size(), old->size()) << "the clean run added nothing";

        struct Run {
            std::string folder;
            Clock::duration killAt;
            pid_t child = 0;
            Clock::time_point started;
        };
        std::vector<Run> runs;
        for (int i = 0; i < kKillPoints; ++i) {
            // From the first block to past the rename, denser towards the end, where the
            // archive is closed and replaced.
            const double share = 1.0 - (1.0 - (i + 0.5) / kKillPoints) * (1.0 - (i + 0.5) / kKillPoints);
            runs.push_back({"k" + std::to_string(i), std::chrono::duration_cast<Clock::duration>(duration * share * 1.05), 0, {}});
            MakeFolder(dir, runs.back().folder);
        }
        size_t next = 0, running = 0, done = 0;
        int keptOld = 0, gotNew = 0;
        while (done < runs.size()) {
            while (running < parallel && next < runs.size()) {
                runs[next].started = Clock::now();
                runs[next].child = Start(writer, dir / runs[next].folder);
                ++next, ++running;
            }
            for (Run &run : runs) {
                if (run.child <= 0) continue;
                if (Clock::now() - run.started >= run.killAt) ::kill(run.child, SIGKILL);
                if (::waitpid(run.child, &status, WNOHANG) != run.child) continue;
                run.child = -1;
                --running, ++done;
                SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(run.killAt).count()) + " s");
                const std::string archive = dir / (run.folder + "/a.zip");
                const std::optional<Entries> left = ReadBack(archive);
                ASSERT_TRUE(left.has_value()) << "the archive does not read back whole";
                EXPECT_TRUE(*left == *old || *left == *complete) << "neither the old entries nor the new set";
                keptOld += *left == *old;
                gotNew += *left == *complete;
                // Only new files of the library may stay beside it, and the next call
                // neither trips over them nor removes them.
                std::vector<std::string> stale;
                for (const auto &item : fs::directory_iterator(dir.Path() / run.folder)) {
                    const std::string name = item.path().filename().string();
                    if (name == "a.zip" || name == "in") continue;
                    EXPECT_TRUE(IsUpdateFileName(name)) << name << " left beside the archive";
                    stale.push_back(name);
                }
                if (!stale.empty()) {
                    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "after.txt", "after", 5), 1);
                    for (const std::string &name : stale) EXPECT_TRUE(fs::exists(dir.Path() / run.folder / name));
                }
                std::error_code error;
                fs::remove_all(dir.Path() / run.folder, error);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The kills fell before the end and after it: both outcomes were seen.
        EXPECT_GT(keptOld, 0);
        EXPECT_GT(gotNew, 0);
        std::cout << "[ kills  ] " << writer.label << ": " << kKillPoints << " kills over "
                  << std::chrono::duration<double>(duration).count() << " s, " << keptOld << " left the old archive, "
                  << gotNew << " the new one\n";
    }
}

#else

TEST(KillTest, AWriterKilledAtAnyMomentLeavesTheArchiveWhole) {
    GTEST_SKIP() << "the kill test forks; a TerminateProcess counterpart under wine is not part of this suite";
}

#endif

}  // namespace
}  // namespace quilvar::test::faults
