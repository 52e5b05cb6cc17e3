/*
 * Drives the library's file writers against archives in a temporary folder and reads the results
 * back to check names, contents, headers, callbacks and return codes. Two routes are exercised
 * side by side: the one-call adders, which take the archive path and return how many files were
 * added, and the session of create, compress and close, which returns 0 on success and works on
 * one open write archive. Compression method, password, callback and block pause are set by
 * separate calls and stay in force for later ones, so the fixture resets them around each test. A
 * session has to be closed before its archive is read back. The last part pins where zip64 headers
 * begin and that smaller entries stay free of them.
 */
#include "file_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dates.h"
#include "internal_steps.h"
#include "library_settings.h"
#include "library_state.h"
#include "slots.h"
#include "peers.h"
#include "platform.h"
#include "progress.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "write_test_support.h"
#include "zip_builder.h"
#include "zlib.h"

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test;
using namespace quilvar::test::writing;
using quilvar::DateValue;
using quilvar::MakeDate;
using quilvar::State;
using quilvar::TheWriteSlot;

// Taken from the library rather than written as a number, so the expected callbacks, pauses and
// cut sizes below follow if the block size changes.
constexpr size_t kBlock = quilvar::kBlockSize;
// An arbitrary value handed to the writers and expected back unchanged in each recorded callback.
constexpr intptr_t kUser = 0x5eed;

// Gives each test its own folder, an archive path inside it and default settings. The archive path
// is only a name at first: no file exists there until a test writes one.
class FileWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        archive = dir / "out.zip";
    }
    void TearDown() override {
        // Settings outlive the test that made them, so a password or callback left behind would
        // change whatever runs next in the same process.
        ResetSettings();
        std::error_code ignored;
        // TearDown runs before the members are destroyed, so the process has left the temporary
        // folder by the time dir goes away; Windows does not let a process's current folder be
        // removed. The error code overload keeps a failure here from throwing.
        fs::current_path(startedIn, ignored);
    }
    // Runs the rest of the test in the temporary folder, for relative paths.
    void WorkInDir() { fs::current_path(dir.Path()); }

    TempDir dir;
    std::string archive;
    // Captured while the fixture is constructed, before WorkInDir can change the current folder.
    fs::path startedIn = fs::current_path();
};

// The caller-side path as the archive stores it: "/" for "\\", é as the writers store it.
std::string Stored(std::string path) {
    std::string out;
    // The index is advanced in the body because a match may take several bytes while a plain
    // character takes one. For example sub\a.txt becomes sub/a.txt, with everything but the
    // separator copied as it is.
    for (size_t at = 0; at < path.size();) {
        if (path.compare(at, kEAcute.size(), kEAcute) == 0) {
            out += kEAcuteStored;
            at += kEAcute.size();
        } else {
            out += path[at] == '\\' ? '/' : path[at];
            ++at;
        }
    }
    return out;
}

