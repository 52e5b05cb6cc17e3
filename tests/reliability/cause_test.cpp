// Why a call failed, through the exports: each cause made to happen for real by each export
// that can meet it, with its public value; a later success leaves it; the first cause of a
// call wins over a clean-up's; a batch says "none" when every record succeeded.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#endif

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content.h"
#include "library_settings.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

// Reads the cause as the calling thread sees it, so it must be called on the thread that failed
// and before another failing call there replaces the value.
int32_t Cause() { return QuilvarDLL_GetLastFailure(); }

// The stored bytes of one entry with its method changed in both headers (and the
// encryption flag where asked): what another tool writes for a method this library lacks.
std::string WithMethod(std::string bytes, uint16_t method, bool encrypted) {
    // In the ZIP format the method lies 8 bytes into a local header and 10 bytes into a central
    // one, with the flags 2 bytes before it in both, so one offset serves both edits. The search
    // takes any occurrence of a signature for a header: entry names and content passed through
    // here must not contain one.
    for (const auto &[signature, at] : {std::pair{std::string("PK\x03\x04", 4), 8}, {std::string("PK\x01\x02", 4), 10}})
        for (size_t header = bytes.find(signature); header != std::string::npos;
             header = bytes.find(signature, header + 4)) {
            // Little-endian, as the format stores its numbers: method 12 becomes the bytes 0x0C
            // 0x00, method 99 becomes 0x63 0x00.
            bytes[header + at] = static_cast<char>(method & 0xFF);
            bytes[header + at + 1] = static_cast<char>(method >> 8);
            // Bit 0 of the flags marks an encrypted entry; the OR keeps the other flag bits as
            // they were built.
            if (encrypted) bytes[header + at - 2] = static_cast<char>(bytes[header + at - 2] | 1);
        }
    return bytes;
}

// An AES entry as WinZip writes it: method 99, encrypted, its AES extra field.
std::string AesArchive(const std::string &name) {
    // The content is plain text, not AES output: the entry is to be refused for its headers,
    // before its data matters.
    TestEntry entry(name, std::string(64, 'a'));
    // Little-endian fields: id 0x9901, size 7, version 2, "AE", strength 3, real method 0;
    // 2+2+2+2+1+2 makes 11 bytes. The length is given because the zeros inside would end a C
    // string after the third byte. The literal is split before "AE" because A and E are hex
    // digits, which \x00 would otherwise take in.
    entry.centralExtra = std::string("\x01\x99\x07\x00\x02\x00"
                                     "AE\x03\x00\x00",
                                     11);
    return WithMethod(BuildZip(TestArchive({entry})), 99, true);
}

// What every row needs: archives of each kind, a destination, a file to add.
struct Fixtures {
    // Must stay the first member: members are initialised in the order of declaration, and the
    // initialisers below write into this folder.
    TempDir dir;
    const std::string good = dir.WriteFile("good.zip", BuildZip(TestArchive({TestEntry("a.txt", "alpha")})));
    const std::string junk = dir.WriteFile("junk.zip", "this is no archive, only text long enough to be looked at");
    const std::string missing = dir / "missing.zip";
    const std::string aes = dir.WriteFile("aes.zip", AesArchive("secret.txt"));
    // Method 12 is bzip2. Only the number in the headers is changed, so the data is no bzip2
    // stream; the row tests the refusal of the method.
    const std::string bzip2 = dir.WriteFile("bzip2.zip",
                                            WithMethod(BuildZip(TestArchive({TestEntry("b.txt", "bz")})), 12, false));
    const std::string outside = dir.WriteFile("outside.zip", BuildZip(TestArchive({TestEntry("../evil.txt", "evil")})));
    const std::string folderEntry = dir.WriteFile("folder.zip", BuildZip(TestArchive({TestEntry("dir/")})));
    // 304 characters: within the 65535 that an entry name may have, but beyond the 255 of a file
    // name, so the archive can be read while its entry cannot be created on disk.
    const std::string longEntry = dir.WriteFile(
        "long-entry.zip", BuildZip(TestArchive({TestEntry(std::string(300, 'n') + ".txt", "n")})));
    const std::string file = dir.WriteFile("file.txt", "some content");
    const std::string destination = dir / "out";
    const std::string scratch = dir / "scratch.zip";
    // Not const like the others, because it can be made only in the constructor's body, once the
    // password is set.
    std::string secret;  // made with the library, password "right"

    // The password is set just around the addition that makes secret.zip, so rows that want one
    // must set it themselves. The check is an EXPECT because googletest's ASSERT macros return
    // from the function, which does not compile in a constructor.
    Fixtures() {
        QuilvarDLL_SetArchivePassword("right");
        secret = dir / "secret.zip";
        const std::string content(5000, 's');
        EXPECT_EQ(QuilvarDLL_AddMemory(secret.c_str(), "s.txt", content.data(), 5000), 1);
        QuilvarDLL_SetArchivePassword(nullptr);
    }
};

// A cause other than `expected`, set by a failure of its own, so that a row shows that its
// call set the cause.
void Prime(const Fixtures &f, int32_t expected) {
    // The missing archive gives "no such file" and serves for other expectations; where that is
    // the very cause expected, the junk archive gives "damaged" instead. With "none" expected the
    // missing archive is used, so a later "none" must have been written by the call under test.
    const std::string &other = expected == QUILVAR_CAUSE_NO_SUCH_FILE ? f.junk : f.missing;
    // An ASSERT here ends Prime alone, not the test that called it; the failure is still recorded
    // and the caller goes on.
    ASSERT_EQ(QuilvarDLL_GetFileCount(other.c_str()), -1);
    ASSERT_NE(Cause(), expected);
}

// Successes of several kinds leave the cause as it was.
void ExpectSuccessesLeave(const Fixtures &f, int32_t cause) {
    // The three kinds are a read, a write and an extraction. The cause is compared after each one,
    // so that a failure names the success that changed it. The files used are the good archive,
    // the scratch archive and the destination; a caller must not have any of them locked or held.
    EXPECT_EQ(QuilvarDLL_GetFileCount(f.good.c_str()), 1);
    EXPECT_EQ(Cause(), cause) << "a count that succeeded changed it";
    EXPECT_EQ(QuilvarDLL_AddMemory(f.scratch.c_str(), "x.txt", "x", 1), 1);
    EXPECT_EQ(Cause(), cause) << "an addition that succeeded changed it";
    EXPECT_EQ(QuilvarDLL_ExtractFile(f.good.c_str(), 0, f.destination.c_str(), 0, 0), 1);
    EXPECT_EQ(Cause(), cause) << "an extraction that succeeded changed it";
}

