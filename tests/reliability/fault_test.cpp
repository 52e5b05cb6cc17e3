// Every platform operation and every allocation of the main procedures is made to fail in
// turn, one per run, until a run goes clean. Each run must give a failure result (or the
// success it would have been), release every block, file and descriptor, and leave no
// archive that claims content it does not hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "allocation_faults.h"
#include "archive_reader.h"
#include "fault_support.h"
#include "library_settings.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "unzip.h"
#include "zip.h"

namespace fs = std::filesystem;

namespace quilvar::test::faults {
namespace {

using Entries = std::map<std::string, std::string>;

// 40 times the six characters of "alpha " gives 240 bytes of repetitive text that deflates well.
// HeldArchive passes the literal 240 as its length, so a change to the loop count or the word has
// to be carried over there.
const std::string kAlpha = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "alpha ";
    return text;
}();
// 512 bytes in which each byte value occurs exactly twice, because 7 is odd and i * 7 is cut to
// one byte: i = 1 gives 7, i = 37 gives 259 - 256 = 3. The content holds NUL bytes, so code that
// compares it must go by length and not as a C string.
const std::string kBinary = [] {
    std::string bytes;
    for (int i = 0; i < 512; ++i) bytes += static_cast<char>(i * 7);
    return bytes;
}();
const std::string kMemory = "memory block, memory block, memory block";

// A writer's result for an entry minizip could not open: one of minizip's codes (zip.h), or
// zlib's Z_MEM_ERROR, which minizip passes on when deflate gets no memory.
bool IsMinizipFailure(int32_t result) {
    // Z_BUF_ERROR is not in the list on purpose: AddFile admits it for its password cases alone,
    // and it stays a test failure everywhere else.
    return result == ZIP_ERRNO || result == ZIP_PARAMERROR || result == ZIP_BADZIPFILE || result == ZIP_INTERNALERROR ||
           result == Z_MEM_ERROR;
}

// An absent file and an empty one stay apart: nullopt for a path that is no regular file, an empty
// string for a file without bytes. An empty optional compares unequal to every string, so callers
// can compare the result with expected content directly and a missing file fails the comparison.
std::optional<std::string> Bytes(const std::string &path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return ReadFile(path);
}

// The parameter is the kind of fault, so each TEST_P below runs once with platform operations
// failing and once with allocations failing. A test hands Sweep three lambdas that share its local
// variables by reference: prepare resets the inputs, run stores the result codes, check reads them
// afterwards.
class FaultSweep : public ::testing::TestWithParam<Kind> {
protected:
    std::string Path(const std::string &name) const { return dir_ / name; }

    // A fresh work folder: in/a.txt, in/sub/b.bin, and when asked an archive out.zip
    // that already holds old.txt. Returns the archive's bytes ("" when there is none).
    std::string FreshWork(bool existingArchive) {
        std::error_code error;
        // The archive lies inside this folder and goes with it. Were it kept, the next run would
        // add to what the previous one wrote, and both the "new archive" cases and the byte
        // comparison with the earlier state would mean nothing.
        fs::remove_all(dir_.Path() / "w", error);
        dir_.WriteFile("w/in/a.txt", kAlpha);
        dir_.WriteFile("w/in/sub/b.bin", kBinary);
        fs::create_directories(dir_.Path() / "w" / "out");
        if (!existingArchive) return "";
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_EQ(
            QuilvarDLL_AddMemory(Archive().c_str(), "old.txt", kMemory.data(), static_cast<int32_t>(kMemory.size())),
            1);
        return *Bytes(Archive());
    }
    // Paths made before any fault is armed: the test's own allocations must not fail.
    const std::string &Archive() const { return archive_; }
    const std::string &FileA() const { return fileA_; }
    const std::string &Pattern() const { return pattern_; }

    // What a failed write may leave besides the archive exactly as it was (absent when
    // there was none).
    enum class OnFailure {
        // The strictest rule: CheckWritten has no branch for it, so on failure any state other
        // than the earlier bytes, or no archive where there was none, ends at its ASSERT_EQ on the
        // rule.
        Untouched,
        // A new archive without entries: a file that could not be read gets no entry, but
        // the archive opened before it stays.
        UntouchedOrEmptyNew,
        // Or whole, old entries all there and nothing but whole entries that were to be
        // added: a batch leaves out a file whose read failed midway.
        WholeOrUntouched,
    };