// The two functions read the mode differently. AddFile keeps the path only for mode 1 among the
// modes tried, and stores the bare name for 0, 2, 3 and -1. Archive_Compress drops the path for 0
// and keeps it for 1, -1 and 7. A change that shares one rule between them would break callers of
// one or the other.
TEST_F(FileWriterTest, EntryNamesByPathModeAndFullPathFlag) {
    WorkInDir();
    const std::string name = "caf" + kEAcute + ".txt";
    dir.WriteFile("sub/" + name, "content");
    const std::string relative = "sub\\" + name;
    // Joined with backslashes on every platform, because callers pass Windows-style paths and the
    // writers have to split and convert them even where the system's own separator is a slash.
    const std::string absolute = dir.Path().string() + "\\sub\\" + name;
    const struct {
        bool compress;  // QuilvarDLL_Archive_Compress, else QuilvarDLL_AddFile
        std::string file;
        int32_t mode;
        std::string stored;
    } cases[] = {
        {false, relative, 1, "sub/caf" + kEAcuteStored + ".txt"},
        {false, absolute, 1, Stored(absolute)},
        {false, relative, 0, "caf" + kEAcuteStored + ".txt"},
        {false, relative, 2, "caf" + kEAcuteStored + ".txt"},
        {false, relative, 3, "caf" + kEAcuteStored + ".txt"},
        {false, absolute, -1, "caf" + kEAcuteStored + ".txt"},
        {true, relative, 0, "caf" + kEAcuteStored + ".txt"},
        {true, relative, 1, "sub/caf" + kEAcuteStored + ".txt"},
        {true, absolute, -1, Stored(absolute)},
        {true, relative, 7, "sub/caf" + kEAcuteStored + ".txt"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + " mode " + std::to_string(c.mode) + (c.compress ? " (compress)" : ""));
        // A new archive for each case, so the name check can expect exactly one entry.
        const std::string target = dir / ("names" + std::to_string(round++) + ".zip");
        if (c.compress) {
            ASSERT_NE(QuilvarDLL_Archive_Create(target.c_str(), 0), 0);
            EXPECT_EQ(QuilvarDLL_Archive_Compress(c.file.c_str(), c.mode, kUser), 0);
            QuilvarDLL_Archive_Close(nullptr);
        } else {
            EXPECT_EQ(QuilvarDLL_AddFile(target.c_str(), c.file.c_str(), c.mode, kUser), 1);
        }
        EXPECT_EQ(RawNames(target), std::vector<std::string>{c.stored});
        EXPECT_EQ(Contents(target), (std::map<std::string, std::string>{{c.stored, "content"}}));
        ExpectPeersAgree(target);
    }
    if (kWindows) {
        // With a path such as C:\dir, characters 1 and 2 of the stored form are the colon and the
        // converted slash.
        EXPECT_EQ(Stored(absolute).substr(1, 2), ":/") << "a full path keeps its drive letter";
    }
}

// Two full blocks give 50 and 100 percent under the file's name, then one closing call with an
// empty name and 100 percent. So 100 percent arrives twice, and only the empty name marks the end.
// Both routes must produce the same sequence.
TEST_F(FileWriterTest, CallbacksAfterEveryBlockAndOnceAtTheEnd) {
    const std::string content = Noise(2 * kBlock, 7);
    const std::string file = dir.WriteFile("two.bin", content);
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    const std::vector<Call> expected = {
        {'C', file, 50.0f, kUser}, {'C', file, 100.0f, kUser}, {'C', "", 100.0f, kUser}};

    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, kUser), 1);
    EXPECT_EQ(Calls(), expected);

    // The recorder keeps adding to one shared list, so the first writer's calls are dropped before
    // the second is compared with the same expectation.
    Calls().clear();
    const std::string second = dir / "second.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(second.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, kUser), 0);
    EXPECT_EQ(Calls(), expected);
    QuilvarDLL_Archive_Close(nullptr);

    for (const std::string &written : {archive, second}) {
        EXPECT_EQ(Contents(written), (std::map<std::string, std::string>{{"two.bin", content}}));
        ExpectPeersAgree(written);
    }
}