// The lambdas in the tables capture the fixtures and the test's locals by reference, so rows may
// run only while those are alive, which is so as long as they run inside the test that builds
// them.
struct Row {
    const char *what;
    int32_t cause;
    std::function<bool()> failed;  // makes the call; true when its result is the failure
};

// For each row: set a different cause, make the failing call, compare the cause, then check that
// successes leave it. The checks are EXPECTs, so one bad row does not hide those after it, and the
// trace names the row that failed.
void RunRows(const Fixtures &f, const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Prime(f, row.cause);
        EXPECT_TRUE(row.failed()) << "the call did not fail";
        EXPECT_EQ(Cause(), row.cause);
        ExpectSuccessesLeave(f, row.cause);
        // Some rows leave a session open, such as the compress rows, and the next row must not
        // find it. It comes after the last look at the cause, so whatever this call does to the
        // cause is not taken for the row's result; the next Prime sets it anew.
        QuilvarDLL_Archive_Close(nullptr);
    }
}

// The library keeps its settings and its open session between calls, so each test is bracketed by
// resets; otherwise a password, a callback or a session of one test would reach the next.
class CauseTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLibrary(); }
    void TearDown() override {
        ResetLibrary();
        // Ends a write session that a test left open, for instance because an ASSERT returned
        // early; its result does not matter here.
        QuilvarDLL_Archive_Abandon();
        // Takes back the cap of 100 that the two tests of a held turn set, so that it does not
        // shorten waits in later tests.
        quilvar::platform::faults::CapTurnWaits(-1);
    }
};

// ---- What any system gives: archives, entries, names, passwords, the turn -------------------