    // What a writer left: on success exactly the old entries and the new ones; on failure
    // what the rule allows. Never a new file left beside the archive.
    void CheckWritten(bool succeeded, bool injected, const std::string &before, const Entries &old,
                      const Entries &added, OnFailure rule, const std::string &password = "") {
        // Without an injected fault the procedure has no excuse and must succeed. The reverse is
        // not demanded: with a fault injected, success is accepted too, as long as the archive
        // then holds everything.
        if (!injected) {
            EXPECT_TRUE(succeeded) << "the clean run failed";
        }
        ExpectNothingBesideTheArchive();
        const std::optional<std::string> bytes = Bytes(Archive());
        const auto back = ReadBack(Archive(), password);
        Entries all = old;
        // insert keeps the element already there when a name occurs in both maps, so an old entry
        // would win over an added one. The tests use distinct names, which keeps the union free of
        // that case.
        all.insert(added.begin(), added.end());
        if (succeeded) {
            ASSERT_TRUE(back.has_value()) << "success reported, archive unreadable";
            // Comparing whole maps catches a missing entry, a stray one and wrong content at once.
            // The return matters: the rules below describe failures and would reject a correctly
            // changed archive.
            EXPECT_EQ(*back, all);
            return;
        }
        // An empty before stands for "there was no archive", as FreshWork returns it, so the file
        // must still be absent. Otherwise the bytes must match exactly; a deleted archive gives
        // nullopt, which equals no string, and goes on to the checks below.
        if (before.empty() ? !bytes.has_value() : bytes == before) return;
        if (rule == OnFailure::UntouchedOrEmptyNew && before.empty()) {
            ASSERT_TRUE(back.has_value()) << "a failed write left a new archive that does not read back";
            EXPECT_TRUE(back->empty()) << "a failed write left entries in a new archive";
            return;
        }
        // From here on the archive has changed although the writer reported failure, which only
        // the batch rule permits. UntouchedOrEmptyNew also ends here when an archive existed
        // before, since its allowance covers new archives alone.
        ASSERT_EQ(rule, OnFailure::WholeOrUntouched) << "a failed write changed the archive";
        ASSERT_TRUE(back.has_value()) << "a failed write left an archive that does not read back whole";
        for (const auto &[name, content] : old) {
            ASSERT_TRUE(back->count(name)) << name << " lost";
            EXPECT_EQ(back->at(name), content) << name;
        }
        // The second half of the rule: entries may be missing from the added set, but each one
        // present must be known and complete. With a.txt and sub/b.bin to add, an archive holding
        // only a.txt passes, and one holding half of sub/b.bin does not.
        for (const auto &[name, content] : *back) {
            if (!all.count(name)) {
                ADD_FAILURE() << "stray entry " << name;
            } else {
                // The sizes are compared first because two numbers show at once how much was cut.
                // The content goes through EXPECT_TRUE, which keeps hundreds of raw bytes out of
                // the failure message.
                EXPECT_EQ(content.size(), all.at(name).size()) << name << " is cut";
                EXPECT_TRUE(content == all.at(name)) << name << " is not the file";
            }
        }
    }

    // The archive's folder holds the archive at most: no new file stays behind.
    void ExpectNothingBesideTheArchive() const {
        std::error_code error;
        for (const auto &item : fs::directory_iterator(dir_.Path() / "w" / "out", error))
            EXPECT_EQ(item.path().filename().string(), "out.zip") << "left behind";
    }

    void Report(const char *procedure, long points) {
        std::cout << "[ points ] " << procedure << ": " << points << " " << KindName(GetParam()) << "s\n";
        // A property recorded again under the same key replaces the earlier value, so a test that
        // calls Report for several labels leaves the last count in the result file. The line
        // printed above is the one that carries the count for each label.
        RecordProperty(std::string(KindName(GetParam())) == "allocation" ? "allocations" : "platform_operations",
                       static_cast<int>(points));
    }