// The pause after each block is the option's (10 ms by default) for every file writer,
// and none at 0; the CRC pass of a password pauses too. The memory writers never pause.
TEST_F(FileWriterTest, EachFileWriterPausesAsTheOptionSays) {
    // Highly compressible content still has to give three pauses, since they are counted by blocks
    // of input and not by bytes written.
    const std::string content(3 * kBlock, 't');
    const std::string file = dir.WriteFile("three.bin", content);
    // A folder holding just one file, so the wildcard of AddFiles matches that file alone and
    // neither the archive nor the other copy.
    const std::string tree = dir / "tree";
    dir.WriteFile("tree/three.bin", std::string(3 * kBlock, 't'));
    // Each entry turns its writer's own success convention into a bool: a count of 1 for the
    // one-call adders, 0 from compress and close for the sessions.
    const struct {
        const char *writer;
        std::function<bool()> write;
    } writers[] = {
        {"AddFile", [&] { return QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0) == 1; }},
        {"AddFiles", [&] { return QuilvarDLL_AddFiles(archive.c_str(), (tree + "\\*.*").c_str(), 0, 0, 0) == 1; }},
        {"Archive_Compress",
         [&] {
             return QuilvarDLL_Archive_Create(archive.c_str(), 0) != 0 &&
                    QuilvarDLL_Archive_Compress(file.c_str(), 0, 0) == 0 && QuilvarDLL_Archive_Close(nullptr) == 0;
         }},
        {"Archive_CompressAs",
         [&] {
             return QuilvarDLL_Archive_Create(archive.c_str(), 0) != 0 &&
                    QuilvarDLL_Archive_CompressAs(file.c_str(), "named/three.bin", 0) == 0 &&
                    QuilvarDLL_Archive_Close(nullptr) == 0;
         }},
        {"AddMemory", [&] { return QuilvarDLL_AddMemory(archive.c_str(), "m", content.data(), 3 * kBlock) == 1; }},
        {"Archive_CompressMemAs",
         [&] {
             return QuilvarDLL_Archive_Create(archive.c_str(), 0) != 0 &&
                    QuilvarDLL_Archive_CompressMemAs("m", content.data(), 3 * kBlock, -1, 0x20) == 0 &&
                    QuilvarDLL_Archive_Close(nullptr) == 0;
         }},
    };
    // The default row has to come first: it sets no option, and nothing in the loop restores the
    // default after a later row has changed it. With a password at 7 ms, the CRC pass and the
    // writing pass each pause per block, which makes 14 per block and 42 for the three blocks.
    const struct {
        int32_t option;  // -1: the default
        bool password;
        long perBlock;
    } settings[] = {{-1, false, 10}, {0, false, 0}, {0, true, 0}, {7, false, 7}, {7, true, 14}, {1000, false, 1000}};
    const PausesCapped quick;  // the pauses are counted, not waited
    for (const auto &setting : settings) {
        if (setting.option >= 0) {
            ASSERT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, setting.option), 0);
        }
        const PasswordInUse password(setting.password ? "pw" : "");
        for (const auto &w : writers) {
            SCOPED_TRACE(std::string(w.writer) + ", option " + std::to_string(setting.option) +
                         (setting.password ? ", a password" : ""));
            // Starts each writer from nothing; otherwise the one-call adders would append to the
            // previous writer's archive.
            fs::remove(archive);
            const long before = quilvar::platform::faults::PausedMilliseconds();
            ASSERT_TRUE(w.write());
            // The counter runs on across writers, so only the difference belongs to this one.
            const long paused = quilvar::platform::faults::PausedMilliseconds() - before;
            // Both memory writers, and none of the file writers, have Mem in their names.
            const bool fromMemory = std::string(w.writer).find("Mem") != std::string::npos;
            EXPECT_EQ(paused, fromMemory ? 0 : 3 * setting.perBlock);
        }
    }
    // The last row above showed 1000 being accepted, so the range is 0 to 1000 inclusive. The -1
    // in the table is only the test's own mark for the default and is refused as a real value.
    EXPECT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 1001), -1);
    EXPECT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, -1), -1);
}

// The same callback is given to both routes: Archive_Compress obeys its answer, AddFile ignores it
// and writes the whole file.
TEST_F(FileWriterTest, OnlyArchiveCompressStopsWhenTheCallbackAsks) {
    const std::string content = Noise(3 * kBlock, 11);
    const std::string file = dir.WriteFile("three.bin", content);
    QuilvarDLL_SetCompressionCallback(AskToStop);

    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // -666 tells a stop asked for by the callback apart from a failure such as -1 or ZIP_ERRNO.
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, kUser), -666);
    // One block of three was written when the stop came, hence the share of 1 in 3. The closing
    // call with the empty name is still made after a stop.
    EXPECT_EQ(Calls(), (std::vector<Call>{{'C', file, Share(1, 3), kUser}, {'C', "", 100.0f, kUser}}));
    // The entry is closed with what was written so far, and the archive stays usable.
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("after.txt", "x", 1), 0);
    QuilvarDLL_Archive_Close(nullptr);
    const auto entries = RawEntries(archive);
    ASSERT_EQ(entries.size(), 2u);
    // The header gives the size actually written, one block, and not the size of the file on disk,
    // so the shortened entry still extracts cleanly.
    EXPECT_EQ(entries[0].size, kBlock);
    EXPECT_EQ(Contents(archive),
              (std::map<std::string, std::string>{{"three.bin", content.substr(0, kBlock)}, {"after.txt", "x"}}));
    ExpectPeersAgree(archive);

    Calls().clear();
    const std::string whole = dir / "whole.zip";
    EXPECT_EQ(QuilvarDLL_AddFile(whole.c_str(), file.c_str(), 0, kUser), 1);
    EXPECT_EQ(Calls().size(), 4u) << "three blocks and the end";
    EXPECT_EQ(Contents(whole), (std::map<std::string, std::string>{{"three.bin", content}}));
}

