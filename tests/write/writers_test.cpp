// Many writers on one archive: updates take turns, so that none loses another's entries; a
// writer that cannot have its turn fails and changes nothing; what the old file had beside
// its content stays; a session can be dropped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_file.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::test::HostPath;
using quilvar::test::ReadFile;
using quilvar::test::StartHostProgram;
using quilvar::test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kEntriesEach = 50;

// The compression callbacks below: each pause holds the calling writer's turn meanwhile.
std::atomic<bool> called{false};
std::atomic<int> pauseMilliseconds{0};
std::atomic<int32_t> abandonedFromCallback{0};

int32_t QUILVAR_CALL Pausing(const char *, float, intptr_t) {
    called = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds.load()));
    return 0;
}

int32_t QUILVAR_CALL Abandoning(const char *, float, intptr_t) {
    abandonedFromCallback = QuilvarDLL_Archive_Abandon();
    return 0;
}

class WritersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
    }
    void TearDown() override {
        QuilvarDLL_Archive_Abandon();
        ResetSettings();
        quilvar::platform::faults::CapTurnWaits(-1);
        quilvar::platform::faults::RefuseLocks(false);
    }

    // The names written by writer `who` (one-shot AddMemory, or a session when `session`).
    static void Write(const std::string &archive, const std::string &who, bool session, std::atomic<int> &failures) {
        if (session && QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) {
            failures += kEntriesEach;
            return;
        }
        for (int i = 0; i < kEntriesEach; ++i) {
            const std::string name = who + "-" + std::to_string(i) + ".txt";
            const bool written = session ? QuilvarDLL_Archive_CompressMem(name.c_str(), name.data(), 3) == 0
                                         : QuilvarDLL_AddMemory(archive.c_str(), name.c_str(), name.data(), 3) == 1;
            if (!written) ++failures;
        }
        if (session && QuilvarDLL_Archive_Close("") != 0) failures += kEntriesEach;
    }

    // Every name each writer wrote, and the first entry, each once.
    void ExpectEveryEntry(const std::vector<std::string> &writers) const {
        const std::vector<std::string> names = RawNames(archive);
        std::multiset<std::string> expected{"first.txt"};
        for (const std::string &who : writers)
            for (int i = 0; i < kEntriesEach; ++i) expected.insert(who + "-" + std::to_string(i) + ".txt");
        EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), expected);
    }

    TempDir dir;
    const std::string archive = dir / "a.zip";
};

// Two threads of one-shot writers: each update copies the archive, adds, and puts its copy
// in place; without turns the later one drops the earlier one's entry.
TEST_F(WritersTest, TwoThreadsLoseNoEntry) {
    std::atomic<int> failures{0};
    std::thread one([&] { Write(archive, "one", false, failures); });
    std::thread two([&] { Write(archive, "two", false, failures); });
    one.join();
    two.join();
    EXPECT_EQ(failures, 0);
    ExpectEveryEntry({"one", "two"});
}

// A writer that keeps its turn longer than another will wait: the other fails and changes
// nothing; one that waits long enough gets its turn after it.
TEST_F(WritersTest, AWriterThatWaitsTooLongFailsAndChangesNothing) {
    const std::string input = dir.WriteFile("in.bin", Noise(3 * 102400, 1));
    // The holder pauses in its callback while it holds the archive's turn.
    pauseMilliseconds = 150;
    ASSERT_EQ(QuilvarDLL_SetCompressionCallback(Pausing), 0);
    const struct {
        long wait;
        int32_t result;
    } cases[] = {{50, 0}, {5000, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wait);
        quilvar::platform::faults::CapTurnWaits(c.wait);
        called = false;
        std::thread holder([&] { EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), input.c_str(), 0, 0), 1); });
        while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string during = ReadFile(archive);
        const auto start = Clock::now();
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "waiter.txt", "w", 1), c.result);
        if (c.result == 0) {
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.wait));
            EXPECT_EQ(ReadFile(archive), during) << "the waiter changed the archive";
        }
        holder.join();
    }
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "in.bin", "in.bin", "waiter.txt"}));
}

// Two writers of one new archive: the one that finishes second finds it made and fails,
// leaving the first one's archive as it was.
TEST_F(WritersTest, TheSecondCreatorOfANewArchiveFails) {
    const std::string fresh = dir / "fresh.zip";
    const std::string input = dir.WriteFile("in.bin", Noise(3 * 102400, 2));
    pauseMilliseconds = 50;
    called = false;
    ASSERT_EQ(QuilvarDLL_SetCompressionCallback(Pausing), 0);
    std::thread slow([&] { EXPECT_EQ(QuilvarDLL_AddFile(fresh.c_str(), input.c_str(), 0, 0), 0); });
    while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(QuilvarDLL_AddMemory(fresh.c_str(), "fast.txt", "f", 1), 1);
    const std::string made = ReadFile(fresh);
    slow.join();
    EXPECT_EQ(ReadFile(fresh), made);
    EXPECT_EQ(RawNames(fresh), std::vector<std::string>{"fast.txt"});
}