    // Must stay declared before the paths below: members are initialised in declaration order, and
    // Path reads dir_.
    TempDir dir_;
    const std::string archive_ = Path("w/out.zip");
    const std::string fileA_ = Path("w/in/a.txt");
    const std::string pattern_ = Path("w/in") + "\\*.*";
};

// ---- Writers -----------------------------------------------------------------------------

struct AddFileCase {
    const char *label;
    bool existing;
    const char *password;
};

// Each combination of new or existing archive, with or without a password, is a sweep of its own,
// because each takes a different number of operations. If a clean run counts 5, Sweep arms 1 to 6:
// the first five hit a fault, the sixth finds none left and ends the sweep with 5.
TEST_P(FaultSweep, AddFile) {
    for (const AddFileCase &c :
         {AddFileCase{"AddFile new", false, ""}, AddFileCase{"AddFile append", true, ""},
          AddFileCase{"AddFile new, password", false, "pw"}, AddFileCase{"AddFile append, password", true, "pw"}}) {
        SCOPED_TRACE(c.label);
        // Lives for the whole pass of the loop, so old.txt, which FreshWork adds, is written while
        // it is in scope as well. The same c.password goes to CheckWritten for reading the archive
        // back.
        PasswordInUse password(c.password);
        std::string before;
        int32_t result = 0;
        const Entries old = c.existing ? Entries{{"old.txt", kMemory}} : Entries{};
        const long points = Sweep(GetParam(),
                                  {[&] { before = FreshWork(c.existing); },
                                   [&] { result = QuilvarDLL_AddFile(Archive().c_str(), FileA().c_str(), 0, 0); },
                                   [&](bool injected) {
                                       // 1 written; 0 nothing or an empty entry; else the entry was
                                       // never opened: minizip's code, or zlib's Z_BUF_ERROR when the
                                       // password's CRC pass got no block to read with.
                                       EXPECT_TRUE(result == 1 || result == 0 || IsMinizipFailure(result) ||
                                                   (*c.password != '\0' && result == Z_BUF_ERROR))
                                           << result;
                                       // Only 1 counts as success; 0 and the error codes all fall
                                       // under the failure rule. A fault while reading the source
                                       // file can therefore leave a new archive with no entries,
                                       // but an existing archive has to keep its exact bytes.
                                       CheckWritten(result == 1, injected, before, old, {{"a.txt", kAlpha}},
                                                    OnFailure::UntouchedOrEmptyNew, c.password);
                                   }});
        Report(c.label, points);
    }
}

// The batch adds two files and one directory record. Unlike the one-shot writers it may succeed in
// part, so the check works both from the count returned and from the entries that can be read
// back.
TEST_P(FaultSweep, AddFiles) {
    for (const bool existing : {false, true}) {
        const char *label = existing ? "AddFiles append" : "AddFiles new";
        SCOPED_TRACE(label);
        std::string before;
        int32_t result = 0;
        const Entries old = existing ? Entries{{"old.txt", kMemory}} : Entries{};
        // The directory record is an entry of its own with a trailing slash and no content. The
        // clean archive therefore holds three added entries while the call returns 2.
        const Entries added = {{"a.txt", kAlpha}, {"sub/", ""}, {"sub/b.bin", kBinary}};
        const long points = Sweep(GetParam(),
                                  {[&] { before = FreshWork(existing); },
                                   [&] { result = QuilvarDLL_AddFiles(Archive().c_str(), Pattern().c_str(), 2, 2, 0); },
                                   [&](bool injected) {
                                       EXPECT_GE(result, 0);
                                       EXPECT_LE(result, 2);  // directory records are not counted
                                       // A directory record that failed is left out without a word (records
                                       // are not counted): the batch then counts as failed here.
                                       const auto written = ReadBack(Archive());
                                       // Full success needs the count of 2 and the directory
                                       // record. If the record failed and both files went in, the
                                       // result is still 2, but succeeded is false and the archive
                                       // is judged by WholeOrUntouched, which accepts the missing
                                       // record and still demands whole files.
                                       CheckWritten(result == 2 && written && written->count("sub/"), injected, before,
                                                    old, added, OnFailure::WholeOrUntouched);
                                       // Every entry counted is there whole.
                                       if (const auto back = ReadBack(Archive()); back && result > 0) {
                                           // whole can exceed result, since the directory record
                                           // is in added but not in the returned count: a result
                                           // of 1 with a.txt and "sub/" present gives 2. Hence a
                                           // lower bound and not an equality.
                                           int whole = 0;
                                           for (const auto &[name, content] : added)
                                               whole += back->count(name) && back->at(name) == content;
                                           EXPECT_GE(whole, result);
                                       }
                                   }});
        Report(label, points);
    }
}

TEST_P(FaultSweep, AddMemory) {
    for (const AddFileCase &c :
         {AddFileCase{"AddMemory new", false, ""}, AddFileCase{"AddMemory append, password", true, "pw"}}) {
        SCOPED_TRACE(c.label);
        PasswordInUse password(c.password);
        std::string before;
        int32_t result = 0;
        const Entries old = c.existing ? Entries{{"old.txt", kMemory}} : Entries{};
        const long points = Sweep(GetParam(),
                                  {[&] { before = FreshWork(c.existing); },
                                   [&] {
                                       // The name is given with a backslash and must be stored
                                       // with a forward slash: the check looks for "m/mem.txt".
                                       result = QuilvarDLL_AddMemory(Archive().c_str(), "m\\mem.txt", kAlpha.data(),
                                                                     static_cast<int32_t>(kAlpha.size()));
                                   },
                                   [&](bool injected) {
                                       // 1 written; 0 a failure; minizip's code when the entry could not
                                       // be opened.
                                       EXPECT_TRUE(result == 1 || result == 0 || IsMinizipFailure(result)) << result;
                                       // Stricter than AddFile: the content is already in memory,
                                       // so there is no source file whose failed read could leave
                                       // an empty new archive, and none is accepted.
                                       CheckWritten(result == 1, injected, before, old, {{"m/mem.txt", kAlpha}},
                                                    OnFailure::Untouched, c.password);
                                   }});
        Report(c.label, points);
    }
}

// A session reports each step separately, so a failed step does not have to fail the session. The
// check builds the expected archive from the steps that reported success and treats a failed
// Create or Close as a session that changed nothing.
TEST_P(FaultSweep, ArchiveWriter) {
    for (const bool existing : {false, true}) {
        const char *label = existing ? "Archive_ writer append" : "Archive_ writer new";
        SCOPED_TRACE(label);
        std::string before;
        intptr_t handle = 0;
        int32_t compressed = 0, memory = 0, closed = 0;
        const Entries old = existing ? Entries{{"old.txt", kMemory}} : Entries{};
        const long points = Sweep(
            GetParam(),
            {[&] { before = FreshWork(existing); },
             [&] {
                 // 2 goes with an archive whose entries have to survive, 0 with a path where no
                 // archive exists yet.
                 handle = QuilvarDLL_Archive_Create(Archive().c_str(), existing ? 2 : 0);
                 // The steps go on whatever Create returned. This exercises the calls without an
                 // open session, which must answer -1, and makes sure that Close is reached on
                 // each run, so nothing of the session is still held when Sweep compares its
                 // counts.
                 compressed = QuilvarDLL_Archive_Compress(FileA().c_str(), 0, 0);
                 memory = QuilvarDLL_Archive_CompressMem("mem.txt", kMemory.data(),
                                                         static_cast<int32_t>(kMemory.size()));
                 closed = QuilvarDLL_Archive_Close("a comment");
             },
             [&](bool injected) {
                 EXPECT_TRUE(closed == 0 || closed == -1) << closed;
                 EXPECT_LE(compressed, 0);
                 EXPECT_LE(memory, 0);
                 if (handle == 0) {
                     EXPECT_EQ(compressed, -1);
                     EXPECT_EQ(memory, -1);
                 }
                 Entries added;
                 // With compressed = -1, memory = 0 and closed = 0, added holds mem.txt alone: the
                 // session closed properly, so that entry and the old ones must be there although
                 // a.txt failed.
                 if (compressed == 0) added["a.txt"] = kAlpha;
                 if (memory == 0) added["mem.txt"] = kMemory;
                 const bool succeeded = handle != 0 && compressed == 0 && memory == 0 && closed == 0;
                 if (!injected) {
                     EXPECT_TRUE(succeeded) << "the clean run failed";
                 }
                 ExpectNothingBesideTheArchive();
                 // A session not opened, or not written whole, leaves the archive as it was.
                 if (handle == 0 || closed != 0) {
                     // A step may have reported 0 before Close failed. That does not matter here:
                     // entries count only once the session is closed, so the comparison is with
                     // the state before the session and not with added.
                     const auto bytes = Bytes(Archive());
                     EXPECT_TRUE(before.empty() ? !bytes.has_value() : bytes == before)
                         << "the archive changed, yet the session failed";
                     return;
                 }
                 // Each step that reported success is in the archive, whole.
                 const auto back = ReadBack(Archive());
                 ASSERT_TRUE(back.has_value()) << "the archive does not read back whole";
                 Entries expected = old;
                 expected.insert(added.begin(), added.end());
                 for (const auto &[name, content] : expected) {
                     ASSERT_TRUE(back->count(name)) << name << " missing";
                     EXPECT_EQ(back->at(name), content) << name;
                 }
                 for (const auto &entry : *back)
                     EXPECT_TRUE(entry.first == "a.txt" || entry.first == "mem.txt" || old.count(entry.first))
                         << "stray entry " << entry.first;
             }});
        Report(label, points);
    }
}

// Held archives: a write that fails at any point leaves the held bytes as they were. Each
// run holds the archive, reads it once (its index), writes, copies it out and drops it, so
// that everything held is freed again by its end.
TEST_P(FaultSweep, HeldArchive) {
    const std::string name = "?held:sweep.zip";
    // One way of changing a held archive. An empty added has a special meaning in the check: the
    // write replaces the held bytes as a whole instead of adding an entry, so the copy is compared
    // with kAlpha itself and not read as an archive.
    struct Case {
        const char *label;
        std::function<bool()> write;  // true: reported as done
        Entries added;
    };
    const std::vector<Case> cases = {
        {"AddMemory",
         [&] { return QuilvarDLL_AddMemory(name.c_str(), "m.txt", kAlpha.data(), 240) == 1; },
         {{"m.txt", kAlpha}}},
        {"AddFile", [&] { return QuilvarDLL_AddFile(name.c_str(), FileA().c_str(), 0, 0) == 1; }, {{"a.txt", kAlpha}}},
        {"session",
         [&] {
             // Without a session there is nothing to close, so this path may leave early. Once
             // Create has succeeded, the code must go through Close below.
             if (QuilvarDLL_Archive_Create(name.c_str(), 2) == 0) return false;
             const bool added = QuilvarDLL_Archive_CompressMem("mem.txt", kMemory.data(),
                                                               static_cast<int32_t>(kMemory.size())) == 0;
             // Close stands first in the condition on purpose. With added in front, a failed
             // CompressMem would skip Close through short-circuit evaluation and leave the session
             // open for the next run.
             return QuilvarDLL_Archive_Close("c") == 0 && added;
         },
         {{"mem.txt", kMemory}}},
        {"HoldArchive", [&] { return QuilvarDLL_HoldArchive(name.c_str(), kAlpha.data(), 240) == 1; }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string before, copy;
        bool held = false, done = false, dropped = false;
        int32_t copied = -1;
        const long points = Sweep(
            GetParam(),
            {[&] {
                 // The archive is built on disk only to obtain valid bytes with one entry,
                 // old.txt. The run holds these bytes in memory under the name above and never
                 // touches the file.
                 before = FreshWork(true);
                 // The buffer gets its size here, before the fault is armed, so that the run
                 // itself needs no allocation for it. It has to be set again each time because the
                 // check shrinks it to the number of bytes copied.
                 copy.assign(4096, '\0');
             },
             [&] {
                 copied = -1;
                 held = QuilvarDLL_HoldArchive(name.c_str(), before.data(), static_cast<int32_t>(before.size())) == 1;
                 // GetFileCount must see exactly one entry before the write is tried. If the hold
                 // or this first read fails, write is never called, done stays false, and the held
                 // bytes are expected to equal before.
                 done = held && QuilvarDLL_GetFileCount(name.c_str()) == 1 && c.write();
                 // Neither the copy nor the drop allocates: both must work whatever failed before.
                 copied = QuilvarDLL_CopyHeldArchive(name.c_str(), copy.data(), static_cast<int32_t>(copy.size()));
                 dropped = QuilvarDLL_HoldArchive(name.c_str(), nullptr, -1) == 1;
             },
             [&](bool injected) {
                 if (!injected) {
                     EXPECT_TRUE(done) << "the clean run failed";
                 }
                 // If the archive was never held, there is nothing to copy or drop, so the values
                 // of copied and dropped say nothing and are not judged.
                 if (!held) return;
                 EXPECT_TRUE(dropped);
                 ASSERT_GT(copied, 0);
                 copy.resize(static_cast<size_t>(copied));
                 if (!done) {
                     EXPECT_TRUE(copy == before) << "a failed write changed the held bytes";
                 } else if (c.added.empty()) {
                     EXPECT_TRUE(copy == kAlpha);
                 } else {
                     Entries all{{"old.txt", kMemory}};
                     all.insert(c.added.begin(), c.added.end());
                     // The copy is written to disk so that the same ReadBack can judge it as for
                     // ordinary archives. No fault is armed during the check, so this write is not
                     // part of the sweep.
                     EXPECT_EQ(ReadBack(dir_.WriteFile("w/held.zip", copy), ""), all);
                 }
             }});
        Report(c.label, points);
    }
}

// A session abandoned after an entry, under every fault: the archive stays byte for byte as
// it was (absent when it was new), and nothing of the session stays beside it.
TEST_P(FaultSweep, ArchiveWriterAbandoned) {
    for (const bool existing : {false, true}) {
        const char *label = existing ? "Archive_ writer append, abandoned" : "Archive_ writer new, abandoned";
        SCOPED_TRACE(label);
        std::string before;
        intptr_t handle = 0;
        int32_t compressed = 0, abandoned = 0;
        const long points = Sweep(GetParam(), {[&] { before = FreshWork(existing); },
                                               [&] {
                                                   handle = QuilvarDLL_Archive_Create(Archive().c_str(),
                                                                                      existing ? 2 : 0);
                                                   compressed = QuilvarDLL_Archive_Compress(FileA().c_str(), 0, 0);
                                                   abandoned = QuilvarDLL_Archive_Abandon();
                                               },
                                               [&](bool injected) {
                                                   // The clean run must have opened the session and
                                                   // taken the entry; otherwise there would be nothing
                                                   // to throw away and the comparison below would pass
                                                   // without testing anything.
                                                   if (!injected) {
                                                       EXPECT_NE(handle, 0);
                                                       EXPECT_EQ(compressed, 0);
                                                   }
                                                   // The answer depends only on whether a session was
                                                   // open, 0 if so and -1 if not. A fault at any point,
                                                   // even inside Abandon, must not turn it into a
                                                   // failure.
                                                   EXPECT_EQ(abandoned, handle != 0 ? 0 : -1);
                                                   ExpectNothingBesideTheArchive();
                                                   const auto bytes = Bytes(Archive());
                                                   EXPECT_TRUE(before.empty() ? !bytes.has_value() : bytes == before)
                                                       << "an abandoned session changed the archive";
                                               }});
        Report(label, points);
    }
}

// The settings and the failure cause reach neither the system nor the allocator, so no
// fault can make them fail: the clean run counts no point.
TEST_P(FaultSweep, Settings) {
    int32_t encoding = -1, option = -1, cause = -1;
    const long points = Sweep(GetParam(), {[] {},
                                           [&] {
                                               // Each call returns 0 on success, so the combined
                                               // value is 0 only if both calls succeeded. The
                                               // option calls below are joined in the same way.
                                               encoding = QuilvarDLL_SetTextEncoding(65001) |
                                                          QuilvarDLL_SetTextEncoding(0);
                                               option = QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 0) |
                                                        QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 10);
                                               cause = QuilvarDLL_GetLastFailure();
                                           },
                                           [&](bool) {
                                               EXPECT_EQ(encoding, 0);
                                               EXPECT_EQ(option, 0);
                                               EXPECT_GE(cause, QUILVAR_CAUSE_NONE);
                                               EXPECT_LE(cause, QUILVAR_CAUSE_SYSTEM_ERROR);
                                           }});
    // Sweep arms the first operation, sees none happen, finds 1 > 0 and returns 0 at once. A
    // setting that began to allocate or to use a platform operation would show up here as a larger
    // count.
    EXPECT_EQ(points, 0);
}