// Covers stored and deflated entries, each with and without a password. The last password holds a
// byte above 127, so its raw bytes must reach the encryption unchanged for the entry to open
// again.
TEST_F(FileWriterTest, MethodLevelAndPassword) {
    // Compressible, and longer than one block, so that both passes loop.
    std::string content;
    while (content.size() < kBlock + 5000) content += "Quilvar writes this line again and again. ";
    const std::string file = dir.WriteFile("text.txt", content);
    const struct {
        int32_t method;
        const char *password;
    } cases[] = {{0, ""}, {8, ""}, {0, "s3cret"}, {8, "pass word \xE9"}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " password \"" + c.password + "\"");
        QuilvarDLL_SetCompressionAlgorithm(c.method);
        QuilvarDLL_SetArchivePassword(c.password);
        const bool encrypted = *c.password != '\0';
        const std::string target = dir / ("method" + std::to_string(round++) + ".zip");
        EXPECT_EQ(QuilvarDLL_AddFile(target.c_str(), file.c_str(), 0, 0), 1);
        const auto entries = RawEntries(target);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].method, c.method);
        // Bit 0 of the general purpose flag marks an encrypted entry.
        EXPECT_EQ(entries[0].flag & 1, encrypted ? 1 : 0);
        // Bits 1 and 2 hold the deflate level hint; the value 2 means maximum compression. It is
        // expected on stored entries too.
        EXPECT_EQ(entries[0].flag & 6, 2) << "level 9 whatever the method";
        EXPECT_EQ(entries[0].size, content.size());
        if (c.method == 0) {
            // Traditional zip encryption puts a 12-byte header before the data, and that header
            // counts towards the compressed size but not towards the uncompressed one.
            EXPECT_EQ(entries[0].compressedSize, content.size() + (encrypted ? 12 : 0));
        }
        if (c.method == 8) {
            EXPECT_LT(entries[0].compressedSize, content.size() / 10);
        }
        EXPECT_EQ(Contents(target, c.password), (std::map<std::string, std::string>{{"text.txt", content}}));
        ExpectPeersAgree(target, c.password);
    }
}

// DOS times count seconds in steps of two, so 23:59:59 is stored as 23:59:58. Dates before 1980
// cannot be expressed and are raised to 1980-01-01 00:00:00.
TEST_F(FileWriterTest, EntriesCarryTheFileDateAndAttributes) {
    const struct {
        const char *name;
        DateValue date;
        bool readOnly;
        uint16_t dosDate, dosTime;
    } cases[] = {
        {"summer.txt", MakeDate(2009, 8, 17, 8, 57, 30), false, DosDate(2009, 8, 17), DosTime(8, 57, 30)},
        {"odd.txt", MakeDate(2024, 2, 29, 23, 59, 59), true, DosDate(2024, 2, 29), DosTime(23, 59, 58)},
        // Before the earliest date an entry can hold: that date, never a wrapped one.
        {"old.txt", MakeDate(1975, 6, 1, 12, 0, 0), false, DosDate(1980, 1, 1), DosTime(0, 0, 0)},
        // Dated exactly 0 is still a readable file.
        {"epoch.txt", 0, false, DosDate(1980, 1, 1), DosTime(0, 0, 0)},
        {"late.txt", MakeDate(2099, 12, 31, 0, 1, 2), false, DosDate(2099, 12, 31), DosTime(0, 1, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.WriteFile(c.name, "dated");
        quilvar::test::SetFileDate(file, c.date);
        if (c.readOnly) {
            // 0x21 is the read-only bit 0x01 together with the archive bit 0x20.
            ASSERT_TRUE(quilvar::platform::SetAttributes(file, 0x21));
        }
        // Read from the file itself, so the entry is compared with what the system reports and not
        // only with what was asked for.
        const uint32_t attributes = quilvar::platform::GetAttributes(file);
        EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
        const auto entries = RawEntries(archive);
        ASSERT_FALSE(entries.empty());
        // All cases go into the same archive and adding appends, so the last entry is the one just
        // written.
        EXPECT_EQ(entries.back().name, c.name);
        EXPECT_EQ(entries.back().dosDate, c.dosDate);
        EXPECT_EQ(entries.back().dosTime, c.dosTime);
        // The high 16 bits: the file's POSIX mode, where the system has one (0 on Windows).
        EXPECT_EQ(entries.back().externalAttributes, attributes | (quilvar::platform::PosixMode(file) << 16));
        EXPECT_EQ(attributes & 0x21, c.readOnly ? 0x21u : 0x20u);
    }
    EXPECT_EQ(RawEntries(archive).size(), std::size(cases));
    ExpectPeersAgree(archive);
}

// Return codes alone do not tell whether an entry was written. A missing file, a folder and an
// empty file all give 0 from AddFile and -1 from Archive_Compress, yet only the empty file leaves
// an entry.
TEST_F(FileWriterTest, FilesWithoutContentToWrite) {
    const std::string empty = dir.WriteFile("empty.txt", "");
    const std::string folder = dir / "folder";
    fs::create_directory(folder);
    const std::string missing = dir / "missing.txt";
    QuilvarDLL_SetCompressionCallback(RecordCompression);

    // Neither a missing file nor a directory creates or touches the archive.
    for (const std::string &file : {missing, folder}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 0);
        EXPECT_FALSE(fs::exists(archive));
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), -1);
        QuilvarDLL_Archive_Close(nullptr);
        EXPECT_EQ(RawEntries(archive).size(), 0u);
        // The session created an empty archive, which has to go before the next round can check
        // that AddFile creates none.
        fs::remove(archive);
    }
    EXPECT_EQ(QuilvarDLL_Archive_Compress(empty.c_str(), 0, 0), -1) << "no write archive";

    // An empty file gets its empty entry, without a callback.
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), empty.c_str(), 0, 0), 0);
    // Mode 2 opens the existing archive for adding, so this entry joins the one AddFile wrote and
    // the name appears twice below.
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(empty.c_str(), 0, 0), -1);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"empty.txt", "empty.txt"}));
    EXPECT_TRUE(Calls().empty());
    ExpectPeersAgree(archive);
}

