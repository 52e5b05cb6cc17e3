// The central-directory index behind the one-shot exports: every answer is the one a
// fresh walk of the archive gives, also after the file changed between two calls.
#include "archive_index.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_header.h"
#include "file_info_record.h"
#include "internal_steps.h"
#include "library_state.h"
#include "names.h"
#include "paths.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using quilvar::test::BuildZip;
using quilvar::test::Record;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

// What the exports answer about one archive, or what a walk of it from its first entry
// gives, for every index from -1 to two past the last and for each name asked.
struct Answers {
    int32_t count = 0;
    std::vector<std::string> infos;  // "described: name size crc" or "cleared"
    std::vector<int32_t> found;      // FindFile2 of each name, modes 0 and 1
    std::vector<std::string> memory;
    bool operator==(const Answers &) const = default;
};

std::string Describe(bool described, const FileInfo &info) {
    if (!described) return "cleared";
    return std::string(info.filename) + " " + std::to_string(info.uncompressed_size) + " " + std::to_string(info.crc) +
           " " + std::to_string(info.dosDate) + " " + std::to_string(info.external_fa);
}

std::vector<std::string> Names() {
    return {"a.txt", "b.txt", "c.txt", "d\\e.txt", "e.txt", "f.txt", "missing.txt", "dir\\a.txt"};
}

Answers FromExports(const std::string &path) {
    Answers answers;
    answers.count = QuilvarDLL_GetFileCount(path.c_str());
    Record record;
    for (int32_t i = -1; i < 8; ++i) {
        const bool described = QuilvarDLL_GetFileInfo(path.c_str(), i, &record) == 1;
        answers.infos.push_back(Describe(described, record));
        std::string block(64, '\0');
        const int32_t got = QuilvarDLL_ExtractMemory(path.c_str(), i, block.data(), 64);
        answers.memory.push_back(std::to_string(got) + ":" + block.substr(0, got > 0 ? static_cast<size_t>(got) : 0));
    }
    for (const std::string &name : Names())
        for (int32_t mode : {0, 1}) answers.found.push_back(QuilvarDLL_FindFile2(path.c_str(), name.c_str(), mode));
    return answers;
}

// The walks the exports made before there was an index, step by step.
Answers FromWalk(const std::string &path) {
    Answers answers;
    {
        quilvar::ArchiveReader reader(path);
        answers.count = reader.IsOpen() ? quilvar::CountEntries(reader.Handle()) : -1;
    }
    Record record;
    for (int32_t i = -1; i < 8; ++i) {
        quilvar::ArchiveReader reader(path);
        const bool described = i >= 0 && reader.IsOpen() && quilvar::test::WalkToEntry(reader.Handle(), i) == UNZ_OK &&
                               quilvar::ReadEntryInfo(reader.Handle(), record) == UNZ_OK;
        answers.infos.push_back(Describe(described, record));
        int32_t got = 0;
        std::string block(64, '\0');
        if (i >= 0 && reader.IsOpen()) {
            got = quilvar::test::WalkToEntry(reader.Handle(), i);
            quilvar::EntryHeader header;
            if (got == UNZ_OK) got = quilvar::ReadEntryHeader(reader.Handle(), header);
            if (got == UNZ_OK) got = unzOpenCurrentFile(reader.Handle());
            if (got == UNZ_OK && header.info.uncompressed_size > 0 && header.info.uncompressed_size <= 64) {
                got = unzReadCurrentFile(reader.Handle(), block.data(), 64);
                if (unzCloseCurrentFile(reader.Handle()) != UNZ_OK) got = UNZ_CRCERROR;
            }
        }
        answers.memory.push_back(std::to_string(got) + ":" + block.substr(0, got > 0 ? static_cast<size_t>(got) : 0));
    }
    for (const std::string &name : Names()) {
        for (int32_t mode : {0, 1}) {
            int32_t found = -1;
            quilvar::ArchiveReader reader(path);
            quilvar::EntryHeader header;
            int32_t index = 0;
            for (int step = reader.IsOpen() ? unzGoToFirstFile(reader.Handle()) : UNZ_PARAMERROR; step == UNZ_OK;
                 step = unzGoToNextFile(reader.Handle()), ++index) {
                if (quilvar::ReadEntryHeader(reader.Handle(), header) != UNZ_OK) continue;
                if (quilvar::LookupKey(quilvar::CallerSideName(header), mode) == quilvar::LookupKey(name, mode)) {
                    found = index;
                    break;
                }
            }
            answers.found.push_back(found);
        }
    }
    return answers;
}