// A session that removes, renames and adds under the caller's names: a fault at any point
// (a full disk while the kept entries are copied among them) leaves the archive byte for
// byte, or the whole edited one.
TEST_P(FaultSweep, ArchiveEditor) {
    // Kept across all runs of the sweep, unlike in the other tests, and filled by the first
    // prepare. Sweep takes its allocation count after prepare, so this string is not mistaken for
    // a leak.
    std::string before;
    intptr_t handle = 0;
    int32_t removed = 0, renamed = 0, compressed = 0, memory = 0, closed = 0;
    const long points = Sweep(
        GetParam(), {[&] {
                         // The archive is made once and written afresh for every point: one-shot updates
                         // for each would cost more than the session (under wine, minutes).
                         if (before.empty()) {
                             FreshWork(true);
                             for (const char *name : {"old2.txt", "old3.txt"})
                                 EXPECT_EQ(QuilvarDLL_AddMemory(Archive().c_str(), name, kBinary.data(),
                                                                static_cast<int32_t>(kBinary.size())),
                                           1);
                             before = *Bytes(Archive());
                         } else {
                             // The source files still have to be made anew, but the archive comes
                             // from the stored bytes instead of three separate adds. The starting
                             // state is the same in each run, which the byte comparison after a
                             // failed session relies on.
                             FreshWork(false);
                             dir_.WriteFile("w/out.zip", before);
                         }
                     },
                     [&] {
                         handle = QuilvarDLL_Archive_Create(Archive().c_str(), 2);
                         removed = QuilvarDLL_Archive_Remove("old2.txt");
                         renamed = QuilvarDLL_Archive_Rename("old3.txt", "sub\\new3.txt");
                         compressed = QuilvarDLL_Archive_CompressAs(FileA().c_str(), "as/a.txt", 0);
                         memory = QuilvarDLL_Archive_CompressMemAs("memas.txt", kMemory.data(),
                                                                   static_cast<int32_t>(kMemory.size()), -1, 0x20);
                         closed = QuilvarDLL_Archive_Close(nullptr);
                     },
                     [&](bool injected) {
                         EXPECT_TRUE(closed == 0 || closed == -1) << closed;
                         // The return codes differ between the calls: Remove and Rename report 1
                         // when done, the compress calls and Close report 0.
                         const bool succeeded = handle != 0 && removed == 1 && renamed == 1 && compressed == 0 &&
                                                memory == 0 && closed == 0;
                         if (!injected) {
                             EXPECT_TRUE(succeeded) << "the clean run failed";
                         }
                         ExpectNothingBesideTheArchive();
                         if (handle == 0 || closed != 0) {
                             // No test for an empty before is needed here, since an archive exists
                             // ahead of each run; a deleted one gives nullopt and fails the
                             // comparison.
                             EXPECT_TRUE(Bytes(Archive()) == before) << "the archive changed, yet the session failed";
                             return;
                         }
                         // What each step that reported success did is in the archive, and nothing else.
                         Entries expected = {{"old.txt", kMemory}};
                         if (removed != 1) expected["old2.txt"] = kBinary;
                         // old3.txt is there under exactly one of its two names. For example
                         // removed = 0, renamed = 1, compressed = 0 and memory = -1 expect
                         // old.txt, old2.txt, sub/new3.txt and as/a.txt. The maps are compared for
                         // equality, so an entry from a step that failed must not appear.
                         expected[renamed == 1 ? "sub/new3.txt" : "old3.txt"] = kBinary;
                         if (compressed == 0) expected["as/a.txt"] = kAlpha;
                         if (memory == 0) expected["memas.txt"] = kMemory;
                         const auto back = ReadBack(Archive());
                         ASSERT_TRUE(back.has_value()) << "the archive does not read back whole";
                         EXPECT_EQ(*back, expected);
                     }});
    Report("Archive_ editor", points);
}