TEST_F(FileWriterTest, AddingKeepsEntriesAndCommentAndNeverReplacesOtherFiles) {
    quilvar::test::TestArchive existing({{"first.txt", "one"}}, "the comment");
    dir.WriteFile("out.zip", quilvar::test::BuildZip(existing));
    const std::string file = dir.WriteFile("second.txt", "two");
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
    // Adding a file under a name that is already there appends a second entry and replaces
    // nothing.
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"first.txt", "second.txt", "second.txt"}));
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "the comment");
    QuilvarDLL_Archive_Close(nullptr);
    ExpectPeersAgree(archive);

    // A file that is no archive stays as it is; an empty one counts as no archive.
    const std::string notes = dir.WriteFile("notes.zip", "not an archive, but precious");
    // The refusal is a count of 0, and the bytes are compared afterwards because opening the file
    // for writing must not have truncated it.
    EXPECT_EQ(QuilvarDLL_AddFile(notes.c_str(), file.c_str(), 0, 0), 0);
    EXPECT_EQ(ReadFile(notes), "not an archive, but precious");
    const std::string blank = dir.WriteFile("blank.zip", "");
    EXPECT_EQ(QuilvarDLL_AddFile(blank.c_str(), file.c_str(), 0, 0), 1);
    EXPECT_EQ(Contents(blank), (std::map<std::string, std::string>{{"second.txt", "two"}}));
}

// Adding the archive to itself is refused with 0, but with -1 once a password is set. Callers can
// see the difference, so both codes are pinned, and the entry already there must survive both
// attempts.
TEST_F(FileWriterTest, TheArchiveIsNeverAddedToItself) {
    const std::string file = dir.WriteFile("a.txt", "a");
    ASSERT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), archive.c_str(), 0, 0), 0);
    QuilvarDLL_SetArchivePassword("pw");
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), archive.c_str(), 0, 0), -1);
    EXPECT_EQ(RawNames(archive), std::vector<std::string>{"a.txt"});
    ExpectPeersAgree(archive);
}

// From the first callback for a file named so, the next platform operation fails: the
// read of that file's second block.
int32_t QUILVAR_CALL FailTheNextReadOfCut(const char *name, float percent, intptr_t) {
    const std::string_view named(name);
    // The length test comes before substr because the closing call has an empty name, and
    // subtracting 7 from its size would wrap round and make substr throw.
    if (percent < 100.0f && named.size() >= 7 && named.substr(named.size() - 7) == "cut.bin")
        quilvar::platform::faults::FailOperation(1);
    // 0 lets the writer go on, so the failure comes from the read itself and not from a stop
    // request.
    return 0;
}

