// A writer killed at any moment leaves the archive whole: a child process runs each writer
// on an archive of known entries and is killed (SIGKILL, SIGINT) at moments spread over the
// whole call; afterwards the archive holds exactly the old entries or exactly the new set,
// and nothing of the writer's stays once the next update has run (on Linux the new file has
// no name until the instant before it takes the archive's place).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive_file.h"
#include "archive_reader.h"
#include "fault_support.h"
#include "quilvar.h"
#include "temp_dir.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace quilvar::test::faults {
namespace {

using Entries = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

std::string Block(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 23);
    return bytes;
}

struct Writer {
    const char *label;
    // Runs in the child, in the folder's paths.
    std::function<void(const std::string &folder)> run;
    // Its new files get names, as where the system has no unnamed ones.
    bool named = false;
    // The archive holds a large entry too, which an edit's commit copies.
    bool large = false;
};

// A folder with the archive of old entries and the writers' inputs.
void MakeFolder(const TempDir &dir, const std::string &name, bool large = false) {
    std::error_code error;
    fs::remove_all(dir.Path() / name, error);
    dir.WriteFile(name + "/in/big.bin", Block(1500 * 1024, 1));
    for (int i = 0; i < 4; ++i)
        dir.WriteFile(name + "/in/tree/f" + std::to_string(i) + ".bin", Block(300 * 1024, i + 2));
    dir.WriteFile(name + "/in/tree/sub/g.txt", "a small file in a subfolder");
    const std::string archive = dir / (name + "/a.zip");
    for (const char *entry : {"old1.txt", "old2.txt", "old3.txt"})
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), entry, entry, 8), 1);
    if (large) {
        const std::string bytes = Block(2 * 1024 * 1024, 9);
        QuilvarDLL_SetCompressionAlgorithm(0);  // stored: quick to make for every kill
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "old4.bin", bytes.data(), static_cast<int32_t>(bytes.size())),
                  1);
        QuilvarDLL_SetCompressionAlgorithm(8);
    }
}

// What a killed writer left in its folder: the old entries or the new set, beside the
// archive at most a new file of the library's, which the next update of the archive
// removes. Adds to the counts of both outcomes.
void CheckLeft(const TempDir &dir, const std::string &folder, const Entries &old, const Entries &complete, int &keptOld,
               int &gotNew, int &leftovers) {
    const std::string archive = dir / (folder + "/a.zip");
    const std::optional<Entries> left = ReadBack(archive);
    ASSERT_TRUE(left.has_value()) << "the archive does not read back whole";
    EXPECT_TRUE(*left == old || *left == complete) << "neither the old entries nor the new set";
    keptOld += *left == old;
    gotNew += *left == complete;
    const auto others = [&] {
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(dir.Path() / folder)) {
            const std::string name = item.path().filename().string();
            if (name != "a.zip" && name != "in" && name != "started") names.push_back(name);
        }
        return names;
    };
    const std::vector<std::string> beside = others();
    leftovers += !beside.empty();
    for (const std::string &name : beside) EXPECT_TRUE(IsUpdateFileName(name)) << name << " left beside the archive";
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "after.txt", "after", 5), 1);
    EXPECT_EQ(others(), std::vector<std::string>{}) << "the next update left a leftover";
}

// From the first block to past the rename, denser towards the end, where the archive is
// closed and replaced: the share of the clean run's time for kill point i of n, up to reach
// (past 1 where a loaded machine may make a run slower than the clean one).
double KillShare(int i, int n, double reach) {
    const double rest = 1.0 - (i + 0.5) / n;
    return (1.0 - rest * rest) * reach;
}

#if !defined(_WIN32)

constexpr int kKillPoints = 100;