// A one-shot update of the archive this process's session holds would be lost when the
// session closes: it is refused at once, and the session's archive is as the session left it.
TEST_F(WritersTest, AOneShotUpdateOfTheSessionsArchiveIsRefusedAtOnce) {
    const std::string before = ReadFile(archive);
    const std::string link = dir / "link.zip";
    std::error_code noLink;
    fs::create_symlink("a.zip", link, noLink);
    const bool linked = !noLink;
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("session.txt", "s", 1), 0);
    const auto start = Clock::now();
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "one-shot.txt", "o", 1), 0);
    if (linked) {
        EXPECT_EQ(QuilvarDLL_AddMemory(link.c_str(), "one-shot.txt", "o", 1), 0);
    }
    std::thread other([&] { EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "other.txt", "o", 1), 0); });
    other.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "waited for a turn that could not end";
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "session.txt"}));

    // The same for a session that makes a new archive.
    const std::string fresh = dir / "fresh.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(fresh.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_AddMemory((dir / "./fresh.zip").c_str(), "one-shot.txt", "o", 1), 0);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    EXPECT_EQ(RawNames(fresh), std::vector<std::string>{});
}

// Abandoning a session leaves the archive byte for byte as it was before Archive_Create,
// whatever the mode; without a session, and from a callback of the session's own call, -1.
TEST_F(WritersTest, AnAbandonedSessionLeavesTheArchiveAsItWas) {
    const std::string input = dir.WriteFile("in.bin", Noise(2 * 102400, 3));
    const std::string before = ReadFile(archive);
    for (const int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), mode), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.txt", "m", 1), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(input.c_str(), 0, 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
        EXPECT_EQ(ReadFile(archive), before);
        EXPECT_EQ(QuilvarDLL_Archive_Abandon(), -1);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.txt", "m", 1), -1) << "the session is still open";
    }
    const std::string fresh = dir / "fresh.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(fresh.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.txt", "m", 1), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
    EXPECT_FALSE(fs::exists(fresh));
    std::vector<std::string> left;
    for (const auto &item : fs::directory_iterator(dir.Path())) left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.zip", "in.bin"}));

    // From the callback of the session's own call: refused, and the session goes on.
    ASSERT_EQ(QuilvarDLL_SetCompressionCallback(Abandoning), 0);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(input.c_str(), 0, 0), 0);
    EXPECT_EQ(abandonedFromCallback, -1);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "in.bin"}));
}

// A session that only sets a comment, shorter or longer than the old one: the archive ends
// with the new comment, nothing of the old one behind it (none given keeps the old one).
TEST_F(WritersTest, ACommentSetAloneEndsTheArchive) {
    std::string comment;
    for (const size_t given : {300u, 5u, 0u, 40u, 1u}) {
        SCOPED_TRACE(given);
        const std::string text(given, static_cast<char>('a' + given % 26));
        if (given != 0) comment = text;
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
        ASSERT_EQ(QuilvarDLL_Archive_Close(text.c_str()), 0);
        const std::string bytes = ReadFile(archive);
        ASSERT_GE(bytes.size(), 22 + comment.size());
        const size_t end = bytes.size() - 22 - comment.size();
        EXPECT_EQ(bytes.compare(end, 4, "PK\x05\x06", 4), 0) << "bytes after the end record";
        EXPECT_EQ(bytes.substr(end + 22), comment);
        EXPECT_EQ(RawNames(archive), std::vector<std::string>{"first.txt"});
    }
}

#if !defined(_WIN32)