// A batch goes on without a file whose read fails midway: that file gets no entry (a cut
// one would look like the file), the others are whole, and the archive ends with its end
// record although the discarded entry had been written further.
TEST_F(FileWriterTest, AFileWhoseReadFailsMidwayGetsNoEntryInABatch) {
    const std::string a = dir.WriteFile("in/a.txt", "alpha");
    const std::string cut = dir.WriteFile("in/cut.bin", Noise(3 * kBlock, 5));
    const std::string c = dir.WriteFile("in/c.txt", "gamma");
    const std::string pattern = dir / "in/*.*";
    struct Case {
        const char *what;
        bool existing;
        bool session;
    };
    // New and existing archives are both tried, since discarding the failed entry must also leave
    // entries from before the batch intact.
    for (const Case &t : {Case{"AddFiles, new", false, false}, Case{"AddFiles, existing", true, false},
                          Case{"session, new", false, true}, Case{"session, existing", true, true}}) {
        SCOPED_TRACE(t.what);
        std::map<std::string, std::string> expected = {{"a.txt", "alpha"}, {"c.txt", "gamma"}};
        fs::remove(archive);
        if (t.existing) {
            ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "old.txt", "old", 3), 1);
            expected["old.txt"] = "old";
        }
        QuilvarDLL_SetCompressionCallback(FailTheNextReadOfCut);
        if (t.session) {
            ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), t.existing ? 2 : 0), 0);
            EXPECT_EQ(QuilvarDLL_Archive_Compress(a.c_str(), 0, 0), 0);
            // The failure is reported for this file alone; the session stays open and the next
            // compress succeeds.
            EXPECT_EQ(QuilvarDLL_Archive_Compress(cut.c_str(), 0, 0), ZIP_ERRNO);
            EXPECT_EQ(QuilvarDLL_Archive_Compress(c.c_str(), 0, 0), 0);
            EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
        } else {
            // Only the two files written whole are counted.
            EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), pattern.c_str(), 0, 0, 0), 2);
        }
        // Disarms the injected failure before anything is read back, so that it cannot strike the
        // checks instead.
        quilvar::platform::faults::FailOperation(0);
        QuilvarDLL_SetCompressionCallback(nullptr);
        const std::map<std::string, std::string> written = Contents(archive);
        // Both maps are sorted by name, so the two lists can be compared directly whatever order
        // the wildcard delivered the files in.
        std::vector<std::string> names, expectedNames;
        for (const auto &entry : written) names.push_back(entry.first);
        for (const auto &entry : expected) expectedNames.push_back(entry.first);
        EXPECT_EQ(names, expectedNames);
        for (const auto &[name, content] : expected)
            EXPECT_TRUE(written.count(name) && written.at(name) == content) << name << " is not whole";
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), static_cast<int32_t>(expected.size()));
        const std::string bytes = ReadFile(archive);
        ASSERT_GT(bytes.size(), 22u);
        // Without a comment the end record is exactly 22 bytes, so its signature must stand 22
        // bytes from the end. Leftovers of the longer discarded entry would push it forward.
        EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), "PK\x05\x06") << "bytes after the end record";
        ExpectPeersAgree(archive);
    }
}

TEST_F(FileWriterTest, AFileWhoseContentCannotBeReadGetsNoEntry) {
    if (!kWindows) GTEST_SKIP() << "POSIX has no share modes: nothing keeps a file's content from being read";
    const std::string file = dir.WriteFile("busy.txt", "being written");
    std::ofstream writer(file, std::ios::app);  // another writer holds it
    ASSERT_TRUE(writer.is_open());
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 0);
    // The session writes to a second archive, so both routes can be tried while the same file is
    // held.
    ASSERT_NE(QuilvarDLL_Archive_Create((dir / "open.zip").c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), -1);
    QuilvarDLL_SetArchivePassword("pw");
    // As with adding the archive to itself, AddFile answers -1 instead of 0 when a password is
    // set.
    EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), -1);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), -1);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_TRUE(RawEntries(archive).empty());
    EXPECT_TRUE(RawEntries(dir / "open.zip").empty());
}