TestArchive Letters(const std::vector<std::string> &names, const std::string &salt) {
    TestArchive archive;
    for (const std::string &name : names) archive.entries.emplace_back(name, name + salt, name.size() % 2 == 0);
    return archive;
}

// Writes bytes over the file in place: same identity, and with the old last-write time
// put back, the same size and time when the bytes are as long.
void OverwriteInPlace(const std::string &path, const std::string &bytes) {
    const auto time = fs::last_write_time(path);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::resize_file(path, bytes.size());
    fs::last_write_time(path, time);
}

void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Archives of every shape a walk treats differently.
TEST(ArchiveIndexTest, AnswersAreThoseOfAFreshWalk) {
    TempDir dir;
    TestArchive damagedMiddle = Letters({"a.txt", "b.txt", "c.txt", "e.txt"}, "1");
    std::string damaged = BuildZip(damagedMiddle);
    // The third central record's signature: the walk stops there.
    const size_t central = damaged.find("PK\x01\x02");
    damaged[damaged.find("PK\x01\x02", damaged.find("PK\x01\x02", central + 4) + 4) + 3] = 9;
    std::string overDeclared = BuildZip(Letters({"a.txt", "b.txt"}, "2"));
    overDeclared[overDeclared.size() - 22 + 8] = 5;  // five entries declared, two there
    overDeclared[overDeclared.size() - 22 + 10] = 5;
    TestArchive twins = Letters({"d/e.txt", "e.txt", "dir/a.txt", "a.txt", "E.TXT"}, "3");
    TestArchive longName = Letters({std::string(600, 'n') + ".txt", "b.txt"}, "4");
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"plain", BuildZip(Letters({"a.txt", "b.txt", "c.txt"}, "0"))},
        {"a central record damaged", damaged},
        {"more entries declared than recorded", overDeclared},
        {"names that match one another", BuildZip(twins)},
        {"a name of 600 bytes", BuildZip(longName)},
        {"no entries", quilvar::test::EmptyZip()},
        {"not an archive", "some text that is no archive at all, but long enough to look for one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.WriteFile(std::string(c.what) + ".zip", c.bytes);
        const Answers walked = FromWalk(path);
        EXPECT_EQ(FromExports(path), walked);  // the index is built
        EXPECT_EQ(FromExports(path), walked);  // and used
    }
}

// A plain ASCII name's key is read off the name itself; it must be the key the conversions
// give (shown in the caller's code page, cut to its file part, upper-cased, as UTF-8).
TEST(ArchiveIndexTest, AsciiKeysAreTheKeysOfTheConversions) {
    const std::string names[] = {"a.txt",
                                 "Dir\\Sub/File.TXT",
                                 "\"quoted\\name\".txt",
                                 "\"",
                                 "x\"y\\z\"w",
                                 "\"\\lead",
                                 "dir\\",
                                 "",
                                 "\\",
                                 "/",
                                 "~{|}`@[]^_",
                                 "\x7F\x01",
                                 "caf\xC3\xA9.txt",
                                 "\xE9.txt"};
    for (const std::string &name : names) {
        for (const int32_t mode : {0, 1}) {
            const std::string shown = quilvar::ShownName(name);
            const std::string key = quilvar::platform::TextToUtf8(
                quilvar::platform::UpperText(mode == 0 ? quilvar::FilePart(shown) : shown));
            EXPECT_EQ(quilvar::LookupKey(name, mode), key) << name << " mode " << mode;
        }
    }
}

