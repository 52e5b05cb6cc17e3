/*
 * Extracts whole archives by file pattern and checks the returned count, the files on disk and the
 * callbacks made on the way. The fixture installs two callbacks in the library's shared state;
 * both append to one call log, which a test clears before it starts a new measurement. Block and
 * end-of-entry calls are logged as 'C', batch progress as 'P'. Each test builds an archive,
 * extracts it into a folder that need not exist yet, then compares log and folder with what is
 * expected. The last test reads archives written by other programs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "callback_recorder.h"
#include "dates.h"
#include "library_settings.h"
#include "library_state.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using quilvar::State;
using namespace quilvar::test;

// Drops the 'C' calls and keeps the order of the rest, so a test can check batch progress without
// listing every block.
std::vector<Call> Progress() {
    std::vector<Call> out;
    std::copy_if(Calls().begin(), Calls().end(), std::back_inserter(out), [](const Call &c) { return c.kind == 'P'; });
    return out;
}

// Numbers separated by spaces, ending at 150002 bytes. That is more than one 102400-byte block but
// less than two, so a stored or deflated copy is reported in exactly two blocks.
const std::string kLarge = [] {
    std::string out;
    for (int i = 0; out.size() < 150000; ++i) out += std::to_string(i) + " ";
    return out;
}();

class PatternTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log outlives a single test, so it is emptied here before the callbacks can add to
        // it.
        Calls().clear();
        State().compressionCallback = &AskToStop;  // the batch ignores the request
        State().progressionCallback = &RecordProgression;
        // Only the path is set. The folder is left uncreated so that tests can tell whether
        // extraction made it.
        out = dir / "out";
    }
    // The callbacks and the password are library-wide state and would otherwise reach the next
    // test.
    void TearDown() override { quilvar::test::ResetLibrary(); }
    // The user value is handed to the callbacks and comes back as the last field of each logged
    // call, 3 unless a test passes another.
    int32_t Extract(const std::string &archive, const char *pattern, int32_t mode, intptr_t user = 3) {
        return QuilvarDLL_ExtractFiles(archive.c_str(), pattern, out.c_str(), mode, user);
    }

    TempDir dir;
    std::string out;
};

TEST_F(PatternTest, FourEntriesReportedWhole) {
    const std::string path = dir.WriteFile("four.zip",
                                           BuildZip({{TestEntry("a.txt", "alpha"), TestEntry("d/b.txt", kLarge, true),
                                                      TestEntry("c.txt", ""), TestEntry("e.txt", "echo")}}));
    EXPECT_EQ(Extract(path, "*.txt", 1, 42), 4);
    // The first block of d/b.txt ends at 102400 of 150002 bytes, about 68.27 percent; the second
    // reaches 100.
    const float half = static_cast<float>(102400.0 / kLarge.size() * 100);
    // An entry with data logs its blocks, then an end call with an empty name, then its progress
    // call. The empty c.txt has no block and logs only the end call. Progress moves by entries,
    // not bytes: 25, 50, 75 and 100 for four entries, and one closing call without a name.
    const std::vector<Call> expected = {
        {'C', "a.txt", 100.0f, 42},   {'C', "", 100.0f, 42},         {'P', "a.txt", 25.0f, 42},
        {'C', "d\\b.txt", half, 42},  {'C', "d\\b.txt", 100.0f, 42}, {'C', "", 100.0f, 42},
        {'P', "d\\b.txt", 50.0f, 42}, {'C', "", 100.0f, 42},         {'P', "c.txt", 75.0f, 42},
        {'C', "e.txt", 100.0f, 42},   {'C', "", 100.0f, 42},         {'P', "e.txt", 100.0f, 42},
        {'P', "", 100.0f, 42},
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(ReadFile(out + "/a.txt"), "alpha");
    EXPECT_TRUE(ReadFile(out + "/d/b.txt") == kLarge);
    EXPECT_EQ(ReadFile(out + "/c.txt"), "");
    EXPECT_EQ(ReadFile(out + "/e.txt"), "echo");
    quilvar::DateValue date = 0;
    ASSERT_TRUE(quilvar::GetFileDate(out + "/d/b.txt", date));
    // The file carries its entry's date rather than the time of extraction.
    EXPECT_EQ(date, quilvar::MakeDate(2009, 8, 17, 8, 57, 0));
}

// The match is on the file part against the whole pattern; path mode 1 takes directory
// entries too, but an empty file only when it matches.
TEST_F(PatternTest, SelectionByFilePartAndEmptyEntries) {
    TestArchive archive{{TestEntry("docs/readme.txt", "read me"), TestEntry("a.log", "log"), TestEntry("notes.log"),
                         TestEntry("docs/"), TestEntry("Upper.TXT", "upper")}};
    // 0x10 is the DOS directory attribute, set on docs/.
    archive.entries[3].externalAttributes = 0x10;
    const std::string path = dir.WriteFile("five.zip", BuildZip(archive));
    const struct {
        const char *pattern;
        int32_t mode;
        int32_t count;
        std::vector<std::string> listing;
        // One name for each stored entry in archive order, empty where the entry was passed over.
        // Directories restored in mode 1 have a name here but are not in the count.
        std::vector<std::string> progressNames;
    } cases[] = {
        {"*.txt", 1, 2, {"Upper.TXT", "docs", "docs/readme.txt"}, {"docs\\readme.txt", "", "", "docs\\", "Upper.TXT"}},
        {"*.log", 1, 2, {"a.log", "docs", "notes.log"}, {"", "a.log", "notes.log", "docs\\", ""}},
        {"*.txt", 0, 2, {"Upper.TXT", "readme.txt"}, {"readme.txt", "", "", "", "Upper.TXT"}},
        {"*.*",
         0,
         4,
         {"Upper.TXT", "a.log", "notes.log", "readme.txt"},
         {"readme.txt", "a.log", "notes.log", "", "Upper.TXT"}},
        {"",
         0,
         4,
         {"Upper.TXT", "a.log", "notes.log", "readme.txt"},
         {"readme.txt", "a.log", "notes.log", "", "Upper.TXT"}},
        {"*.LOG", 2, 2, {"a.log", "notes.log"}, {"", "a.log", "notes.log", "", ""}},
        {"read*", 0, 1, {"readme.txt"}, {"readme.txt", "", "", "", ""}},
        {"docs*", 0, 0, {}, {"", "", "", "", ""}},  // the stored directory takes no part
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.pattern + "\" mode " + std::to_string(c.mode));
        TempDir place;
        // Extract reads this member, so each case gets a folder of its own and finds nothing left
        // by the one before.
        out = place / "out";
        Calls().clear();
        EXPECT_EQ(Extract(path, c.pattern, c.mode), c.count);
        EXPECT_EQ(Listing(out), c.listing);
        // No entry opened: no destination either.
        EXPECT_EQ(fs::exists(out), !c.listing.empty());
        std::vector<Call> progress;
        // Skipped entries still advance the percentage: with five entries the steps are 20, 40,
        // 60, 80 and 100 whatever the pattern.
        for (size_t i = 0; i < c.progressNames.size(); ++i)
            progress.push_back({'P', c.progressNames[i], static_cast<float>((i + 1) / 5.0 * 100), 3});
        progress.push_back({'P', "", 100.0f, 3});
        EXPECT_EQ(Progress(), progress);
    }
}

TEST_F(PatternTest, ArchivesWithoutEntriesOrWithoutAnArchive) {
    EXPECT_EQ(Extract(dir.WriteFile("empty.zip", quilvar::test::EmptyZip()), "*.*", 1), 0);
    // An archive without entries still gets the closing progress call, whereas a missing file or
    // one that is no archive, below, gets no call at all.
    EXPECT_EQ(Calls(), (std::vector<Call>{{'P', "", 100.0f, 3}}));
    Calls().clear();
    EXPECT_EQ(Extract(dir / "missing.zip", "*.*", 1), 0);
    EXPECT_EQ(Extract(dir.WriteFile("text.zip", std::string(100, 't')), "*.*", 1), 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(fs::exists(out));
}

// No failing entry stops the batch or counts, and none leaves a partial file.
TEST_F(PatternTest, FailedEntriesAreSkippedAndNotCounted) {
    TestArchive archive{{TestEntry("bad.txt", kLarge), TestEntry("odd.txt", "odd"), TestEntry("../up.txt", "up"),
                         TestEntry("locked.txt", "new"), TestEntry("good.txt", "good")}};
    std::string bytes = BuildZip(archive);
    // bad.txt: a wrong CRC-32 in both headers.
    const size_t central = bytes.find("PK\x01\x02");
    // The CRC-32 sits at offset 14 of a local header and 16 of a central one. Flipping the same
    // bit in both keeps the headers in agreement, so the fault shows only once the data has been
    // read.
    bytes[14] = static_cast<char>(bytes[14] ^ 1);
    bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 1);
    // odd.txt: method 14 in both headers, which cannot be opened.
    const size_t oddLocal = bytes.find("PK\x03\x04", 1);
    const size_t oddCentral = bytes.find("PK\x01\x02", central + 1);
    bytes[oddLocal + 8] = 14;
    bytes[oddCentral + 10] = 14;
    const std::string path = dir.WriteFile("mixed.zip", bytes);
    const std::string locked = dir.WriteFile("out/locked.txt", "old");
    quilvar::platform::SetAttributes(locked, quilvar::platform::kAttributeReadOnly);

    EXPECT_EQ(Extract(path, "*.*", 1), 1);
    EXPECT_EQ(ReadFile(out + "/good.txt"), "good");
    EXPECT_EQ(ReadFile(out + "/locked.txt"), "old");
    // Lists the parent of the destination, so a file written through ../up.txt would show up as
    // well.
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"mixed.zip", "out", "out/good.txt", "out/locked.txt"}));
    const std::vector<Call> progress = {{'P', "bad.txt", 20.0f, 3},    {'P', "odd.txt", 40.0f, 3},
                                        {'P', "..\\up.txt", 60.0f, 3}, {'P', "locked.txt", 80.0f, 3},
                                        {'P', "good.txt", 100.0f, 3},  {'P', "", 100.0f, 3}};
    EXPECT_EQ(Progress(), progress);
    // Compression calls: the two blocks of bad.txt and its end, the end of locked.txt,
    // good.txt's block and end; none for the entries not opened or refused.
    EXPECT_EQ(Calls().size() - progress.size(), 6u);
}

TEST_F(PatternTest, SameFileNameTwiceTheLaterWins) {
    const std::string path = dir.WriteFile(
        "twice.zip", BuildZip({{TestEntry("a/x.txt", "first x"), TestEntry("b/x.txt", "second x")}}));
    // Mode 0 drops the folders, so both entries go to the same path. Each counts as extracted
    // although one file remains.
    EXPECT_EQ(Extract(path, "x.txt", 0), 2);
    EXPECT_EQ(Listing(out), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(ReadFile(out + "/x.txt"), "second x");
}

TEST_F(PatternTest, ArchivesOfInfoZipAndPython) {
    if (!quilvar::test::PeersAvailable()) GTEST_SKIP() << "zip and python3 are Linux programs";
    dir.WriteFile("src/tree/one.txt", "one");
    dir.WriteFile("src/tree/sub/two.txt", kLarge);
    dir.WriteFile("src/tree/sub/deeper/three.bin", std::string(5000, '\3'));
    fs::create_directories(dir.Path() / "src/tree/void");
    for (const char *password : {"", "pw"}) {
        SCOPED_TRACE(std::string("zip, password \"") + password + "\"");
        TempDir place;
        out = place / "out";
        const std::string archive = place / "tree.zip";
        // The script changes into src first so that the stored names begin with tree/. The paths
        // are put in single quotes for the shell.
        std::string script = "cd '" + (dir / "src") + "' && zip -q -r " + (*password ? "-P pw '" : "'") + archive +
                             "' tree";
        ASSERT_EQ(quilvar::test::Run({"sh", "-c", script}).status, 0);
        QuilvarDLL_SetArchivePassword(password);
        // Only the three files count, but the listings must match in full, so the empty folder
        // tree/void has to be restored too.
        EXPECT_EQ(Extract(archive, "*.*", 1), 3);
        EXPECT_EQ(Listing(out), Listing(dir / "src"));
        for (const char *name : {"tree/one.txt", "tree/sub/two.txt", "tree/sub/deeper/three.bin"})
            EXPECT_TRUE(ReadFile(out + "/" + name) == ReadFile(dir / "src/" + name)) << name;
    }
    // The password of the last round stays in the library and must not carry over to the Python
    // archives.
    QuilvarDLL_SetArchivePassword(nullptr);
    for (const bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "python, deflated" : "python, stored");
        TempDir place;
        out = place / "out";
        const std::string archive = place / "py.zip";
        ASSERT_TRUE(quilvar::test::PythonWrite(
            archive, {{"t/one.txt", "one"}, {"t/two.txt", kLarge}, {"t/" + quilvar::test::kEAcute + ".txt", "e"}},
            deflate));
        EXPECT_EQ(Extract(archive, "*.txt", 0), 3);
        EXPECT_EQ(ReadFile(out + "/one.txt"), "one");
        EXPECT_TRUE(ReadFile(out + "/two.txt") == kLarge);
        EXPECT_EQ(ReadFile(out + "/" + quilvar::test::kEAcute + ".txt"), "e");
    }
}

}  // namespace