// ---- Readers -----------------------------------------------------------------------------

// An archive of two entries, d/a.txt deflated and b.bin stored, made by the library.
class ReaderSweep : public FaultSweep {
protected:
    void MakeSource(const std::string &password) {
        PasswordInUse inUse(password);
        source_ = Path("source.zip");
        std::error_code error;
        // ExtractFile calls this twice in one test. Without the removal the second call would add
        // to the first archive, and the entries would no longer be at the indexes the tests use.
        fs::remove(source_, error);
        // The order of the two adds is part of the contract: this entry gets index 0 and b.bin
        // index 1, and the extraction tests address them by these numbers.
        ASSERT_EQ(QuilvarDLL_AddMemory(source_.c_str(), "d\\a.txt", kAlpha.data(), static_cast<int32_t>(kAlpha.size())),
                  1);
        // 0 is the ZIP method number for stored, 8 for deflated. The setting outlives the call, so
        // it is put back to 8 below for whatever is written next.
        QuilvarDLL_SetCompressionAlgorithm(0);
        ASSERT_EQ(QuilvarDLL_AddMemory(source_.c_str(), "b.bin", kBinary.data(), static_cast<int32_t>(kBinary.size())),
                  1);
        QuilvarDLL_SetCompressionAlgorithm(8);
    }
    const std::string &Destination() const { return destination_; }
    // Removes the folder without making it again, so each extraction has to create it along with
    // any subfolder, and those operations are among the ones made to fail. It also keeps output of
    // an earlier run from passing as that of the current one.
    void FreshDestination() {
        std::error_code error;
        fs::remove_all(Destination(), error);
    }
    // A missing output file comes back as nullopt, which fails a comparison with the expected
    // content instead of needing a separate existence check.
    std::optional<std::string> Output(const std::string &name) const { return Bytes(Destination() + "/" + name); }