// The file changes between two calls in each way that matters; the next answers are
// those of a fresh walk of what is there now.
TEST(ArchiveIndexTest, AChangedFileIsWalkedAgain) {
    const TestArchive before = Letters({"a.txt", "b.txt", "c.txt"}, "old");
    const struct {
        const char *what;
        std::function<void(const std::string &path, const TempDir &dir)> change;
    } cases[] = {
        {"an entry appended by the library",
         [](const std::string &path, const TempDir &) {
             ASSERT_EQ(QuilvarDLL_AddMemory(path.c_str(), "d\\e.txt", "new", 3), 1);
         }},
        {"an entry appended by another writer",
         [](const std::string &path, const TempDir &) {
             WriteBytes(path, BuildZip(Letters({"a.txt", "b.txt", "c.txt", "f.txt"}, "old")));
         }},
        {"rewritten with the same size and last-write time",
         [](const std::string &path, const TempDir &) {
             // Same lengths and the same last entry, so that even the end record and the
             // bytes before it are as they were: only the change time tells.
             OverwriteInPlace(path, BuildZip(Letters({"e.txt", "a.txt", "c.txt"}, "new")));
         }},
        {"replaced through a rename by a file of the same size and time",
         [](const std::string &path, const TempDir &dir) {
             const std::string other = dir.WriteFile("other.zip",
                                                     BuildZip(Letters({"c.txt", "b.txt", "a.txt"}, "NEW")));
             fs::last_write_time(other, fs::last_write_time(path));
             fs::rename(other, path);
         }},
        {"truncated", [](const std::string &path, const TempDir &) { fs::resize_file(path, fs::file_size(path) / 2); }},
        {"truncated to nothing", [](const std::string &path, const TempDir &) { fs::resize_file(path, 0); }},
        {"removed", [](const std::string &path, const TempDir &) { fs::remove(path); }},
        {"removed and made again, of the same size",
         [](const std::string &path, const TempDir &) {
             fs::remove(path);
             WriteBytes(path, BuildZip(Letters({"e.txt", "a.txt", "c.txt"}, "new")));
         }},
        {"rewritten, then its last-write time set back to the old one (touch -d)",
         [](const std::string &path, const TempDir &) {
             const auto then = fs::last_write_time(path);
             OverwriteInPlace(path, BuildZip(Letters({"e.txt", "a.txt", "c.txt"}, "new")));
             fs::last_write_time(path, then);
         }},
    };
    // Right after the index is made (its times within the time step: the directory's bytes
    // are compared again), and once they are settled (the stamp alone is looked at).
    for (const bool settled : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (settled ? ", settled" : ", racy"));
            TempDir dir;
            const std::string path = dir.WriteFile("a.zip", BuildZip(before));
            // A whole second, which the Win32 build's C runtime can set again exactly.
            fs::last_write_time(path, std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path)));
            // Past the fine time step (the change time keeps its fraction where the file
            // system has one); a whole-second change time stays within its 2 s.
            if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(60));
            const Answers old = FromExports(path);
            ASSERT_EQ(old, FromWalk(path));
            ASSERT_EQ(FromExports(path), old);  // the index kept, and settled when it can be
            c.change(path, dir);
            const Answers now = FromWalk(path);
            EXPECT_NE(now, old) << "the change changed nothing a walk sees";
            EXPECT_EQ(FromExports(path), now);
            EXPECT_EQ(FromExports(path), now);
        }
    }
}