// Opening the device succeeds and the writes are refused, so the error has to be carried back from
// writing or closing. The one-call adders report 0 files, the session functions ZIP_ERRNO.
TEST_F(FileWriterTest, AFullDiskIsAFailureNotASuccess) {
    if (kWindows || !fs::exists("/dev/full")) GTEST_SKIP() << "needs /dev/full, a device that refuses every write";
    const std::string full = "/dev/full";
    const std::string small = dir.WriteFile("small.txt", "small");
    const std::string large = Noise(2 * kBlock, 3);
    const std::string big = dir.WriteFile("big.bin", large);
    // Stored without compression, so the full two blocks have to be written out.
    QuilvarDLL_SetCompressionAlgorithm(0);
    EXPECT_EQ(QuilvarDLL_AddFile(full.c_str(), small.c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_AddFile(full.c_str(), big.c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_AddMemory(full.c_str(), "m.txt", "memory", 6), 0);
    EXPECT_EQ(QuilvarDLL_AddFiles(full.c_str(), (dir / "*.txt").c_str(), 0, 0, 0), 0);
    ASSERT_NE(QuilvarDLL_Archive_Create(full.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(big.c_str(), 0, 0), ZIP_ERRNO);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.bin", large.data(), static_cast<int32_t>(large.size())), ZIP_ERRNO);
}

// A global because the callback is a plain function with nothing else to report through. It starts
// at 0, the code of a successful close, so the test also fails if the callback never runs.
int32_t nestedClose = 0;
int32_t QUILVAR_CALL CloseTheWriteArchive(const char *, float, intptr_t) {
    nestedClose = QuilvarDLL_Archive_Close("closed from a callback");
    return 0;
}

// The callback's close is refused; the entry is written whole and the archive stays open.
TEST_F(FileWriterTest, ACallbackThatClosesTheWriteArchive) {
    const std::string content = Noise(2 * kBlock, 5);
    const std::string file = dir.WriteFile("two.bin", content);
    QuilvarDLL_SetCompressionCallback(CloseTheWriteArchive);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), 0);
    EXPECT_EQ(nestedClose, -1);
    // The slot still holds its handle after the refused close, which is why the close below can
    // finish the archive and return 0.
    EXPECT_NE(TheWriteSlot().Handle(), nullptr);
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 1);
    ExpectPeersAgree(archive);
}

// ---- zip64 -------------------------------------------------------------------------------

// The smallest content size that NeedsZip64 opens with zip64, found by bisection.
uint64_t Zip64Edge() {
    uint64_t low = 0, high = uint64_t{1} << 40;  // NeedsZip64(low) false, NeedsZip64(high) true
    // The gap starts at 2 to the power of 40 and halves each time, so this ends after 40 steps
    // with high just above low. It relies on the answer changing only once over the range.
    while (high - low > 1) {
        const uint64_t middle = low + (high - low) / 2;
        (quilvar::NeedsZip64(middle) ? high : low) = middle;
    }
    return high;
}

// The bound zlib itself gives for a raw level-9 deflate stream of size bytes.
uint64_t ZlibBound(uint64_t size) {
    z_stream stream{};
    // Negative window bits select a raw deflate stream, without the zlib header and trailer that
    // zip entries do not carry.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    // uLong has 32 bits on some platforms, Windows among them, and a larger size would be cut off
    // here; the caller checks the width of uLong first.
    const uint64_t bound = deflateBound(&stream, static_cast<uLong>(size));
    deflateEnd(&stream);
    return bound;
}

// The decision, swept at the 4 GiB edge on sizes alone: one edge, just below 4 GiB; below it
// an entry's stored bytes (zlib's own bound, and the encryption header) stay below
// 0xFFFFFFFF, so 32-bit headers hold them.
TEST(Zip64Decision, OnlyContentThatCouldReach4GiBIsOpenedWithZip64) {
    const uint64_t edge = Zip64Edge();
    // The lower limit lies 2 MiB under 0xFFFFFFFF. An edge further down would give zip64 headers
    // to entries that fit into 32 bits.
    EXPECT_GT(edge, 0xFFFFFFFFu - 2 * 1024 * 1024) << "entries well below 4 GiB would change their bytes";
    EXPECT_LT(edge, 0xFFFFFFFFu);
    for (uint64_t size = edge - 4096; size < edge + 4096; ++size) {
        // An assertion that stops at the first wrong size, since one misplaced edge could
        // otherwise report thousands of failures.
        ASSERT_EQ(quilvar::NeedsZip64(size), size >= edge) << size;
        if (sizeof(uLong) >= 8 && size < edge) {
            // The 12 bytes are the encryption header, added so that the limit holds for entries
            // with a password as well.
            ASSERT_LT(ZlibBound(size) + 12, 0xFFFFFFFFu) << size;
        }
    }
    for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{kBlock}, uint64_t{0x7FFFFFFF}})
        EXPECT_FALSE(quilvar::NeedsZip64(size)) << size;
    for (const uint64_t size : {uint64_t{0xFFFFFFFF}, uint64_t{4400000004}, uint64_t{1} << 40})
        EXPECT_TRUE(quilvar::NeedsZip64(size)) << size;
}