    std::string source_;
    const std::string destination_ = Path("dest");
};

TEST_P(ReaderSweep, ExtractFile) {
    for (const char *password : {"", "pw"}) {
        const std::string label = std::string("ExtractFile") + (*password ? ", password" : "");
        SCOPED_TRACE(label);
        // The archive is made once, outside the sweep: extraction only reads it, so a single
        // source serves all failure points.
        MakeSource(password);
        PasswordInUse inUse(password);
        int32_t result = 0;
        const long points = Sweep(
            GetParam(), {[&] { FreshDestination(); },
                         [&] { result = QuilvarDLL_ExtractFile(source_.c_str(), 0, Destination().c_str(), 1, 0); },
                         [&](bool injected) {
                             EXPECT_TRUE(result == 0 || result == 1) << result;
                             if (!injected) {
                                 EXPECT_EQ(result, 1);
                             }
                             // The content is checked only when the call claims success. After a 0
                             // this test makes no demand on what lies in the destination;
                             // ExtractOverAnExistingFile covers the case where a file was there
                             // before.
                             if (result == 1) {
                                 EXPECT_EQ(Output("d/a.txt"), kAlpha);
                             }
                         }});
        Report(label.c_str(), points);
    }
}

TEST_P(ReaderSweep, ExtractFiles) {
    MakeSource("");
    int32_t result = 0;
    const long points = Sweep(
        GetParam(), {[&] { FreshDestination(); },
                     [&] { result = QuilvarDLL_ExtractFiles(source_.c_str(), "*.*", Destination().c_str(), 1, 0); },
                     [&](bool injected) {
                         EXPECT_GE(result, 0);
                         EXPECT_LE(result, 2);
                         if (!injected) {
                             EXPECT_EQ(result, 2);
                         }
                         // Every entry counted was written whole.
                         const int whole = (Output("d/a.txt") == kAlpha) + (Output("b.bin") == kBinary);
                         // The sum runs from 0 to 2, since each comparison yields 0 or 1 and a
                         // missing file yields 0. A result of 2 with one file cut short gives 1
                         // and fails.
                         EXPECT_GE(whole, result);
                     }});
    Report("ExtractFiles", points);
}