#if defined(_WIN32)
// The index keeps no handle of the archive between calls: another process's replacing
// rename onto it succeeds between two warm calls, and the second call sees the new archive.
TEST(ArchiveIndexTest, AnotherProgramReplacesTheArchiveBetweenWarmCalls) {
    TempDir dir;
    const std::string path = dir.WriteFile("a.zip", BuildZip(Letters({"a.txt", "b.txt", "c.txt"}, "old")));
    const std::string other = dir.WriteFile("other.zip", BuildZip(Letters({"d.txt", "e.txt"}, "new")));
    ASSERT_EQ(QuilvarDLL_GetFileCount(path.c_str()), 3);
    ASSERT_EQ(QuilvarDLL_FindFile(path.c_str(), "b.txt"), 1);  // warm
    // The helper beside this test's executable, run as a process of its own.
    wchar_t self[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring helper(self, length);
    helper = helper.substr(0, helper.find_last_of(L"\\/") + 1) + fs::path(QUILVAR_MOVE_OVER).wstring();
    std::wstring command = L"\"" + helper + L"\" \"" + fs::path(other).wstring() + L"\" \"" + fs::path(path).wstring() +
                           L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process));
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(status, 0u) << "the replacing rename failed with error " << status;
    EXPECT_EQ(QuilvarDLL_GetFileCount(path.c_str()), 2);
    EXPECT_EQ(QuilvarDLL_FindFile(path.c_str(), "b.txt"), -1);
    EXPECT_EQ(QuilvarDLL_FindFile(path.c_str(), "e.txt"), 1);
}
#endif