// Runs body in a child process; its exit status (100 and up: the child could not run).
int InChild(const std::function<int()> &body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Two processes, one-shot writers and a session against one-shot writers.
TEST_F(WritersTest, TwoProcessesLoseNoEntry) {
    for (const bool session : {false, true}) {
        SCOPED_TRACE(session ? "a session in the child" : "one-shot writers");
        fs::remove(archive);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
        const pid_t child = ::fork();
        if (child == 0) {
            std::atomic<int> failures{0};
            Write(archive, "child", session, failures);
            ::_exit(failures == 0 ? 0 : 1);
        }
        std::atomic<int> failures{0};
        Write(archive, "parent", false, failures);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's writes failed";
        ExpectEveryEntry({"child", "parent"});
    }
}

// A forked child inherits the parent's session and read archive, which are the parent's:
// whatever the child calls (closing, dropping or replacing them, one-shot calls, exiting),
// the parent goes on writing and its close commits exactly its own entries; the child's own
// new session works. Also with new files that have names (no O_TMPFILE).
TEST_F(WritersTest, AForkedChildLeavesTheParentsArchivesAlone) {
    enum class Child { Close, Abandon, CreateOther, Read, OneShot, Exit };
    const Child cases[] = {Child::Close, Child::Abandon, Child::CreateOther, Child::Read, Child::OneShot, Child::Exit};
    const std::string reading = dir / "r.zip", other = dir / "other.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(reading.c_str(), "r1.txt", "r", 1), 1);
    ASSERT_EQ(QuilvarDLL_AddMemory(reading.c_str(), "r2.txt", "r", 1), 1);
    for (const bool named : {false, true}) {
        quilvar::platform::faults::RefuseUnnamedFiles(named);
        for (const Child child : cases) {
            SCOPED_TRACE(testing::Message() << "child case " << static_cast<int>(child) << (named ? ", named" : ""));
            fs::remove(archive);
            fs::remove(other);
            ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
            ASSERT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 1);  // indexed before the fork
            ASSERT_NE(QuilvarDLL_Archive_Read(reading.c_str()), 0);
            ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
            ASSERT_EQ(QuilvarDLL_Archive_CompressMem("parent-1.txt", "p1", 2), 0);
            const int status = InChild([&] {
                quilvar::platform::faults::CapTurnWaits(100);
                FileInfo info{};
                int failures = 0;
                // What the child finds of the inherited slots: dead, whatever it calls.
                failures += QuilvarDLL_Archive_CompressMem("child.txt", "c", 1) == 0;
                failures += QuilvarDLL_Archive_FindNext() == 0;
                failures += QuilvarDLL_Archive_FileInfo(&info) == 0;
                switch (child) {
                case Child::Close:
                    failures += QuilvarDLL_Archive_Close(nullptr) != -1;
                    break;
                case Child::Abandon:
                    failures += QuilvarDLL_Archive_Abandon() != -1;
                    break;
                case Child::CreateOther:
                    failures += QuilvarDLL_Archive_Create(other.c_str(), 0) == 0;
                    failures += QuilvarDLL_Archive_CompressMem("child.txt", "c", 1) != 0;
                    failures += QuilvarDLL_Archive_Close(nullptr) != 0;
                    break;
                case Child::Read:
                    failures += QuilvarDLL_Archive_Read(archive.c_str()) == 0;
                    failures += QuilvarDLL_Archive_FileInfo(&info) != 0;
                    failures += std::string(info.filename != nullptr ? info.filename : "") != "first.txt";
                    failures += QuilvarDLL_Archive_Close(nullptr) != -1;  // the session stays the parent's
                    failures += QuilvarDLL_Archive_FindFirst() == 0;      // its own read archive closed
                    break;
                case Child::OneShot:
                    failures += QuilvarDLL_GetFileCount(archive.c_str()) != 1;
                    failures += QuilvarDLL_AddMemory(archive.c_str(), "child.txt", "c", 1) != 0;  // the parent's turn
                    failures += QuilvarDLL_AddMemory(other.c_str(), "child.txt", "c", 1) != 1;
                    break;
                case Child::Exit:
                    std::exit(failures);
                }
                return failures;
            });
            EXPECT_EQ(status, 0) << "the child's calls went otherwise";
            FileInfo info{};
            EXPECT_EQ(QuilvarDLL_Archive_FindNext(), 0) << "the parent's read archive";
            EXPECT_EQ(QuilvarDLL_Archive_FileInfo(&info), 0);
            EXPECT_STREQ(info.filename, "r2.txt");
            EXPECT_EQ(QuilvarDLL_Archive_CompressMem("parent-2.txt", "p2", 2), 0);
            EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
            EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "parent-1.txt", "parent-2.txt"}));
            if (child == Child::CreateOther || child == Child::OneShot) {
                EXPECT_EQ(RawNames(other), std::vector<std::string>{"child.txt"});
            }
            std::vector<std::string> left;
            for (const auto &item : fs::directory_iterator(dir.Path())) left.push_back(item.path().filename().string());
            std::sort(left.begin(), left.end());
            std::vector<std::string> expected{"a.zip", "r.zip"};
            if (child == Child::CreateOther || child == Child::OneShot) expected = {"a.zip", "other.zip", "r.zip"};
            EXPECT_EQ(left, expected) << "a file left behind";
        }
    }
    quilvar::platform::faults::RefuseUnnamedFiles(false);
}

// The files of the library's own name form in the archive's folder, by name.
std::vector<std::string> OwnNamedFiles(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(folder))
        if (quilvar::IsUpdateFileName(item.path().filename().string())) names.push_back(item.path().string());
    return names;
}