// A file the entry is to replace: every fault either replaces it whole or leaves it byte
// for byte, in both forms.
TEST_P(ReaderSweep, ExtractOverAnExistingFile) {
    MakeSource("");
    const std::string old = "the old content, which a failure must keep";
    // A second destination for the session form, so that the two extractions do not replace each
    // other's file and each can be judged by its own result.
    const std::string again = Destination() + "/again";  // made before any fault is armed
    int32_t oneShot = 0, open = 0;
    const long points = Sweep(GetParam(), {[&] {
                                               FreshDestination();
                                               // Put back before each run, because a run that
                                               // succeeds replaces the old content. Without it the
                                               // later runs would start from the new content and
                                               // could not show that a failure keeps the old one.
                                               dir_.WriteFile("dest/d/a.txt", old);
                                               dir_.WriteFile("dest/again/d/a.txt", old);
                                           },
                                           [&] {
                                               // Both forms run under one count, so the reported
                                               // points are the sum of the two. A fault that hits
                                               // one form leaves the other free to succeed, which
                                               // is why each file below is checked against its own
                                               // return code.
                                               oneShot = QuilvarDLL_ExtractFile(source_.c_str(), 0,
                                                                                Destination().c_str(), 1, 0);
                                               // -1 stands in when the archive could not be opened,
                                               // so that case counts as a failed extraction and the
                                               // old file must still be there. Close is called
                                               // either way.
                                               open = QuilvarDLL_Archive_Read(source_.c_str()) != 0
                                                          ? QuilvarDLL_Archive_Extract(again.c_str(), 1, 0)
                                                          : -1;
                                               QuilvarDLL_Archive_Close(nullptr);
                                           },
                                           [&](bool injected) {
                                               if (!injected) {
                                                   EXPECT_EQ(oneShot, 1);
                                                   EXPECT_EQ(open, 0);
                                               }
                                               // The two forms signal success differently: 1 for
                                               // the one-shot call, 0 for the session call.
                                               EXPECT_EQ(Output("d/a.txt"), oneShot == 1 ? kAlpha : old);
                                               EXPECT_EQ(Output("again/d/a.txt"), open == 0 ? kAlpha : old);
                                           }});
    Report("ExtractOverAnExistingFile", points);
}

TEST_P(ReaderSweep, ExtractMemory) {
    MakeSource("");
    int32_t result = 0;
    // Allocated before the sweep, so it is neither counted nor made to fail. 1024 bytes leave room
    // for the 512 of b.bin, so a short buffer is never the cause of a failure.
    std::vector<char> block(1024);
    const long points = Sweep(GetParam(), {[&] { std::fill(block.begin(), block.end(), '\0'); },
                                           [&] {
                                               result = QuilvarDLL_ExtractMemory(source_.c_str(), 1, block.data(),
                                                                                 static_cast<int32_t>(block.size()));
                                           },
                                           [&](bool injected) {
                                               if (!injected) {
                                                   EXPECT_EQ(result, static_cast<int32_t>(kBinary.size()));
                                               }
                                               // A positive result is a byte count and has to be
                                               // the full 512; a partial count is not a permitted
                                               // outcome. After zero or a negative result the block
                                               // is not looked at.
                                               if (result > 0) {
                                                   ASSERT_EQ(result, static_cast<int32_t>(kBinary.size()));
                                                   // Built with an explicit length because the content
                                                   // has NUL bytes and would otherwise end at the first
                                                   // byte, which is 0.
                                                   EXPECT_EQ(std::string(block.data(), kBinary.size()), kBinary);
                                               }
                                           }});
    Report("ExtractMemory", points);
}