// Starts the writer in a child process; its id.
pid_t Start(const Writer &writer, const std::string &folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        platform::faults::RefuseUnnamedFiles(writer.named);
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
         for (int i = 0; i < 4; ++i)
             QuilvarDLL_Archive_Compress((f + "/in/tree/f" + std::to_string(i) + ".bin").c_str(), 0, 0);
         QuilvarDLL_Archive_Close("");
     }},
    {"AddFile of a large file, named new files",
     [](const std::string &f) { QuilvarDLL_AddFile((f + "/a.zip").c_str(), (f + "/in/big.bin").c_str(), 0, 0); }, true},
    {"Archive_Create mode 2 session, named new files",
     [](const std::string &f) {
         const std::string archive = f + "/a.zip";
         if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return;
         for (int i = 0; i < 4; ++i)
             QuilvarDLL_Archive_Compress((f + "/in/tree/f" + std::to_string(i) + ".bin").c_str(), 0, 0);
         QuilvarDLL_Archive_Close("");
     },
     true},
    {"Archive_Create mode 2 session that removes and renames",
     [](const std::string &f) {
         const std::string archive = f + "/a.zip";
         if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return;
         QuilvarDLL_Archive_Remove("old2.txt");
         QuilvarDLL_Archive_Compress((f + "/in/big.bin").c_str(), 0, 0);
         QuilvarDLL_Archive_Rename("old1.txt", "renamed\\old1.txt");
         QuilvarDLL_Archive_Rename("old4.bin", "renamed.bin");
         QuilvarDLL_Archive_Close("");
     },
     false, true},
    {"Archive_Create mode 2 session that removes and renames, named new files",
     [](const std::string &f) {
         const std::string archive = f + "/a.zip";
         if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return;
         QuilvarDLL_Archive_Compress((f + "/in/big.bin").c_str(), 0, 0);
         QuilvarDLL_Archive_Remove("old4.bin");
         QuilvarDLL_Archive_Rename("old1.txt", "renamed.txt");
         QuilvarDLL_Archive_CompressMem("added.txt", "added", 5);
         QuilvarDLL_Archive_Close("");
     },
     true, true},
};