TEST_F(CauseTest, EachExportTellsWhatWentWrongWithTheArchiveOrItsEntries) {
    Fixtures f;
    const char *dest = f.destination.c_str();
    FileInfo info{};
    // 64 bytes is just the size of the AES entry's content, so an extraction to memory cannot fail
    // there for want of room, which would give 0 and another cause.
    std::string block(64, '\0');
    // Grouped by the public value of the cause. The exports do not share one failure result (0,
    // -1, QUILVAR_ERRNO and negative codes all occur), so each lambda compares with the result of
    // its own export and hands back a plain bool.
    const std::vector<Row> rows = {
        // 1: no such file
        {"count, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_GetFileCount(f.missing.c_str()) == -1; }},
        {"describe, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_GetFileInfo(f.missing.c_str(), 0, &info) == 0; }},
        {"find, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_FindFile(f.missing.c_str(), "a") == -1; }},
        {"read archive, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_Archive_Read(f.missing.c_str()) == 0; }},
        {"extract, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_ExtractFile(f.missing.c_str(), 0, dest, 0, 0) == 0; }},
        {"extract by pattern, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_ExtractFiles(f.missing.c_str(), "*.*", dest, 0, 0) == 0; }},
        {"extract to memory, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_ExtractMemory(f.missing.c_str(), 0, block.data(), 64) == 0; }},
        {"session on an archive, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_Archive_Create(f.missing.c_str(), 2) == 0; }},
        {"add a file, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_AddFile(f.scratch.c_str(), (f.dir / "none.txt").c_str(), 0, 0) == 0; }},
        {"add a folder, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_AddFiles(f.scratch.c_str(), (f.dir / "none\\*.*").c_str(), 0, 0, 0) == 0; }},
        {"compress a file, missing", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] {
             // The session has to be open first, else the compression would fail for lack of one
             // and not for the missing file. It stays open until RunRows closes it.
             QuilvarDLL_Archive_Create((f.dir / "session.zip").c_str(), 0);
             return QuilvarDLL_Archive_Compress((f.dir / "none.txt").c_str(), 0, 0) == QUILVAR_ERRNO;
         }},
        {"describe, no such entry", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_GetFileInfo(f.good.c_str(), 5, &info) == 0; }},
        {"extract, no such entry", QUILVAR_CAUSE_NO_SUCH_FILE,
         [&] { return QuilvarDLL_ExtractFile(f.good.c_str(), 5, dest, 0, 0) == 0; }},
        // 8: not an archive
        {"count, junk", QUILVAR_CAUSE_DAMAGED, [&] { return QuilvarDLL_GetFileCount(f.junk.c_str()) == -1; }},
        {"describe, junk", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_GetFileInfo(f.junk.c_str(), 0, &info) == 0; }},
        {"find, junk", QUILVAR_CAUSE_DAMAGED, [&] { return QuilvarDLL_FindFile2(f.junk.c_str(), "a", 1) == -1; }},
        {"read archive, junk", QUILVAR_CAUSE_DAMAGED, [&] { return QuilvarDLL_Archive_Read(f.junk.c_str()) == 0; }},
        {"extract, junk", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_ExtractFile(f.junk.c_str(), 0, dest, 0, 0) == 0; }},
        {"extract by pattern, junk", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_ExtractFiles(f.junk.c_str(), "*.*", dest, 0, 0) == 0; }},
        {"extract to memory, junk", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_ExtractMemory(f.junk.c_str(), 0, block.data(), 64) == 0; }},
        {"add memory, junk kept", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_AddMemory(f.junk.c_str(), "x.txt", "x", 1) == 0; }},
        {"add a file, junk kept", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_AddFile(f.junk.c_str(), f.file.c_str(), 0, 0) == 0; }},
        {"add a folder, junk kept", QUILVAR_CAUSE_DAMAGED,
         [&] { return QuilvarDLL_AddFiles(f.junk.c_str(), (f.dir / "*.txt").c_str(), 0, 0, 0) == 0; }},
        {"session on junk", QUILVAR_CAUSE_DAMAGED, [&] { return QuilvarDLL_Archive_Create(f.junk.c_str(), 2) == 0; }},
        // 9: unsupported method or encryption
        {"extract, AES", QUILVAR_CAUSE_UNSUPPORTED,
         [&] { return QuilvarDLL_ExtractFile(f.aes.c_str(), 0, dest, 0, 0) == 0; }},
        {"extract to memory, AES", QUILVAR_CAUSE_UNSUPPORTED,
         [&] { return QuilvarDLL_ExtractMemory(f.aes.c_str(), 0, block.data(), 64) == QUILVAR_BADZIPFILE; }},
        {"extract by pattern, AES", QUILVAR_CAUSE_UNSUPPORTED,
         [&] { return QuilvarDLL_ExtractFiles(f.aes.c_str(), "*.*", dest, 0, 0) == 0; }},
        {"extract the read archive's, AES", QUILVAR_CAUSE_UNSUPPORTED,
         [&] {
             // The read must succeed for the row to count: if it failed, the && would give false
             // and the row would report that the expected failure did not happen, instead of
             // crediting the cause to the wrong call.
             return QuilvarDLL_Archive_Read(f.aes.c_str()) != 0 &&
                    QuilvarDLL_Archive_Extract(dest, 0, 0) == QUILVAR_BADZIPFILE;
         }},
        {"the read archive's to memory, AES", QUILVAR_CAUSE_UNSUPPORTED,
         [&] {
             // As in the row before, with the 64-byte block as the target; QUILVAR_BADZIPFILE
             // tells this refusal from the result of a block that is too small.
             return QuilvarDLL_Archive_Read(f.aes.c_str()) != 0 &&
                    QuilvarDLL_Archive_ExtractMem(block.data(), 64) == QUILVAR_BADZIPFILE;
         }},
        {"extract, bzip2", QUILVAR_CAUSE_UNSUPPORTED,
         [&] { return QuilvarDLL_ExtractFile(f.bzip2.c_str(), 0, dest, 0, 0) == 0; }},
        // 10: wrong password
        {"extract, wrong password", QUILVAR_CAUSE_WRONG_PASSWORD,
         [&] {
             // A named object and not a temporary, so that it lives until the extraction has
             // returned.
             const PasswordInUse wrong("wrong");
             return QuilvarDLL_ExtractFile(f.secret.c_str(), 0, dest, 0, 0) == 0;
         }},
        {"extract to memory, wrong password", QUILVAR_CAUSE_WRONG_PASSWORD,
         [&] {
             const PasswordInUse wrong("wrong");
             // 5000 bytes, the full size of the entry in secret.zip, so that the password is the
             // one thing left to fail on.
             std::string room(5000, '\0');
             // Less than 0 is asked for, not 0: an entry with no content and a block that is too
             // small both give 0, as the test of the answers below shows.
             return QuilvarDLL_ExtractMemory(f.secret.c_str(), 0, room.data(), 5000) < 0;
         }},
        {"extract by pattern, wrong password", QUILVAR_CAUSE_WRONG_PASSWORD,
         [&] {
             const PasswordInUse wrong("wrong");
             return QuilvarDLL_ExtractFiles(f.secret.c_str(), "*.*", dest, 0, 0) == 0;
         }},
        {"extract the read archive's, wrong password", QUILVAR_CAUSE_WRONG_PASSWORD,
         [&] {
             // The password is in place before the archive is read, and the same object covers
             // both calls. A failing read would make the row false.
             const PasswordInUse wrong("wrong");
             return QuilvarDLL_Archive_Read(f.secret.c_str()) != 0 && QuilvarDLL_Archive_Extract(dest, 0, 0) < 0;
         }},
        // 11: outside the destination
        {"extract, a name going up", QUILVAR_CAUSE_OUTSIDE_DESTINATION,
         [&] { return QuilvarDLL_ExtractFile(f.outside.c_str(), 0, dest, 1, 0) == 0; }},
        {"extract by pattern, a name going up", QUILVAR_CAUSE_OUTSIDE_DESTINATION,
         [&] { return QuilvarDLL_ExtractFiles(f.outside.c_str(), "*.*", dest, 1, 0) == 0; }},
        // 12: name refused
        {"add memory, a name too long for an entry", QUILVAR_CAUSE_NAME_REFUSED,
         [&] { return QuilvarDLL_AddMemory(f.scratch.c_str(), std::string(70000, 'n').c_str(), "x", 1) == 0; }},
        {"compress memory, a name too long for an entry", QUILVAR_CAUSE_NAME_REFUSED,
         [&] {
             // The name has 70000 characters, and the ZIP format keeps a name's length in 16 bits,
             // at most 65535. This is a limit of the archive, separate from the file system's,
             // whose cause is "name too long".
             QuilvarDLL_Archive_Create((f.dir / "session.zip").c_str(), 0);
             return QuilvarDLL_Archive_CompressMem(std::string(70000, 'n').c_str(), "x", 1) == QUILVAR_PARAMERROR;
         }},
        {"extract, a folder entry without a name of its own", QUILVAR_CAUSE_NAME_REFUSED,
         [&] { return QuilvarDLL_ExtractFile(f.folderEntry.c_str(), 0, dest, 0, 0) == 0; }},
        // 14: turn timed out: this process's own session holds the archive
        {"add memory while this process's session holds it", QUILVAR_CAUSE_TURN_TIMED_OUT,
         [&] {
             const std::string held = f.dir / "held.zip";
             // EXPECT, because an ASSERT cannot return from a lambda that gives a bool. The
             // archive is made first so that the session below opens one that exists.
             EXPECT_EQ(QuilvarDLL_AddMemory(held.c_str(), "a.txt", "a", 1), 1);
             EXPECT_NE(QuilvarDLL_Archive_Create(held.c_str(), 2), 0);
             // The result is kept in a variable because the session must be ended before the
             // lambda returns. RunRows reads the cause after that, so the row also relies on a
             // successful Abandon leaving the cause alone.
             const bool failed = QuilvarDLL_AddMemory(held.c_str(), "b.txt", "b", 1) == 0;
             QuilvarDLL_Archive_Abandon();
             return failed;
         }},
    };
    RunRows(f, rows);
}

// Results that the exports also give without a failure, and refusals that their result
// explains, say "none"; results that only an answer gives leave the cause.
TEST_F(CauseTest, AnswersThatAreNoFailuresSayNone) {
    Fixtures f;
    const std::string empty = f.dir.WriteFile("empty.txt", "");
    // An entry without content: extracting it gives 0 bytes, the same number that the export gives
    // for a failure, so the cause is what tells the two apart.
    const std::string emptyEntry = f.dir.WriteFile("empty-entry.zip", BuildZip(TestArchive({TestEntry("e.txt")})));
    std::string block(8, '\0');
    // Each lambda tells whether the call gave the result expected. Several of these results, 0 and
    // -1 among them, also stand for failures elsewhere.
    const struct {
        const char *what;
        std::function<bool()> call;  // true when it gave the result expected
    } calls[] = {
        {"find, no such name", [&] { return QuilvarDLL_FindFile(f.good.c_str(), "none.txt") == -1; }},
        {"add an empty file", [&] { return QuilvarDLL_AddFile(f.scratch.c_str(), empty.c_str(), 0, 0) == 0; }},
        {"extract an empty entry to memory",
         [&] { return QuilvarDLL_ExtractMemory(emptyEntry.c_str(), 0, block.data(), 8) == 0; }},
        {"a block too small", [&] { return QuilvarDLL_ExtractMemory(f.good.c_str(), 0, block.data(), 2) == 0; }},
        {"no read archive", [&] { return QuilvarDLL_Archive_FindFirst() == QUILVAR_ERRNO; }},
        {"no write archive", [&] { return QuilvarDLL_Archive_Abandon() == QUILVAR_ERRNO; }},
        {"an option not listed", [&] { return QuilvarDLL_SetOption(99, 0) == -1; }},
        {"a code page not listed", [&] { return QuilvarDLL_SetTextEncoding(1250) == -1; }},
        {"a block of negative length", [&] { return QuilvarDLL_AddMemory(f.scratch.c_str(), "n", "n", -1) == 0; }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        // Leaves "no such file" behind, so a "none" read afterwards was set by the call and is no
        // leftover.
        Prime(f, QUILVAR_CAUSE_NONE);
        // For the block that is too small the numbers are 5 bytes of "alpha" against a length of
        // 2; the caller can see that from its own arguments, hence "none".
        EXPECT_TRUE(c.call());
        EXPECT_EQ(Cause(), QUILVAR_CAUSE_NONE);
    }
    // The end of the entries and a name not located are answers of their own.
    ASSERT_NE(QuilvarDLL_Archive_Read(f.good.c_str()), 0);
    // Comes after the read, because the read archive has to be open for the two calls below; the
    // failed count on another path does not close it.
    Prime(f, QUILVAR_CAUSE_NONE);
    const int32_t before = Cause();
    // good.zip has one entry, and reading the archive stands on it, so the first step forward is
    // already past the end.
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), QUILVAR_END_OF_LIST);
    EXPECT_EQ(QuilvarDLL_Archive_Locate("none.txt"), QUILVAR_END_OF_LIST);
    // Neither "none" nor a new failure: the cause is still the "no such file" from Prime, since
    // QUILVAR_END_OF_LIST cannot be mistaken for a failure.
    EXPECT_EQ(Cause(), before);
}

// The batches: "none" once every record went in, else the cause of the last that failed,
// also when others succeeded.
TEST_F(CauseTest, BatchesTellTheLastFailedRecord) {
    Fixtures f;
    const std::string tree = f.dir / "tree";
    f.dir.WriteFile("tree/one.txt", "one");
    f.dir.WriteFile("tree/two.txt", "two");
    const std::string mixed = f.dir / "mixed.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(mixed.c_str(), "plain.txt", "plain", 5), 1);
    // An AES entry after it, copied in from the AES archive's bytes: a second archive whose
    // entries are the plain one and then the AES one.
    TestEntry plain("plain.txt", "plain");
    TestEntry aes("secret.txt", std::string(64, 'a'));
    aes.centralExtra = std::string("\x01\x99\x07\x00\x02\x00"
                                   "AE\x03\x00\x00",
                                   11);
    std::string bytes = BuildZip(TestArchive({plain, aes}));
    // Only the second entry's headers get method 99.
    size_t local = bytes.find("PK\x03\x04", 4);
    size_t central = bytes.find("PK\x01\x02");
    // The first hit is the plain entry's central header; going on 4 bytes after it gives the AES
    // entry's.
    central = bytes.find("PK\x01\x02", central + 4);
    // Here WithMethod will not do, since it would change both entries. The same offsets apply: the
    // method at 8 or 10, the flags 2 bytes before. 99 fits into the low byte, so the high one is
    // left alone.
    for (const size_t at : {local + 8, central + 10})
        bytes[at] = 99, bytes[at - 2] = static_cast<char>(bytes[at - 2] | 1);
    const std::string half = f.dir.WriteFile("half.zip", bytes);

    Prime(f, QUILVAR_CAUSE_NONE);
    // The count is 2, for one.txt and two.txt. Unlike a single successful call, which leaves the
    // old cause, a batch without a failed record writes "none" over the one from Prime.
    EXPECT_EQ(QuilvarDLL_AddFiles(f.scratch.c_str(), (tree + "\\*.*").c_str(), 0, 0, 0), 2);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_NONE) << "every file added";
    Prime(f, QUILVAR_CAUSE_NONE);
    EXPECT_EQ(QuilvarDLL_ExtractFiles(f.good.c_str(), "*.*", f.destination.c_str(), 0, 0), 1);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_NONE) << "every entry extracted";

    // No Prime is needed: the batch before left "none", so "unsupported" can only come from this
    // one. The result is 1, the plain entry, which alone would not show that another failed.
    EXPECT_EQ(QuilvarDLL_ExtractFiles(half.c_str(), "*.*", f.destination.c_str(), 0, 0), 1);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_UNSUPPORTED) << "one entry of two extracted";
    // The same archive again with a pattern that passes over the AES entry: entries that the
    // pattern does not take do not count as failed, and the "unsupported" of the batch before is
    // cleared.
    EXPECT_EQ(QuilvarDLL_ExtractFiles(half.c_str(), "plain.*", f.destination.c_str(), 0, 0), 1);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_NONE) << "only the entry that extracts taken";
}