// Where the file system refuses locks (ENOLCK, as some network file systems do), updates
// take turns through a lock file beside the archive: processes of one-shot writers lose no
// entry, and no lock file stays. A lock file of another host (another boot id) is waited
// for and kept; one of this host whose process is gone, or whose pid is now another
// process (a live pid with another start time), is taken over.
TEST_F(WritersTest, WithoutLocksALockFileTakesTheTurns) {
    quilvar::platform::faults::RefuseLocks(true);
    std::vector<std::string> writers;
    std::vector<pid_t> children;
    for (int p = 0; p < 6; ++p) {
        writers.push_back("p" + std::to_string(p));
        const pid_t child = ::fork();
        if (child == 0) {
            std::atomic<int> failures{0};
            Write(archive, writers.back(), false, failures);
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    ExpectEveryEntry(writers);
    EXPECT_EQ(OwnNamedFiles(dir.Path()), std::vector<std::string>{}) << "a lock file stayed";

    // The lock file a session holds: its name, and what it says of this host.
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    const std::vector<std::string> held = OwnNamedFiles(dir.Path());
    ASSERT_EQ(held.size(), 1u);
    const std::string lockFile = held[0], ours = ReadFile(lockFile);
    EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
    char boot[128] = {}, host[300] = {};
    long pid = 0;
    unsigned long long start = 0;
    ASSERT_EQ(std::sscanf(ours.c_str(), "%127s %299s %ld %llu", boot, host, &pid, &start), 4) << ours;
    EXPECT_EQ(pid, static_cast<long>(::getpid()));
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string thisHost = std::string(boot) + " " + host + " ";
    const struct {
        const char *label;
        std::string text;
        bool takenOver;
    } cases[] = {
        {"another boot id", std::string("0123abcd-another-boot ") + host + " 1 1\n", false},
        {"this host, a gone process", thisHost + std::to_string(gone) + " " + std::to_string(start) + "\n", true},
        {"this host, a live pid that another process had", thisHost + std::to_string(::getpid()) + " 1\n", true},
    };
    quilvar::platform::faults::CapTurnWaits(300);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        {
            std::ofstream planted(lockFile, std::ios::binary | std::ios::trunc);
            planted << c.text;
        }
        const std::string before = ReadFile(archive);
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "late.txt", "l", 1), c.takenOver ? 1 : 0);
        if (c.takenOver) {
            EXPECT_FALSE(fs::exists(lockFile)) << "the lock file taken over stayed";
        } else {
            EXPECT_EQ(ReadFile(archive), before);
            EXPECT_EQ(ReadFile(lockFile), c.text) << "another host's lock file was touched";
            fs::remove(lockFile);
        }
        // The archive is another file now: the next lock file has its name.
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
        const std::vector<std::string> now = OwnNamedFiles(dir.Path());
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
        const_cast<std::string &>(lockFile) = now[0];
    }
    quilvar::platform::faults::RefuseLocks(false);
}

// Another program that changes the archive during a session without taking its turn (an
// in-place append by Python's zipfile, one comment byte rewritten with the size and
// last-write time put back while they are too recent to trust) fails the commit with
// "changed by another program"; their archive stays as they left it. So for a session that
// adds, and for one that removes or renames, whose commit copies the kept entries through
// the handle it checks.
TEST_F(WritersTest, AChangeByAnotherProgramFailsTheCommit) {
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ASSERT_EQ(QuilvarDLL_Archive_Close("a comment"), 0);
    struct Change {
        const char *label;
        std::function<bool()> apply;
    };
    const std::vector<Change> changes = {
        {"one comment byte, size and last-write time put back",
         [&] {
             int64_t seconds = 0, nanoseconds = 0;
             std::string bytes = ReadFile(archive);
             if (!quilvar::test::WriteTime(archive, seconds, nanoseconds)) return false;
             bytes.back() = bytes.back() == 'x' ? 'y' : 'x';
             std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(bytes.size() - 1));
             file.put(bytes.back());
             file.close();
             return quilvar::test::SetWriteTime(archive, seconds, nanoseconds);
         }},
        {"an entry appended by Python's zipfile",
         [&] {
             return quilvar::test::PeersAvailable() &&
                    quilvar::test::Run({"python3", "-c",
                                        "import sys, zipfile\n"
                                        "with zipfile.ZipFile(sys.argv[1], 'a') as z: z.writestr('theirs.txt', 't')",
                                        archive})
                            .status == 0;
         }},
    };
    const struct {
        const char *label;
        std::function<void()> edit;
    } sessions[] = {
        {"adds", [] { ASSERT_EQ(QuilvarDLL_Archive_CompressMem("mine.txt", "m", 1), 0); }},
        {"removes", [] { ASSERT_EQ(QuilvarDLL_Archive_Remove("first.txt"), 1); }},
        {"renames and adds",
         [] {
             ASSERT_EQ(QuilvarDLL_Archive_Rename("first.txt", "second.txt"), 1);
             ASSERT_EQ(QuilvarDLL_Archive_CompressMem("mine.txt", "m", 1), 0);
         }},
    };
    for (const auto &session : sessions) {
        for (const Change &change : changes) {
            SCOPED_TRACE(std::string(session.label) + ", " + change.label);
            // Times in the future stay too recent to trust for the whole session.
            int64_t seconds = 0, nanoseconds = 0;
            ASSERT_TRUE(quilvar::test::WriteTime(archive, seconds, nanoseconds));
            ASSERT_TRUE(quilvar::test::SetWriteTime(archive, seconds + 30, 0));
            ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
            session.edit();
            if (!change.apply()) {
                QuilvarDLL_Archive_Abandon();
                continue;  // no peer to append with
            }
            const std::string theirs = ReadFile(archive);
            EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), -1);
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_CHANGED_BY_ANOTHER);
            EXPECT_EQ(ReadFile(archive), theirs) << "their archive was replaced";
        }
    }
}