TEST_P(ReaderSweep, ArchiveReader) {
    MakeSource("");
    intptr_t handle = 0;
    int32_t first = 0, described = 0, extracted = 0, next = 0, memory = 0, closed = 0;
    static FileInfo info{};  // the library keeps its name string from one run to the next
    std::vector<char> block(1024);
    const long points = Sweep(
        GetParam(), {[&] {
                         FreshDestination();
                         std::fill(block.begin(), block.end(), '\0');
                     },
                     [&] {
                         // The whole reading session runs without looking at the codes in between,
                         // so a failure early on also shows how the later calls behave. The order
                         // matters: the first Extract takes d/a.txt, and FindNext moves on to
                         // b.bin for ExtractMem.
                         handle = QuilvarDLL_Archive_Read(source_.c_str());
                         first = QuilvarDLL_Archive_FindFirst();
                         described = QuilvarDLL_Archive_FileInfo(&info);
                         extracted = QuilvarDLL_Archive_Extract(Destination().c_str(), 1, 0);
                         next = QuilvarDLL_Archive_FindNext();
                         memory = QuilvarDLL_Archive_ExtractMem(block.data(), static_cast<int32_t>(block.size()));
                         closed = QuilvarDLL_Archive_Close("");
                     },
                     [&](bool injected) {
                         // Close has to return 0 in each run, also when Read failed and no archive
                         // was open.
                         EXPECT_EQ(closed, 0);
                         // memory is left out of this list because a positive value there is a
                         // byte count and no error. It belongs in the list below, where no archive
                         // is open and each call must answer -1.
                         for (const int32_t step : {first, described, extracted, next}) {
                             EXPECT_LE(step, 0);
                         }
                         if (handle == 0)
                             for (const int32_t step : {first, described, extracted, next, memory}) {
                                 EXPECT_EQ(step, -1);
                             }
                         if (!injected) {
                             EXPECT_NE(handle, 0);
                             for (const int32_t step : {first, described, extracted, next}) {
                                 EXPECT_EQ(step, 0);
                             }
                             EXPECT_EQ(memory, static_cast<int32_t>(kBinary.size()));
                         }
                         if (described == 0) {
                             // The entry information gives the name with a backslash, while the
                             // output path below is checked with a forward slash.
                             EXPECT_STREQ(info.filename, "d\\a.txt");
                             EXPECT_EQ(info.uncompressed_size, kAlpha.size());
                         }
                         if (extracted == 0) {
                             EXPECT_EQ(Output("d/a.txt"), kAlpha);
                         }
                         if (memory > 0) {
                             // A failed step to the next entry may leave the first one current.
                             const std::string got(block.data(), static_cast<size_t>(memory));
                             // Once FindNext reported success, only the second entry is
                             // acceptable. After a failed step the block may hold either entry,
                             // but it must still be one of them complete.
                             if (next == 0)
                                 EXPECT_EQ(got, kBinary);
                             else
                                 EXPECT_TRUE(got == kBinary || got == kAlpha);
                         }
                     }});
    Report("Archive_ reader", points);
}

// Runs each FaultSweep test under both kinds. ReaderSweep needs its own instantiation below, since
// parameterised tests are registered per fixture class and not inherited.
INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweep, ::testing::Values(Kind::Platform, Kind::Allocation),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             // KindName would not do here: its "platform operation" contains a
                             // space, and test names may hold only letters, digits and
                             // underscores.
                             return info.param == Kind::Platform ? std::string("Platform") : std::string("Allocation");
                         });
INSTANTIATE_TEST_SUITE_P(Kinds, ReaderSweep, ::testing::Values(Kind::Platform, Kind::Allocation),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             return info.param == Kind::Platform ? std::string("Platform") : std::string("Allocation");
                         });

// The seam itself: a fault reaches the operation it names, and the allocation counter sees
// minizip's allocations where malloc is wrapped.
TEST(FaultSeam, FailsTheNamedOperation) {
    TempDir dir;
    const std::string file = dir.WriteFile("a.txt", "abc");
    // Only the operation with this number fails. The first FileSize gives -1 and is counted as
    // operation 1; the second is operation 2 and returns the 3 bytes of "abc", although the fault
    // has not been taken back.
    platform::faults::FailOperation(1);
    EXPECT_EQ(platform::FileSize(file), -1);
    EXPECT_EQ(platform::faults::OperationsSeen(), 1);
    EXPECT_EQ(platform::FileSize(file), 3);
    platform::faults::FailOperation(0);
    {
        // The braces matter: the file is closed when open goes out of scope, and the count has to
        // be back at 0 right after. Sweep relies on this count to find files left open.
        platform::File open;
        ASSERT_TRUE(open.Open(file, platform::File::Mode::ReadExisting));
        EXPECT_EQ(platform::faults::OpenFiles(), 1);
    }
    EXPECT_EQ(platform::faults::OpenFiles(), 0);
}

TEST(FaultSeam, CountsMinizipAllocations) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "x", "y", 1), 1);
    // Numbers start at 1, so 0 matches no allocation: this pass only counts what opening and
    // closing the archive takes.
    allocation::Fail(0);
    unzClose(unzOpen64(archive.c_str()));
    const long counted = allocation::Stop();
    // A count of 0 would mean that minizip's allocations pass the counter by, and the allocation
    // sweeps would then test nothing inside minizip.
    ASSERT_GE(counted, 1);
    allocation::Fail(counted);  // the handle's own block
    unzFile opened = unzOpen64(archive.c_str());
    // Ends the counting before the expectation, so that allocations made by the test framework
    // itself are neither counted nor failed.
    allocation::Stop();
    EXPECT_EQ(opened, nullptr);
    if (opened != nullptr) unzClose(opened);
}

}  // namespace
}  // namespace quilvar::test::faults