// ---- What the system refuses ----------------------------------------------------------------

#if !defined(_WIN32)
// A folder in which nobody may make anything: immutable for root (which permissions do not
// stop), without write permission for anyone else. Undone when it goes.
class LockedFolder {
public:
    // The folder is made before it is locked, since nothing could be made in it afterwards. For
    // root the immutable flag is set by running chattr, which fails where the tool or the file
    // system does not support it; the test must therefore ask Locked() before it relies on the
    // lock.
    explicit LockedFolder(const std::string &path) : path_(path) {
        fs::create_directories(path);
        immutable_ = ::geteuid() == 0;
        locked_ = immutable_ ? Run({"chattr", "+i", path}).status == 0 : ::chmod(path.c_str(), 0555) == 0;
    }
    // Undoes the lock in the way it was made. An object of this class must go before the temporary
    // folder that holds the path, because an immutable folder cannot be deleted; declaring it
    // after the fixtures gives that order.
    ~LockedFolder() {
        if (immutable_)
            Run({"chattr", "-i", path_});
        else
            ::chmod(path_.c_str(), 0755);
    }
    // A copy would take the lock away when it is destroyed, while the original still counts on it.
    LockedFolder(const LockedFolder &) = delete;
    LockedFolder &operator=(const LockedFolder &) = delete;
    bool Locked() const { return locked_; }

private:
    std::string path_;
    // Remembered from the constructor, so that the destructor picks the matching undo without
    // asking for the user again.
    bool immutable_ = false;
    bool locked_ = false;
};
#else
// A file another program holds open and shares with nobody: Windows refuses every other
// open of it.
class HeldFile {
public:
    // The third argument, a share mode of 0, is what holds the file: while the handle is open,
    // further opens are refused with a sharing violation. The file must exist already
    // (OPEN_EXISTING).
    explicit HeldFile(const std::string &path)
        : handle_(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~HeldFile() {
        // CreateFileA reports failure with INVALID_HANDLE_VALUE and not with null, so this is the
        // value to compare with.
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    // Two objects with one handle would close it twice, and the first to go would end the hold
    // early.
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};
#endif

// Builds one table in steps: rows for any system, the read-only rows where the attribute has an
// effect, then those of the platform. The table runs inside each platform branch, because the
// locks that its rows need are locals there.
TEST_F(CauseTest, EachExportTellsWhatTheSystemRefused) {
    Fixtures f;
    const char *dest = f.destination.c_str();
    // Read-only: the attribute (Windows) or no write permission (POSIX), honoured even for root.
    const std::string readOnly = f.dir.WriteFile("read-only.zip", ReadFile(f.good));
    // Named a.txt like the entry in good.zip, so that extracting into ro-out meets this very file.
    const std::string readOnlyTarget = f.dir.WriteFile("ro-out/a.txt", "old");
    for (const std::string &path : {readOnly, readOnlyTarget})
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    // False only for a Windows build on a system that ignores the attribute; the rows that depend
    // on it would then succeed and be reported wrongly as errors.
    const bool readOnlyHolds = !(kWindows && SystemIgnoresReadOnly());
    // A name longer than a file name may be (NAME_MAX, 255, on both systems).
    const std::string longName = f.dir / (std::string(300, 'n') + ".zip");
    // Not const, unlike the table of the first test, because rows are added below.
    std::vector<Row> rows = {
        {"count, a name too long", QUILVAR_CAUSE_NAME_TOO_LONG,
         [&] { return QuilvarDLL_GetFileCount(longName.c_str()) == -1; }},
        {"add memory, a name too long", QUILVAR_CAUSE_NAME_TOO_LONG,
         [&] { return QuilvarDLL_AddMemory(longName.c_str(), "x.txt", "x", 1) == 0; }},
        {"add a file, a name too long", QUILVAR_CAUSE_NAME_TOO_LONG,
         [&] { return QuilvarDLL_AddFile(f.scratch.c_str(), longName.c_str(), 0, 0) == 0; }},
        {"extract an entry, its name too long here", QUILVAR_CAUSE_NAME_TOO_LONG,
         [&] { return QuilvarDLL_ExtractFile(f.longEntry.c_str(), 0, dest, 0, 0) == 0; }},
    };
    if (readOnlyHolds) {
        rows.insert(
            rows.end(),
            {
                {"add memory, a read-only archive", QUILVAR_CAUSE_READ_ONLY,
                 [&] { return QuilvarDLL_AddMemory(readOnly.c_str(), "x.txt", "x", 1) == 0; }},
                {"add a file, a read-only archive", QUILVAR_CAUSE_READ_ONLY,
                 [&] { return QuilvarDLL_AddFile(readOnly.c_str(), f.file.c_str(), 0, 0) == 0; }},
                {"add a folder, a read-only archive", QUILVAR_CAUSE_READ_ONLY,
                 [&] { return QuilvarDLL_AddFiles(readOnly.c_str(), (f.dir / "*.txt").c_str(), 0, 0, 0) == 0; }},
                {"session, a read-only archive", QUILVAR_CAUSE_READ_ONLY,
                 [&] { return QuilvarDLL_Archive_Create(readOnly.c_str(), 2) == 0; }},
                {"extract over a read-only file", QUILVAR_CAUSE_READ_ONLY,
                 [&] { return QuilvarDLL_ExtractFile(f.good.c_str(), 0, (f.dir / "ro-out").c_str(), 0, 0) == 0; }},
            });
    }
#if !defined(_WIN32)
    const std::string lockedPath = f.dir / "locked";
    // Lives to the end of the test, so the folder stays locked while RunRows works, and is
    // unlocked before the fixtures, declared earlier, remove their folder.
    const LockedFolder locked(lockedPath);
    // A folder that is not locked would let the calls succeed, and the rows would blame the
    // library for it.
    ASSERT_TRUE(locked.Locked()) << "chattr +i (as root) or chmod could not lock a folder";
    rows.insert(rows.end(),
                {
                    {"add memory, a folder that takes no file", QUILVAR_CAUSE_ACCESS_DENIED,
                     [&] { return QuilvarDLL_AddMemory((lockedPath + "/new.zip").c_str(), "x.txt", "x", 1) == 0; }},
                    {"add a file, a folder that takes no file", QUILVAR_CAUSE_ACCESS_DENIED,
                     [&] { return QuilvarDLL_AddFile((lockedPath + "/new.zip").c_str(), f.file.c_str(), 0, 0) == 0; }},
                    {"session, a folder that takes no file", QUILVAR_CAUSE_ACCESS_DENIED,
                     [&] { return QuilvarDLL_Archive_Create((lockedPath + "/new.zip").c_str(), 0) == 0; }},
                    {"extract into a folder that takes no file", QUILVAR_CAUSE_ACCESS_DENIED,
                     [&] { return QuilvarDLL_ExtractFile(f.good.c_str(), 0, lockedPath.c_str(), 0, 0) == 0; }},
                    {"extract by pattern into a folder that takes no file", QUILVAR_CAUSE_ACCESS_DENIED,
                     [&] { return QuilvarDLL_ExtractFiles(f.good.c_str(), "*.*", lockedPath.c_str(), 0, 0) == 0; }},
                });
    RunRows(f, rows);
#else
    const std::string held = f.dir.WriteFile("held.zip", ReadFile(f.good));
    const std::string heldTarget = f.dir.WriteFile("held-out/a.txt", "old");
    const std::string heldFile = f.dir.WriteFile("held.txt", "held");
    // Opened after the files are written, because from here on nobody else can open them. The rows
    // need all three at once, and they stay held until the test ends.
    const HeldFile holdArchive(held), holdTarget(heldTarget), holdFile(heldFile);
    ASSERT_TRUE(holdArchive.Held() && holdTarget.Held() && holdFile.Held());
    rows.insert(
        rows.end(),
        {
            {"count, an archive held by another", QUILVAR_CAUSE_ACCESS_DENIED,
             [&] { return QuilvarDLL_GetFileCount(held.c_str()) == -1; }},
            {"add memory, an archive held by another", QUILVAR_CAUSE_ACCESS_DENIED,
             [&] { return QuilvarDLL_AddMemory(held.c_str(), "x.txt", "x", 1) == 0; }},
            {"add a file held by another", QUILVAR_CAUSE_ACCESS_DENIED,
             [&] { return QuilvarDLL_AddFile(f.scratch.c_str(), heldFile.c_str(), 0, 0) == 0; }},
            {"extract over a file held by another", QUILVAR_CAUSE_ACCESS_DENIED,
             [&] { return QuilvarDLL_ExtractFile(f.good.c_str(), 0, (f.dir / "held-out").c_str(), 0, 0) == 0; }},
        });
    // Runs before the skip below, so the rows in the table are checked even where the read-only
    // ones had to be left out.
    RunRows(f, rows);
    if (!readOnlyHolds) GTEST_SKIP() << "wine run as root ignores the read-only attribute: its rows did not run";
#endif
}

#if !defined(_WIN32)
// Rows that need a system of their own, run in a child process: a file system that fills,
// or is read-only, or a process out of descriptors. The child writes a line per row.
struct ChildRow {
    // The same three fields as Row, but its results travel as text, split at '|' and at line ends,
    // so the name must contain neither.
    const char *what;
    int32_t cause;
    std::function<bool()> failed;
};

// Does in the child what RunRows does in the parent, but without googletest's checks: a failure
// recorded in the child's memory would not reach the parent. It writes name, failed, cause and
// left per row, with the bools as 0 or 1, so a good line looks like "extract|1|<cause>|1".
std::string RowLines(const Fixtures &f, const std::vector<ChildRow> &rows) {
    std::ostringstream out;
    for (const ChildRow &row : rows) {
        // The work of Prime by hand: a different cause is set first, "damaged" where "no such
        // file" is expected, else "no such file".
        QuilvarDLL_GetFileCount(row.cause == QUILVAR_CAUSE_NO_SUCH_FILE ? f.junk.c_str() : f.missing.c_str());
        const bool failed = row.failed();
        // Taken before the count below, so that the line holds the cause right after the failure
        // and "left" can be compared with it.
        const int32_t cause = Cause();
        const bool left = QuilvarDLL_GetFileCount(f.good.c_str()) == 1 && Cause() == cause;
        out << row.what << "|" << failed << "|" << cause << "|" << left << "\n";
        QuilvarDLL_Archive_Close(nullptr);
    }
    return out.str();
}

// The parent's half: reads the lines in the order of the same table. Both sides must be given the
// same rows, and the name is compared as well, so that a shifted line shows up as such.
void ExpectRowLines(const ChildOutcome &outcome, const std::vector<ChildRow> &rows) {
    // The skip returns from this function and marks the test as skipped, but the test's body goes
    // on; the child runs that follow in the same test still take place.
    if (outcome.status == kChildSkipped) GTEST_SKIP() << outcome.output;
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    std::istringstream lines(outcome.output);
    for (const ChildRow &row : rows) {
        SCOPED_TRACE(row.what);
        std::string line;
        // The child wrote fewer lines than there are rows; those after it would be missing too, so
        // the comparison ends here.
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        std::string what, failed, cause, left;
        std::getline(fields, what, '|');
        std::getline(fields, failed, '|');
        std::getline(fields, cause, '|');
        std::getline(fields, left, '|');
        EXPECT_EQ(what, row.what);
        EXPECT_EQ(failed, "1") << "the call did not fail";
        // Compared as text, since the field comes from the channel; std::to_string writes the
        // number as the stream in RowLines did.
        EXPECT_EQ(cause, std::to_string(row.cause));
        EXPECT_EQ(left, "1") << "a later success changed the cause";
    }
}

// A tmpfs of its own at mountPoint, in a private mount namespace of the calling (child)
// process; the reason in why where it cannot be had.
bool MountSmallTmpfs(const std::string &mountPoint, const char *options, std::string &why) {
    // The comma operator stores the reason and then returns false, in one statement; the same form
    // is used for the two refusals below.
    if (::geteuid() != 0) return why = "mounting a file system needs root", false;
    // A new namespace alone is not enough: mounts below a shared root would still spread to the
    // parent's. Making everything private, recursively from "/", keeps the tmpfs in the child, and
    // it goes when the child ends.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return why = "no private mount namespace allowed here", false;
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options) != 0)
        return why = "no tmpfs can be mounted here", false;
    return true;
}