// Reads a little-endian field, as zip stores its numbers: the bytes 14 00 in hex give 20. The
// casts to unsigned char keep bytes above 127 from being sign-extended, and at() throws if a wrong
// offset leads past the end.
uint16_t Le16(const std::string &bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes.at(at)) | static_cast<unsigned char>(bytes.at(at + 1))
                                                                                << 8);
}
// The low half comes first, so the bytes 50 4B 05 06 give 0x06054b50. The high half is widened
// before the shift so that it cannot overflow a signed int.
uint32_t Le32(const std::string &bytes, size_t at) {
    return Le16(bytes, at) | static_cast<uint32_t>(Le16(bytes, at + 2)) << 16;
}

// Entries below the edge keep today's headers: "version needed" 2.0 and no extra field,
// local and central, whichever writer and setting wrote them.
TEST_F(FileWriterTest, SmallEntriesKeepTheirThirtyTwoBitHeaders) {
    // Kept in a subfolder of its own so that the wildcard does not also pick up the archive.
    const std::string file = dir.WriteFile("in/three.bin", Noise(3 * kBlock, 7));
    const std::string pattern = (dir / "in") + "\\*.*";
    for (const int writer : {0, 1, 2}) {
        for (const int32_t method : {0, 8}) {
            for (const char *password : {"", "pw"}) {
                SCOPED_TRACE(::testing::Message()
                             << "writer " << writer << ", method " << method << ", password '" << password << "'");
                fs::remove(archive);
                QuilvarDLL_SetCompressionAlgorithm(method);
                QuilvarDLL_SetArchivePassword(password);
                if (writer == 0) {
                    ASSERT_EQ(QuilvarDLL_AddFile(archive.c_str(), file.c_str(), 0, 0), 1);
                } else if (writer == 1) {
                    ASSERT_EQ(QuilvarDLL_AddFiles(archive.c_str(), pattern.c_str(), 0, 0, 0), 1);
                } else {
                    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
                    ASSERT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), 0);
                    QuilvarDLL_Archive_Close(nullptr);
                }
                const std::string bytes = ReadFile(archive);
                // Start of the end record if the archive has no comment; the signature check on
                // the next line confirms it before any offset is taken from it.
                const size_t end = bytes.size() - 22;
                ASSERT_EQ(Le32(bytes, end), 0x06054b50u) << "a zip64 end record or a comment came first";
                // Offset 16 of the end record holds the start of the central directory. With a
                // single entry in the archive, the first central header is the one to check.
                const size_t central = Le32(bytes, end + 16);
                ASSERT_EQ(Le32(bytes, central), 0x02014b50u);
                EXPECT_EQ(Le16(bytes, central + 6), 20);  // version needed
                EXPECT_EQ(Le16(bytes, central + 30), 0);  // extra field length
                // The central header gives the position of its local header at offset 42, so both
                // copies of the fields belong to the same entry.
                const size_t local = Le32(bytes, central + 42);
                ASSERT_EQ(Le32(bytes, local), 0x04034b50u);
                EXPECT_EQ(Le16(bytes, local + 4), 20);
                EXPECT_EQ(Le16(bytes, local + 28), 0);
                // The local header must hold the final compressed size as well, not a placeholder
                // that sends readers to the central directory.
                EXPECT_EQ(Le32(bytes, local + 18), Le32(bytes, central + 20));  // compressed size, 32 bits
                EXPECT_EQ(Le32(bytes, local + 22), 3 * kBlock);
            }
        }
    }
}

}  // namespace