// A link loop at the archive path is not replaced by an archive.
TEST_F(WritersTest, ALinkLoopFailsAndStaysALink) {
    const std::string a = dir / "loop-a.zip", b = dir / "loop-b.zip";
    ASSERT_EQ(::symlink("loop-b.zip", a.c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.zip", b.c_str()), 0);
    const std::string input = dir.WriteFile("in.txt", "x");
    EXPECT_EQ(QuilvarDLL_AddMemory(a.c_str(), "m.txt", "m", 1), 0);
    EXPECT_EQ(QuilvarDLL_AddFile(a.c_str(), input.c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Create(a.c_str(), 0), 0);
    struct stat info;
    for (const std::string &path : {a, b}) {
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << path << " was replaced";
    }
}

// A chain of links at the archive path: 40, as many as the system follows, reach the
// archive, which every writer updates; 41 fail every writer, each link still a link and
// the archive behind them byte for byte as it was.
TEST_F(WritersTest, AChainOfMoreThanFortyLinksFailsEveryWriter) {
    const std::string real = dir / "real.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(real.c_str(), "first.txt", "first", 5), 1);
    const std::string input = dir.WriteFile("in.txt", "x");
    for (const int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        std::vector<std::string> chain;
        for (int i = 0; i < links; ++i)
            chain.push_back(dir / ("link" + std::to_string(links) + "-" + std::to_string(i)));
        for (int i = 0; i < links; ++i)
            ASSERT_EQ(::symlink(i + 1 < links ? chain[static_cast<size_t>(i + 1)].c_str() : real.c_str(),
                                chain[static_cast<size_t>(i)].c_str()),
                      0);
        const char *head = chain.front().c_str();
        const bool follows = links <= 40;
        const std::string before = ReadFile(real);
        EXPECT_EQ(QuilvarDLL_AddMemory(head, "m.txt", "m", 1), follows ? 1 : 0);
        EXPECT_EQ(QuilvarDLL_AddFile(head, input.c_str(), 0, 0), follows ? 1 : 0);
        for (const int mode : {0, 1, 2}) {
            SCOPED_TRACE("mode " + std::to_string(mode));
            const intptr_t opened = QuilvarDLL_Archive_Create(head, mode);
            if (opened != 0) {
                EXPECT_EQ(QuilvarDLL_Archive_CompressMem("s.txt", "s", 1), 0);
                EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), follows ? 0 : -1);
            }
            EXPECT_EQ(opened != 0, follows) << "the session opened";
            if (follows) {
                ASSERT_EQ(QuilvarDLL_AddMemory(real.c_str(), "first.txt", "first", 5), 1);  // mode 0 emptied it
            }
        }
        if (!follows) {
            EXPECT_EQ(ReadFile(real), before);
        }
        struct stat info;
        for (const std::string &link : chain) {
            ASSERT_EQ(::lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << link << " was replaced";
        }
        EXPECT_GT(QuilvarDLL_GetFileCount(real.c_str()), 0);
    }
}

// A POSIX ACL as the system stores it (system.posix_acl_access): owner rw, the user
// `denied` nothing, the group and others r.
std::string AclDenying(uint32_t denied) {
    std::string acl;
    const auto put = [&acl](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);  // the format's version
    const struct {
        uint16_t tag, permissions;
        uint32_t id;
    } entries[] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 0, denied}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
    for (const auto &e : entries) put(e.tag, 2), put(e.permissions, 2), put(e.id, 4);
    return acl;
}

std::string Attribute(const std::string &path, const char *name) {
    std::string value(4096, '\0');
    const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? std::string("(none)") : value.substr(0, static_cast<size_t>(size));
}

// The ACL and the extended attributes of the archive are those of the new one, so that a
// user it denies is still denied.
TEST_F(WritersTest, AclsAndExtendedAttributesCarryOver) {
    const std::string acl = AclDenying(65534);
    if (::setxattr(archive.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        ::setxattr(archive.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "the file system of " << dir.Path() << " takes no ACL or user attribute";
    const std::string aclBefore = Attribute(archive, "system.posix_acl_access");
    struct stat before;
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "m.txt", "m", 1), 1);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("s.txt", "s", 1), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "m.txt", "s.txt"}));
    EXPECT_EQ(Attribute(archive, "system.posix_acl_access"), aclBefore);
    EXPECT_EQ(Attribute(archive, "user.note"), "kept");
    struct stat after;
    ASSERT_EQ(::stat(archive.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (::geteuid() == 0) {
        // The denied user, in the group of the archive's others, cannot read it.
        const int status = InChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            return ::access(archive.c_str(), R_OK) == 0 ? 1 : 0;
        });
        EXPECT_EQ(status, 0) << "the denied user can read the archive";
    }
}