TEST_F(CauseTest, AFullDiskAReadOnlyDiskAndTooManyOpenFiles) {
    Fixtures f;
    const std::string disk = f.dir / "disk";
    fs::create_directories(disk);
    // 3 << 20 is 3145728 bytes against the 1048576 of a "size=1m" disk. Noise hardly shrinks when
    // deflated, so it does not fit either way.
    const std::string big = Noise(3 << 20);  // more than the disk holds, deflated or not
    const std::string bigFile = f.dir.WriteFile("big.bin", big);
    // Made in the parent and beside the disk, not on it, so that the child has a good archive
    // whose extraction is what runs out of space.
    const std::string bigEntry = f.dir / "big.zip";
    // 0 stores the noise as it is; 8, deflate, is put back before the rows run.
    ASSERT_EQ(QuilvarDLL_SetCompressionAlgorithm(0), 0);
    ASSERT_EQ(QuilvarDLL_AddMemory(bigEntry.c_str(), "big.bin", big.data(), static_cast<int32_t>(big.size())), 1);
    ASSERT_EQ(QuilvarDLL_SetCompressionAlgorithm(8), 0);
    ASSERT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 0), 0);
    // In the child this path lies on the tmpfs mounted over the folder; in the parent it is an
    // ordinary folder that stays empty.
    const std::string onDisk = disk + "/a.zip";
    // The folder row's pattern "big.*" takes both big.bin and big.zip, each larger than the disk,
    // so a result of 0 means that neither went in.
    const std::vector<ChildRow> full = {
        {"add memory", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_AddMemory(onDisk.c_str(), "b", big.data(), static_cast<int32_t>(big.size())) == 0; }},
        {"add a file", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_AddFile(onDisk.c_str(), bigFile.c_str(), 0, 0) == 0; }},
        {"add a folder", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_AddFiles(onDisk.c_str(), (f.dir / "big.*").c_str(), 0, 0, 0) == 0; }},
        {"a session's close", QUILVAR_CAUSE_NO_SPACE,
         [&] {
             // All three steps have to go as described: the session opens, the compression does
             // not give 1, and the close gives -1. The cause is read only after the close, so it
             // must still tell of the full disk then.
             return QuilvarDLL_Archive_Create((disk + "/s.zip").c_str(), 0) != 0 &&
                    QuilvarDLL_Archive_CompressMem("b", big.data(), static_cast<int32_t>(big.size())) != 1 &&
                    QuilvarDLL_Archive_Close(nullptr) == -1;
         }},
        {"extract", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_ExtractFile(bigEntry.c_str(), 0, (disk + "/out").c_str(), 0, 0) == 0; }},
        {"extract by pattern", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_ExtractFiles(bigEntry.c_str(), "*.*", (disk + "/out").c_str(), 0, 0) == 0; }},
        {"the read archive's entry", QUILVAR_CAUSE_NO_SPACE,
         [&] {
             // Archive_Extract fails with a result other than 0, the reverse of ExtractFile, where
             // 0 is the failure.
             return QuilvarDLL_Archive_Read(bigEntry.c_str()) != 0 &&
                    QuilvarDLL_Archive_Extract((disk + "/out").c_str(), 0, 0) != 0;
         }},
    };
    // What the child returns becomes its exit status, and what it writes to the channel becomes
    // the output: on a skip the reason, else the lines of the rows.
    ExpectRowLines(RunInChild([&](int channel) {
                       std::string why;
                       if (!MountSmallTmpfs(disk, "size=1m", why)) return WriteAll(channel, why), kChildSkipped;
                       return WriteAll(channel, RowLines(f, full)) ? 0 : 1;
                   }),
                   full);

    // The same disk read-only.
    const std::vector<ChildRow> readOnly = {
        {"add memory, read-only disk", QUILVAR_CAUSE_READ_ONLY,
         [&] { return QuilvarDLL_AddMemory(onDisk.c_str(), "x", "x", 1) == 0; }},
        {"session, read-only disk", QUILVAR_CAUSE_READ_ONLY,
         [&] { return QuilvarDLL_Archive_Create(onDisk.c_str(), 0) == 0; }},
        {"extract, read-only disk", QUILVAR_CAUSE_READ_ONLY,
         [&] { return QuilvarDLL_ExtractFile(f.good.c_str(), 0, disk.c_str(), 0, 0) == 0; }},
    };
    // A second child with a fresh mount: nothing of the first disk is left, so a.zip does not
    // exist and the refusal concerns making it.
    ExpectRowLines(RunInChild([&](int channel) {
                       std::string why;
                       if (!MountSmallTmpfs(disk, "size=1m,ro", why)) return WriteAll(channel, why), kChildSkipped;
                       return WriteAll(channel, RowLines(f, readOnly)) ? 0 : 1;
                   }),
                   readOnly);

    // No descriptor left for the process (ulimit -n): the call runs with every free one
    // taken, the later success with them given back.
    const auto withoutDescriptors = [](const std::function<bool()> &call) {
        std::vector<int> taken;
        // Opens until the system refuses, and keeps each descriptor so that it can be given back.
        // The lowered limit keeps this loop short.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        // errno is still that of the last open. EMFILE shows that the process's own limit was
        // reached; with any other error the call is not made and the row reports false.
        const bool failed = errno == EMFILE && call();
        // Must happen before returning: the count that RowLines makes next is to succeed, and it
        // needs a descriptor.
        for (const int fd : taken) ::close(fd);
        return failed;
    };
    const std::vector<ChildRow> noFiles = {
        {"count, no descriptor left", QUILVAR_CAUSE_TOO_MANY_OPEN_FILES,
         [&] { return withoutDescriptors([&] { return QuilvarDLL_GetFileCount(f.secret.c_str()) == -1; }); }},
        {"add memory, no descriptor left", QUILVAR_CAUSE_TOO_MANY_OPEN_FILES,
         [&] {
             return withoutDescriptors(
                 [&] { return QuilvarDLL_AddMemory((f.dir / "nofiles.zip").c_str(), "x", "x", 1) == 0; });
         }},
        {"extract, no descriptor left", QUILVAR_CAUSE_TOO_MANY_OPEN_FILES,
         [&] {
             return withoutDescriptors(
                 [&] { return QuilvarDLL_ExtractFile(f.secret.c_str(), 0, f.destination.c_str(), 0, 0) == 0; });
         }},
    };
    ExpectRowLines(RunInChild([&](int channel) {
                       // Both the soft and the hard limit are 64. It is set in the child because
                       // an ordinary process cannot raise its hard limit again.
                       const rlimit limit{64, 64};
                       if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                           return WriteAll(channel, "the descriptor limit cannot be lowered"), kChildSkipped;
                       return WriteAll(channel, RowLines(f, noFiles)) ? 0 : 1;
                   }),
                   noFiles);
}