TEST(KillTest, AWriterKilledAtAnyMomentLeavesTheArchiveWhole) {
    TempDir dir;
    const unsigned parallel = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (const Writer &writer : kWriters) {
        SCOPED_TRACE(writer.label);
        // Clean runs, as many at once as the kills will run: how long the call takes on
        // this machine under that load (the median), and the new set of entries.
        std::vector<pid_t> clean(parallel);
        std::vector<Clock::duration> durations;
        for (unsigned c = 0; c < parallel; ++c) MakeFolder(dir, "clean" + std::to_string(c), writer.large);
        const std::optional<Entries> old = ReadBack(dir / "clean0/a.zip");
        ASSERT_TRUE(old.has_value());
        const auto start = Clock::now();
        for (unsigned c = 0; c < parallel; ++c) clean[c] = Start(writer, dir / ("clean" + std::to_string(c)));
        int status = 0;
        while (durations.size() < parallel) {
            for (pid_t &child : clean)
                if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
                    durations.push_back(Clock::now() - start);
                    child = -1;
                }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        std::sort(durations.begin(), durations.end());
        const auto duration = durations[durations.size() / 2];
        const std::optional<Entries> complete = ReadBack(dir / "clean0/a.zip");
        ASSERT_TRUE(complete.has_value());
        // An edit may remove as many entries as it adds.
        if (writer.large) {
            ASSERT_NE(*complete, *old) << "the clean run changed nothing";
        } else {
            ASSERT_GT(complete->size(), old->size()) << "the clean run added nothing";
        }

        struct Run {
            std::string folder;
            Clock::duration killAt;
            pid_t child = 0;
            Clock::time_point started;
        };
        std::vector<Run> runs;
        for (int i = 0; i < kKillPoints; ++i) {
            runs.push_back({"k" + std::to_string(i),
                            std::chrono::duration_cast<Clock::duration>(duration * KillShare(i, kKillPoints, 1.1)),
                            0,
                            {}});
            MakeFolder(dir, runs.back().folder, writer.large);
        }
        size_t next = 0, running = 0, done = 0;
        int keptOld = 0, gotNew = 0, leftovers = 0;
        while (done < runs.size()) {
            while (running < parallel && next < runs.size()) {
                runs[next].started = Clock::now();
                runs[next].child = Start(writer, dir / runs[next].folder);
                ++next, ++running;
            }
            for (Run &run : runs) {
                if (run.child <= 0) continue;
                // An interrupt ends a program that does not handle it as a kill does.
                if (Clock::now() - run.started >= run.killAt)
                    ::kill(run.child, ((&run - runs.data()) & 1) != 0 ? SIGINT : SIGKILL);
                if (::waitpid(run.child, &status, WNOHANG) != run.child) continue;
                run.child = -1;
                --running, ++done;
                SCOPED_TRACE("killed after " + std::to_string(std::chrono::duration<double>(run.killAt).count()) +
                             " s");
                CheckLeft(dir, run.folder, *old, *complete, keptOld, gotNew, leftovers);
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
                  << gotNew << " the new one, " << leftovers << " a new file beside it\n";
    }
}

#else

// Windows: the same with TerminateProcess, fewer kill points (a process starts slowly under
// wine), the one-shot writer of a large file. The child is this program, running only the
// test below.
constexpr int kKillPoints = 12;
constexpr char kChildFolder[] = "QUILVAR_KILL_FOLDER";

TEST(KillTest, ChildWriter) {
    char folder[MAX_PATH];
    if (::GetEnvironmentVariableA(kChildFolder, folder, sizeof folder) == 0)
        GTEST_SKIP() << "runs only as the child of the kill test";
    const std::string f = folder;
    std::ofstream(f + "\\started") << "started";
    QuilvarDLL_AddFile((f + "\\a.zip").c_str(), (f + "\\in\\big.bin").c_str(), 0, 0);
    ::ExitProcess(0);
}

// The child of the extraction's kill test: the archive's one large entry over the file of
// its name in "out".
TEST(KillTest, ChildExtractor) {
    char folder[MAX_PATH];
    if (::GetEnvironmentVariableA(kChildFolder, folder, sizeof folder) == 0)
        GTEST_SKIP() << "runs only as the child of the kill test";
    const std::string f = folder;
    std::ofstream(f + "\\started") << "started";
    QuilvarDLL_ExtractFile((f + "\\big.zip").c_str(), 0, (f + "\\out").c_str(), 0, 0);
    ::ExitProcess(0);
}

// Starts a child (ChildWriter or ChildExtractor) on a folder and waits until it is about
// to write; false when it does not get there.
bool StartChild(const TempDir &dir, const std::string &folder, PROCESS_INFORMATION &process,
                const char *child = "ChildWriter") {
    char program[MAX_PATH];
    ::GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" --gtest_filter=KillTest." + child;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    ::SetEnvironmentVariableA(kChildFolder, (dir / folder).c_str());
    const BOOL started = ::CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::SetEnvironmentVariableA(kChildFolder, nullptr);
    if (!started) return false;
    for (int wait = 0; wait < 3000 && !fs::exists(dir.Path() / folder / "started"); ++wait) ::Sleep(10);
    return fs::exists(dir.Path() / folder / "started");
}

TEST(KillTest, AWriterKilledAtAnyMomentLeavesTheArchiveWhole) {
    TempDir dir;
    MakeFolder(dir, "clean");
    const std::optional<Entries> old = ReadBack(dir / "clean/a.zip");
    ASSERT_TRUE(old.has_value());
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartChild(dir, "clean", process));
    const auto start = Clock::now();
    ::WaitForSingleObject(process.hProcess, 60000);
    const auto duration = Clock::now() - start;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const std::optional<Entries> complete = ReadBack(dir / "clean/a.zip");
    ASSERT_TRUE(complete.has_value());
    ASSERT_GT(complete->size(), old->size()) << "the clean run added nothing";
    int keptOld = 0, gotNew = 0, leftovers = 0;
    for (int i = 0; i < kKillPoints; ++i) {
        const std::string folder = "k" + std::to_string(i);
        MakeFolder(dir, folder);
        ASSERT_TRUE(StartChild(dir, folder, process));
        const double wait = std::chrono::duration<double, std::milli>(duration).count() *
                            KillShare(i, kKillPoints, 1.5);
        ::Sleep(static_cast<DWORD>(wait));
        ::TerminateProcess(process.hProcess, 9);
        ::WaitForSingleObject(process.hProcess, 60000);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        SCOPED_TRACE("killed after " + std::to_string(wait) + " ms");
        CheckLeft(dir, folder, *old, *complete, keptOld, gotNew, leftovers);
    }
    EXPECT_GT(keptOld, 0);
    EXPECT_GT(gotNew, 0);
    std::cout << "[ kills  ] AddFile of a large file: " << kKillPoints << " kills over "
              << std::chrono::duration<double>(duration).count() << " s, " << keptOld << " left the old archive, "
              << gotNew << " the new one, " << leftovers << " a new file beside it\n";
}

// An extraction over an existing file killed at any moment leaves the old file or the new
// one, and nothing beside it once the next extraction of the target has run: its new file
// carries the delete disposition from its creation to its rename, so that the system removes
// it with the process, and what the instants around those two steps leave, the next
// extraction removes.
TEST(KillTest, AnExtractionKilledAtAnyMomentLeavesNothingBeside) {
    TempDir dir;
    const std::string content = Block(12 << 20, 7);
    const std::string old = "the old file";
    const auto prepare = [&](const std::string &folder) {
        std::error_code error;
        fs::remove_all(dir.Path() / folder, error);
        dir.WriteFile(folder + "/out/big.bin", old);
        const std::string archive = dir / (folder + "/big.zip");
        ASSERT_EQ(
            QuilvarDLL_AddMemory(archive.c_str(), "big.bin", content.data(), static_cast<int32_t>(content.size())), 1);
    };
    const auto beside = [&](const std::string &folder) {
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(dir.Path() / folder / "out"))
            if (item.path().filename() != "big.bin") names.push_back(item.path().filename().string());
        return names;
    };
    prepare("clean");
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(StartChild(dir, "clean", process, "ChildExtractor"));
    const auto start = Clock::now();
    ::WaitForSingleObject(process.hProcess, 60000);
    const auto duration = Clock::now() - start;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ASSERT_TRUE(ReadFile(dir / "clean/out/big.bin") == content) << "the clean run did not extract";
    int keptOld = 0, gotNew = 0, leftovers = 0;
    for (int i = 0; i < kKillPoints; ++i) {
        const std::string folder = "x" + std::to_string(i);
        prepare(folder);
        ASSERT_TRUE(StartChild(dir, folder, process, "ChildExtractor"));
        const double wait = std::chrono::duration<double, std::milli>(duration).count() *
                            KillShare(i, kKillPoints, 1.2);
        ::Sleep(static_cast<DWORD>(wait));
        ::TerminateProcess(process.hProcess, 9);
        ::WaitForSingleObject(process.hProcess, 60000);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        SCOPED_TRACE("killed after " + std::to_string(wait) + " ms");
        const std::string left = ReadFile(dir / (folder + "/out/big.bin"));
        EXPECT_TRUE(left == old || left == content) << "neither the old file nor the new one";
        keptOld += left == old;
        gotNew += left == content;
        leftovers += !beside(folder).empty();
        EXPECT_EQ(
            QuilvarDLL_ExtractFile((dir / (folder + "/big.zip")).c_str(), 0, (dir / (folder + "/out")).c_str(), 0, 0),
            1);
        EXPECT_EQ(beside(folder), std::vector<std::string>{}) << "the next extraction left a file beside";
    }
    EXPECT_GT(keptOld, 0);
    // Not every kill falls into an instant without the disposition.
    EXPECT_LT(leftovers, kKillPoints / 2) << "a killed extraction's new file does not die with it";
    std::cout << "[ kills  ] ExtractFile over an existing file: " << kKillPoints << " kills over "
              << std::chrono::duration<double>(duration).count() << " s, " << keptOld << " left the old file, "
              << gotNew << " the new one, " << leftovers << " a new file beside it\n";
}

#endif

}  // namespace
}  // namespace quilvar::test::faults