// A group the updater cannot give the new file: refused where the group had access that
// others lack (it would pass to the updater's group), taken where it had none more.
TEST_F(WritersTest, AGroupThatCannotBeKeptFailsTheUpdateWhereItMatters) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the archive a group its updater is not in";
    const std::string folder = dir / "shared";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const struct {
        mode_t mode;
        int32_t result;
    } cases[] = {{0660, 0}, {0640, 0}, {0666, 1}, {0604, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        const std::string shared = folder + "/g.zip";
        fs::copy_file(archive, shared, fs::copy_options::overwrite_existing);
        // Owned by the updater, in the group root, which the updater is not in.
        ASSERT_EQ(::chown(shared.c_str(), 65534, 0), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.mode | 0200), 0);
        const std::string before = ReadFile(shared);
        const int status = InChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            return QuilvarDLL_AddMemory(shared.c_str(), "m.txt", "m", 1);
        });
        ASSERT_NE(status, 100) << "cannot drop privileges";
        EXPECT_EQ(status, c.result);
        struct stat info;
        ASSERT_EQ(::stat(shared.c_str(), &info), 0);
        if (c.result == 0) {
            EXPECT_EQ(ReadFile(shared), before);
            EXPECT_EQ(info.st_gid, 0u);
        } else {
            EXPECT_EQ(info.st_mode & 07777, c.mode | 0200);
        }
    }
}

// An owner or group the updater or extractor cannot keep moves the old owner and the old
// group's members to other bits: where those bits grant more (0646: group 0's members
// would go from read to read-write; 0466: the old owner from read to read-write), the
// update and the extraction over the file fail and change nothing; where nothing widens,
// both go ahead as before.
TEST_F(WritersTest, AnOwnerThatCannotBeKeptFailsWhereAccessWouldWiden) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files an owner their writer cannot keep";
    const std::string folder = dir / "owners";
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool widens;
    } cases[] = {
        {0, 0, 0646, true},      // the old group's members gain write
        {2, 2, 0466, true},      // the old owner gains write
        {0, 0, 0666, false},     // everyone had everything
        {0, 65534, 0664, false}  // the group stays, the old owner keeps at least as much
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid << " " << std::oct << c.mode);
        const std::string shared = folder + "/o.zip";
        const std::string existing = folder + "/first.txt";
        fs::copy_file(archive, shared, fs::copy_options::overwrite_existing);
        std::ofstream(existing, std::ios::binary | std::ios::trunc) << "earlier";
        for (const std::string &path : {shared, existing}) {
            ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        const std::string archiveBefore = ReadFile(shared);
        const int status = InChild([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
            int result = 0;
            if (QuilvarDLL_AddMemory(shared.c_str(), "m.txt", "m", 1) == 1) {
                result |= 1;
            } else if (QuilvarDLL_GetLastFailure() != QUILVAR_CAUSE_ACCESS_DENIED) {
                result |= 4;
            }
            if (QuilvarDLL_ExtractFile(shared.c_str(), 0, folder.c_str(), 0, 0) == 1) {
                result |= 2;
            } else if (QuilvarDLL_GetLastFailure() != QUILVAR_CAUSE_ACCESS_DENIED) {
                result |= 8;
            }
            return result;
        });
        ASSERT_NE(status, 100) << "cannot drop privileges";
        EXPECT_EQ(status, c.widens ? 0 : 3) << "1: updated, 2: extracted, 4 and 8: another cause";
        struct stat info;
        for (const std::string &path : {shared, existing}) {
            SCOPED_TRACE(path);
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.mode);
            if (c.widens) {
                EXPECT_EQ(info.st_uid, c.uid);
                EXPECT_EQ(info.st_gid, c.gid);
            }
        }
        EXPECT_EQ(ReadFile(existing), c.widens ? "earlier" : "first");
        if (c.widens) {
            EXPECT_EQ(ReadFile(shared), archiveBefore);
        }
    }
}