// A call whose clean-up fails too reports its first cause: the archive added to itself
// (refused) leaves a new archive to be made at the clean-up, which the full disk refuses.
TEST_F(CauseTest, TheFirstCauseWinsOverTheCleanUps) {
    Fixtures f;
    const std::string disk = f.dir / "disk";
    fs::create_directories(disk);
    const std::string empty = disk + "/empty.zip";
    // The first row proves that the disk is full for a new archive. The second then means
    // something: if the clean-up's cause won, it would read "no space" and not "access denied".
    const std::vector<ChildRow> rows = {
        {"a new archive on the full disk, alone", QUILVAR_CAUSE_NO_SPACE,
         [&] { return QuilvarDLL_AddMemory((disk + "/other.zip").c_str(), "x", "x", 1) == 0; }},
        {"the archive added to itself, its clean-up failing", QUILVAR_CAUSE_ACCESS_DENIED,
         [&] { return QuilvarDLL_AddFile(empty.c_str(), empty.c_str(), 0, 0) == 0; }},
    };
    ExpectRowLines(RunInChild([&](int channel) {
                       std::string why;
                       if (!MountSmallTmpfs(disk, "size=256k", why)) return WriteAll(channel, why), kChildSkipped;
                       // An archive without entries: adding to it makes a new one.
                       std::ofstream(empty, std::ios::binary) << EmptyZip();
                       // Opened after the empty archive is written, since there would be no room
                       // for that later.
                       std::ofstream filler(disk + "/filler", std::ios::binary);
                       // Written block by block with a flush each time, so that the refusal shows
                       // at once and is not put off by the stream's buffer; the loop ends at the
                       // first block that does not fit.
                       const std::string block(4096, 'f');
                       while (filler.write(block.data(), block.size())) filler.flush();
                       return WriteAll(channel, RowLines(f, rows)) ? 0 : 1;
                   }),
                   rows);
}