#if !defined(_WIN32)
// Where the file system's clock is coarse (ramfs takes its times from the kernel's tick), an
// archive rewritten in place keeps its size, times and end record: only its bytes tell. A
// private mount namespace gets a ramfs of its own; every answer must be a fresh walk's.
TEST(ArchiveIndexTest, ACoarseClockCannotHideARewrite) {
    TempDir dir;
    const std::string mountPoint = dir / "ramfs";
    fs::create_directory(mountPoint);
    int results[2] = {-1, -1};  // wrong answers, rewrites that left the whole stamp as it was
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // A propagation change ignores source and type; named all the same, since valgrind reads them.
        if (::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("quilvar-test", mountPoint.c_str(), "ramfs", 0, nullptr) != 0)
            ::_exit(77);
        const std::string path = mountPoint + "/a.zip";
        const std::string before = BuildZip(Letters({"a.txt", "b.txt", "c.txt"}, "old"));
        const std::string after = BuildZip(Letters({"e.txt", "a.txt", "c.txt"}, "new"));
        WriteBytes(path, before);
        int counts[2] = {0, 0};
        for (int round = 0; round < 500; ++round) {
            OverwriteInPlace(path, before);
            if (QuilvarDLL_FindFile2(path.c_str(), "b.txt", 0) != 1) ++counts[0];
            struct stat old, now;
            ::stat(path.c_str(), &old);
            OverwriteInPlace(path, after);
            ::stat(path.c_str(), &now);
            if (now.st_ino == old.st_ino && now.st_size == old.st_size && now.st_mtim.tv_nsec == old.st_mtim.tv_nsec &&
                now.st_mtim.tv_sec == old.st_mtim.tv_sec && now.st_ctim.tv_sec == old.st_ctim.tv_sec &&
                now.st_ctim.tv_nsec == old.st_ctim.tv_nsec)
                ++counts[1];
            if (QuilvarDLL_FindFile2(path.c_str(), "e.txt", 0) != 0 ||
                QuilvarDLL_FindFile2(path.c_str(), "b.txt", 0) != -1)
                ++counts[0];
        }
        ::umount(mountPoint.c_str());
        ::_exit(::write(channel[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
    }
    ::close(channel[1]);
    const ssize_t got = ::read(channel[0], results, sizeof results);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no ramfs can be mounted here (no private mount namespace allowed)";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof results));
    EXPECT_EQ(results[0], 0) << "answers of the old archive";
    RecordProperty("rewrites_with_the_same_stamp", results[1]);
    if (results[1] == 0) GTEST_SKIP() << "every rewrite changed the stamp here: the clock was not coarse";
}
#endif

#if !defined(_WIN32)
// On a file system of whole-second times (ext4 of 128-byte inodes) an archive replaced in
// the second its index was made keeps size, times and end record: only its directory tells,
// so a change time without a fraction keeps the index comparing it for 2 seconds. Each round
// starts at a second's beginning so that both writes fall in it; a rewrite in place and one
// as cp makes it (emptied, then written), each asked at once and again 2 s later.
TEST(ArchiveIndexTest, WholeSecondTimesCannotHideAReplacement) {
    TempDir dir;
    const std::string mountPoint = dir / "ext4";
    fs::create_directory(mountPoint);
    const std::string before = BuildZip(Letters({"a.txt", "b.txt", "c.txt"}, "old"));
    const std::string after = BuildZip(Letters({"e.txt", "a.txt", "c.txt"}, "new"));
    ASSERT_EQ(before.size(), after.size());
    const quilvar::test::ChildOutcome outcome = quilvar::test::RunInChild([&](int channel) {
        std::string why;
        if (!quilvar::test::MountWholeSecondExt4(dir / "ext4.img", mountPoint, why)) {
            quilvar::test::WriteAll(channel, why);
            return quilvar::test::kChildSkipped;
        }
        const std::string path = mountPoint + "/a.zip";
        std::string report;
        for (const bool inPlace : {true, false, true, false}) {
            WriteBytes(path, before);
            // Wait for a new second, then make the index and replace the file within it.
            const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            while (std::chrono::system_clock::now() < second + std::chrono::milliseconds(1050)) ::usleep(5000);
            WriteBytes(path, before);
            struct stat old, now;
            ::stat(path.c_str(), &old);
            const bool oldAnswer = QuilvarDLL_FindFile2(path.c_str(), "b.txt", 0) == 1 &&
                                   QuilvarDLL_FindFile2(path.c_str(), "b.txt", 0) == 1;
            ::usleep(50000);
            if (inPlace) {
                OverwriteInPlace(path, after);
            } else {
                WriteBytes(path, after);
            }
            ::stat(path.c_str(), &now);
            if (now.st_ctim.tv_sec != old.st_ctim.tv_sec || now.st_ctim.tv_nsec != 0)
                continue;  // not within one second
            report += oldAnswer ? "" : "old archive misread; ";
            for (const int wait : {0, 2100}) {
                ::usleep(static_cast<useconds_t>(wait) * 1000);
                if (QuilvarDLL_FindFile2(path.c_str(), "e.txt", 0) != 0 ||
                    QuilvarDLL_FindFile2(path.c_str(), "b.txt", 0) != -1)
                    report += std::string(inPlace ? "in place" : "as cp") + " after " + std::to_string(wait) + " ms; ";
            }
            report += "round; ";
        }
        ::umount(mountPoint.c_str());
        quilvar::test::WriteAll(channel, report);
        return 0;
    });
    if (outcome.status == quilvar::test::kChildSkipped) GTEST_SKIP() << outcome.output;
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    ASSERT_NE(outcome.output.find("round"), std::string::npos) << "no round fell within one second";
    std::string wrong = outcome.output;
    for (size_t at; (at = wrong.find("round; ")) != std::string::npos;) wrong.erase(at, 7);
    EXPECT_EQ(wrong, "") << "stale answers";
}
#endif

TEST(ArchiveIndexTest, AFewArchivesAreKeptAndAllGoAtUnload) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 7; ++i) {
        paths.push_back(dir.WriteFile("a" + std::to_string(i) + ".zip", BuildZip(Letters({"a.txt", "b.txt"}, "x"))));
        EXPECT_EQ(QuilvarDLL_FindFile(paths.back().c_str(), "b.txt"), 1);
        EXPECT_LE(quilvar::IndexedArchiveCount(), quilvar::kIndexedArchives);
    }
    EXPECT_EQ(quilvar::IndexedArchiveCount(), quilvar::kIndexedArchives);
    // The library's own writing drops the index of what it writes.
    ASSERT_EQ(QuilvarDLL_AddMemory(paths.back().c_str(), "c.txt", "c", 1), 1);
    EXPECT_EQ(quilvar::IndexedArchiveCount(), quilvar::kIndexedArchives - 1);
    EXPECT_EQ(QuilvarDLL_GetFileCount(paths.back().c_str()), 3);
    quilvar::LibraryUnload();
    quilvar::LibraryLoad();
    EXPECT_EQ(quilvar::IndexedArchiveCount(), 0u);
    EXPECT_EQ(QuilvarDLL_FindFile(paths.front().c_str(), "b.txt"), 1);
}

}  // namespace