#else

constexpr char kChildArchive[] = "QUILVAR_WRITER_ARCHIVE";
constexpr char kChildSession[] = "QUILVAR_WRITER_SESSION";

// The child of the test below: this program, running only this test.
TEST(WritersChild, Writes) {
    char archive[MAX_PATH];
    if (::GetEnvironmentVariableA(kChildArchive, archive, sizeof archive) == 0)
        GTEST_SKIP() << "runs only as the child of WritersTest.TwoProcessesLoseNoEntry";
    std::ofstream(std::string(archive) + ".started") << "started";
    std::atomic<int> failures{0};
    for (int i = 0; i < 50 && !fs::exists(std::string(archive) + ".go"); ++i) ::Sleep(20);
    char session[4] = "";
    ::GetEnvironmentVariableA(kChildSession, session, sizeof session);
    const std::string path = archive;
    const std::string who = "child";
    if (std::string(session) == "1" && QuilvarDLL_Archive_Create(path.c_str(), 2) == 0) ::ExitProcess(1);
    for (int i = 0; i < kEntriesEach; ++i) {
        const std::string name = who + "-" + std::to_string(i) + ".txt";
        const bool written = std::string(session) == "1"
                                 ? QuilvarDLL_Archive_CompressMem(name.c_str(), name.data(), 3) == 0
                                 : QuilvarDLL_AddMemory(path.c_str(), name.c_str(), name.data(), 3) == 1;
        if (!written) ++failures;
    }
    if (std::string(session) == "1" && QuilvarDLL_Archive_Close("") != 0) ::ExitProcess(1);
    ::ExitProcess(failures == 0 ? 0 : 1);
}

// Runs Python on the system below wine with the archive's Unix name as its first argument
// and waits for it: wine gives no handle to wait on, so the script's last act writes what
// it has to say to a file, made whole by a rename. Returns that text ("" when it failed).
std::string RunHostPython(const std::string &archive, const std::string &script) {
    const std::string said = archive + ".said";
    fs::remove(said);
    const std::string whole = "import os, sys, zipfile\n" + script +
                              "\nopen(sys.argv[2] + '.part', 'w').write(said)\nos.replace(sys.argv[2] + '.part', "
                              "sys.argv[2])\n";
    if (!StartHostProgram("/usr/bin/python3", {"-c", whole, HostPath(archive), HostPath(said)})) return "";
    for (int wait = 0; wait < 1000 && !fs::exists(said); ++wait) ::Sleep(10);
    return fs::exists(said) ? ReadFile(said) : "";
}

// Python's zipfile's word on the archive: its names and whether every entry reads back.
std::string PythonSays(const std::string &archive) {
    return RunHostPython(archive, "z = zipfile.ZipFile(sys.argv[1])\n"
                                  "said = ' '.join(z.namelist()) + (' sound' if z.testzip() is None else ' damaged')");
}

// Runs a Windows program (wine's own cmd) in the archive's folder and waits for its end.
DWORD RunWindowsCommand(const std::string &folder, const std::string &command) {
    std::string line = "cmd.exe /c " + command;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, folder.c_str(),
                          &startup, &process))
        return ~DWORD{0};
    ::WaitForSingleObject(process.hProcess, 30000);
    DWORD code = ~DWORD{0};
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