// Another process holds the archive's turn: a writer here waits, then says why it failed.
TEST_F(CauseTest, AnotherProcessHoldingTheTurn) {
    Fixtures f;
    const std::string archive = f.dir / "turn.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
    // Two pipes, one for each direction: the child says on "ready" that it holds the turn, and the
    // parent ends the hold by closing its end of "done".
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The child is a copy with the same fixtures, and must leave through _exit: a normal return
    // would go on with the test run and destroy the temporary folder that the parent still uses.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        // The open session is what holds the turn. If it cannot be opened, the child ends without
        // writing its byte, and the parent sees that.
        if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) ::_exit(1);
        char byte = 'h';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // No byte is ever sent: read returns 0 once the last writing end is closed, and the child
        // closed its own copy above, without which it would wait for itself. An interrupted read
        // is tried again.
        while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {}  // until the parent is done
        QuilvarDLL_Archive_Abandon();
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    // If the child ended early, read gives 0 instead of 1. That works because the parent closed
    // its copy of the writing end; otherwise it would block here.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not open its session";
    // Set after the fork, so it affects the parent, which is the one that waits.
    quilvar::platform::faults::CapTurnWaits(100);
    Prime(f, QUILVAR_CAUSE_TURN_TIMED_OUT);
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "waiter.txt", "w", 1), 0);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_TURN_TIMED_OUT);
    // The successes use other archives, so they go through while the child still holds this one.
    ExpectSuccessesLeave(f, QUILVAR_CAUSE_TURN_TIMED_OUT);
    ::close(done[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Reached after the parent closed "done" and waited for the child; an exit status of 0 shows
    // that the holder had its session and left in good order.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An AES entry as 7z makes it: unsupported, whether or not its password is the one set.
TEST_F(CauseTest, AnAesEntryMadeBy7z) {
    Fixtures f;
    const std::string made = f.dir / "7z-aes.zip";
    // Written with its namespace because a plain Run would find the member function of
    // googletest's own Test class, from which this test derives. A status other than 0 is taken as
    // a missing tool.
    if (quilvar::test::Run({"7z", "a", "-tzip", "-mem=AES256", "-pPW", made, f.file}).status != 0)
        GTEST_SKIP() << "7z is not installed";
    // "PW" is the password the entry was made with, "other" is wrong and the last is empty. The
    // answer must be "unsupported" for all three: "wrong password" would send the user looking for
    // a better one in vain.
    for (const char *password : {"PW", "other", ""}) {
        SCOPED_TRACE(password);
        const PasswordInUse set(password);
        Prime(f, QUILVAR_CAUSE_UNSUPPORTED);
        EXPECT_EQ(QuilvarDLL_ExtractFile(made.c_str(), 0, f.destination.c_str(), 0, 0), 0);
        EXPECT_EQ(Cause(), QUILVAR_CAUSE_UNSUPPORTED);
    }
}
#else
// Defined under the same name as in the other branch, and likewise the three below, so that a run
// on this build lists them as skipped with a reason and does not silently lack them.
TEST_F(CauseTest, AFullDiskAReadOnlyDiskAndTooManyOpenFiles) {
    GTEST_SKIP() << "a small disk of its own, a read-only disk and a descriptor limit need a POSIX mount namespace "
                    "and setrlimit, which this build's tests (a Windows program under wine) lack";
}
TEST_F(CauseTest, TheFirstCauseWinsOverTheCleanUps) {
    GTEST_SKIP() << "the clean-up that fails is a commit on a full disk, which this build's tests cannot make";
}
TEST_F(CauseTest, AnotherProcessHoldingTheTurn) {
    GTEST_SKIP() << "the holder is a forked process (the tool test holds the turn with another tool process on this "
                    "build; AWriterThatWaitsInVainForTheTurnSaysSo holds it from another thread)";
}
TEST_F(CauseTest, AnAesEntryMadeBy7z) {
    GTEST_SKIP() << "7z is a Linux program here; the AES entry built byte by byte runs on this build";
}
#endif

// Each thread has its own cause: threads failing differently at once each read their own,
// and one that only succeeds meanwhile reads what it read before.
TEST_F(CauseTest, EachThreadReadsTheCauseOfItsOwnFailure) {
    Fixtures f;
    // The kind is the thread's number modulo 3, so two threads of the six fail with a missing
    // file, two with junk, and two only succeed.
    constexpr int kThreads = 6, kRounds = 200;
    std::barrier start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, kind = t % 3] {
            // Counted in a local and added up once at the end, so that the threads do not meet at
            // the shared counter in each round. A comparison adds 1 where it finds a mismatch.
            int mismatches = 0;
            // The third kind gets its cause before the start: entry 9 of an archive with one
            // entry, which gives "no such file". From then on it makes successful calls alone.
            if (kind == 2) mismatches += QuilvarDLL_ExtractMemory(f.good.c_str(), 9, nullptr, 0) >= 0;
            // No thread begins its rounds before the six have arrived, so that the failures do
            // overlap.
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if (kind == 0) {
                    mismatches += QuilvarDLL_GetFileCount(f.missing.c_str()) != -1;
                    mismatches += Cause() != QUILVAR_CAUSE_NO_SUCH_FILE;
                } else if (kind == 1) {
                    mismatches += QuilvarDLL_GetFileCount(f.junk.c_str()) != -1;
                    mismatches += Cause() != QUILVAR_CAUSE_DAMAGED;
                } else {
                    mismatches += QuilvarDLL_GetFileCount(f.good.c_str()) != 1;
                    // The cause from before the start must last through 200 successes, while other
                    // threads keep failing, two of them with "damaged".
                    mismatches += Cause() != QUILVAR_CAUSE_NO_SUCH_FILE;
                }
            }
            wrong += mismatches;
        });
    for (std::thread &thread : threads) thread.join();
    // Read after the joins, when each thread has added its count.
    EXPECT_EQ(wrong, 0);
}