// Other programs change the archive while a session holds it. The session keeps the copy's
// handle open sharing only reading and deletion, so a Windows program can neither write to
// it in place (wine's cmd appending a line) nor move another file over it (wine refuses the
// rename of a file open elsewhere): the session's result goes in whole, and once it is done
// the same command goes through. What the sharing does not stop is seen at the commit: an
// in-place append by Python's zipfile on the system below wine (which wine's sharing does not
// bind) or another archive renamed over it from there: the session fails, cause changed by
// another program, and their archive stays as they left it.
TEST_F(WritersTest, WhatAnotherProgramDoesDuringASessionIsRefusedOrSeen) {
    if (HostPath(archive).empty()) GTEST_SKIP() << "runs Python's zipfile of the system below wine";
    const std::string other = dir / "other.zip";
    struct Change {
        const char *label;
        std::function<void()> apply;
        std::string theirNames;  // empty: refused, the session's result is expected
    };
    const std::vector<Change> changes = {
        {"cmd appends a line in place", [&] { RunWindowsCommand(dir.Path().string(), "echo theirs>>a.zip"); }, ""},
        {"cmd moves another archive over it",
         [&] {
             if (!fs::exists(other)) {
                 EXPECT_EQ(QuilvarDLL_AddMemory(other.c_str(), "moved.txt", "m", 1), 1);
             }
             RunWindowsCommand(dir.Path().string(), "move /y other.zip a.zip");
         },
         ""},
        {"Python's zipfile appends in place from below wine",
         [&] {
             EXPECT_EQ(RunHostPython(archive,
                                     "with zipfile.ZipFile(sys.argv[1], 'a') as z: z.writestr('python.txt', 'p')\n"
                                     "said = 'done'"),
                       "done");
         },
         "first.txt python.txt sound"},
        {"Python renames another archive over it from below wine",
         [&] {
             EXPECT_EQ(RunHostPython(archive,
                                     "with zipfile.ZipFile(sys.argv[1] + '.new', 'w') as z: z.writestr('renamed.txt', "
                                     "'r')\nos.replace(sys.argv[1] + '.new', sys.argv[1])\nsaid = 'done'"),
                       "done");
         },
         "renamed.txt sound"},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.label);
        fs::remove(archive);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
        ASSERT_EQ(QuilvarDLL_Archive_CompressMem("session.txt", "s", 1), 0);
        const std::string before = ReadFile(archive);
        change.apply();
        const std::string theirs = ReadFile(archive);
        if (change.theirNames.empty()) {
            EXPECT_EQ(theirs, before) << "the sharing let it through";
            EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
            EXPECT_EQ(PythonSays(archive), "first.txt session.txt sound");
            const std::string ours = ReadFile(archive);
            change.apply();
            EXPECT_NE(ReadFile(archive), ours) << "refused for another reason than the session";
        } else {
            ASSERT_NE(theirs, before) << "their change was not made";
            EXPECT_EQ(QuilvarDLL_Archive_Close(""), -1);
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_CHANGED_BY_ANOTHER);
            EXPECT_EQ(ReadFile(archive), theirs) << "their archive was replaced";
            EXPECT_EQ(PythonSays(archive), change.theirNames);
        }
        QuilvarDLL_Archive_Abandon();
    }
}

// The turn's name cannot be learnt without reading the archive: a program that may only
// see the file holds a mutex named by what opening it for no access tells (its volume serial
// and file index), and no writer waits for it. (One that can read the archive can still hold
// the turn, as a writer holds it: writers wait and fail, nothing changes; as above.)
TEST_F(WritersTest, NoTurnIsHeldByWhatAnyoneCanSeeOfTheFile) {
    const HANDLE file = ::CreateFileA(archive.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(::GetFileInformationByHandle(file, &info));
    ::CloseHandle(file);
    char name[96];
    wsprintfA(name, "Global\\Quilvar-turn-%08lx-%08lx%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
              static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
    std::atomic<bool> holding{false}, done{false};
    std::thread squatter([&] {
        const HANDLE global = ::CreateMutexA(nullptr, TRUE, name);
        const HANDLE local = ::CreateMutexA(nullptr, TRUE, name + 7);  // without "Global\\"
        holding = true;
        while (!done) ::Sleep(5);
        for (const HANDLE mutex : {global, local})
            if (mutex != nullptr) ::CloseHandle(mutex);
    });
    while (!holding) ::Sleep(1);
    quilvar::platform::faults::CapTurnWaits(2000);
    const auto start = Clock::now();
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "second.txt", "second", 6), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500)) << "the writer waited for the squatter";
    done = true;
    squatter.join();
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "second.txt"}));
}

// Two processes: the child is this program, its writes begun when the parent's are.
TEST_F(WritersTest, TwoProcessesLoseNoEntry) {
    for (const bool session : {false, true}) {
        SCOPED_TRACE(session ? "a session in the child" : "one-shot writers");
        fs::remove(archive);
        fs::remove(archive + ".started");
        fs::remove(archive + ".go");
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
        char program[MAX_PATH];
        ::GetModuleFileNameA(nullptr, program, sizeof program);
        std::string command = std::string("\"") + program + "\" --gtest_filter=WritersChild.Writes";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ::SetEnvironmentVariableA(kChildArchive, archive.c_str());
        ::SetEnvironmentVariableA(kChildSession, session ? "1" : "0");
        const BOOL started = ::CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                              &startup, &process);
        ::SetEnvironmentVariableA(kChildArchive, nullptr);
        ::SetEnvironmentVariableA(kChildSession, nullptr);
        ASSERT_TRUE(started);
        for (int wait = 0; wait < 3000 && !fs::exists(archive + ".started"); ++wait) ::Sleep(10);
        std::ofstream(archive + ".go") << "go";
        std::atomic<int> failures{0};
        Write(archive, "parent", false, failures);
        ::WaitForSingleObject(process.hProcess, 120000);
        DWORD status = 1;
        ::GetExitCodeProcess(process.hProcess, &status);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(status, 0u) << "the child's writes failed";
        ExpectEveryEntry({"child", "parent"});
    }
}

#endif

}  // namespace