// A writer that waits for the turn another holds, and gives up.
std::atomic<bool> holding{false}, released{false};

// Called by the library during the holder's copy. The first call reports that the copy is under
// way and blocks until the test releases it; later calls find released set and return at once. The
// state is global because a plain function pointer cannot capture. With 0 returned the addition
// runs to its end, as the holder's expected 1 shows.
int32_t QUILVAR_CALL Holding(const char *, float, intptr_t) {
    holding = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST_F(CauseTest, AWriterThatWaitsInVainForTheTurnSaysSo) {
    Fixtures f;
    const std::string archive = f.dir / "turn.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "first.txt", "first", 5), 1);
    quilvar::platform::faults::CapTurnWaits(100);
    // Another thread holds it: its compression callback waits in the middle of its copy.
    holding = false;
    // The flags are global and stay set after a run, so a repeated run of the test in one process
    // has to start them afresh.
    released = false;
    ASSERT_EQ(QuilvarDLL_SetCompressionCallback(Holding), 0);
    // 307200 bytes, enough content for the callback to be called during the copy.
    const std::string input = f.dir.WriteFile("in.bin", std::string(3 * 102400, 'i'));
    // Started after the callback is set, since the holder would otherwise finish without stopping.
    // Its result is checked in its own thread.
    std::thread holder([&] { EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), input.c_str(), 0, 0), 1); });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Waiting for "holding" first makes sure that the turn is taken. The cause belongs to the
    // thread, so it has to be primed here, where it is read.
    Prime(f, QUILVAR_CAUSE_TURN_TIMED_OUT);
    // EXPECT and not ASSERT: returning now would destroy a thread that is not joined, which ends
    // the program.
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "waiter.txt", "w", 1), 0);
    EXPECT_EQ(Cause(), QUILVAR_CAUSE_TURN_TIMED_OUT);
    // Must come before the join: the holder sits in its callback until then, and joining first
    // would wait forever.
    released = true;
    holder.join();
}

}  // namespace
