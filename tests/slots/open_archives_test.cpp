#include "open_archives.h"

#include <gtest/gtest.h>

#include <string>

#include "library_state.h"
#include "slots.h"
#include "file_info_record.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "zip.h"
#include "zip_builder.h"

namespace {

using quilvar::State;
using quilvar::TheReadSlot;
using quilvar::TheWriteSlot;
using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;

using quilvar::test::Record;

// Adds an entry to the write archive directly, as the writers will.
void AddEntry(const char *name, const std::string &content) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(TheWriteSlot().Handle(), name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(TheWriteSlot().Handle(), content.data(), static_cast<unsigned>(content.size())),
              ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(TheWriteSlot().Handle()), ZIP_OK);
}

// An archive's comment, read with minizip directly so that the slots stay as they are.
std::string CommentOf(const std::string &archive) {
    unzFile reader = unzOpen64(archive.c_str());
    EXPECT_NE(reader, nullptr) << archive;
    if (reader == nullptr) return "(no archive)";
    unz_global_info64 global{};
    unzGetGlobalInfo64(reader, &global);
    std::string comment(global.size_comment, '\0');
    if (global.size_comment != 0) unzGetGlobalComment(reader, comment.data(), global.size_comment);
    unzClose(reader);
    return comment;
}

class OpenArchivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestArchive archive;
        archive.entries = {{"docs/readme.txt", "one"}, {"caf\x82.txt", "two"}, {"last.bin", "three"}};
        archive.comment = "three entries";
        three = dir.WriteFile("three.zip", BuildZip(archive));
        empty = dir.WriteFile("empty.zip", quilvar::test::EmptyZip());
    }
    void TearDown() override {
        QuilvarDLL_Archive_Close(nullptr);
        EXPECT_EQ(TheWriteSlot().Handle(), nullptr);
        EXPECT_EQ(TheReadSlot().Handle(), nullptr);
    }

    TempDir dir;
    std::string three, empty;
};

TEST_F(OpenArchivesTest, EverySlotFunctionSaysSoWhileItsSlotIsEmpty) {
    for (int round = 0; round < 2; ++round) {  // before any archive, and after one was closed
        Record record;
        record.tm_year = 1234;
        GlobalInfo global{77, 88};
        EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), -1);
        EXPECT_EQ(global.number_entry, 77u);
        EXPECT_EQ(global.size_comment, 88u);
        EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "");
        EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), -1);
        EXPECT_EQ(QuilvarDLL_Archive_FindNext(), -1);
        EXPECT_EQ(QuilvarDLL_Archive_Locate("last.bin"), -1);
        EXPECT_EQ(QuilvarDLL_Archive_FileInfo(&record), -1);
        EXPECT_EQ(record.tm_year, 1234u);
        EXPECT_EQ(record.filename, nullptr);
        EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
        ASSERT_NE(QuilvarDLL_Archive_Read(three.c_str()), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    }
}

TEST_F(OpenArchivesTest, WalkingThreeEntries) {
    ASSERT_NE(QuilvarDLL_Archive_Read(three.c_str()), 0);
    Record record;
    // The first entry is current right after the open.
    ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);
    EXPECT_EQ(record.Name(), "docs\\readme.txt");
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), 0);
    ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);
    EXPECT_EQ(record.Name(), "caf" + quilvar::test::kEAcute + ".txt");
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), -100);
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), -100);
    ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);  // the last one stays current
    EXPECT_EQ(record.Name(), "last.bin");
    EXPECT_EQ(record.uncompressed_size, 5u);

    GlobalInfo global{};
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), 0);
    EXPECT_EQ(global.number_entry, 3u);
    EXPECT_EQ(global.size_comment, 13u);
    EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "three entries");
    EXPECT_EQ(TheReadSlot().Comment(), "three entries");
}

TEST_F(OpenArchivesTest, AnArchiveWithoutEntries) {
    ASSERT_NE(QuilvarDLL_Archive_Read(empty.c_str()), 0);
    Record record;
    record.tm_year = 99;
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), -103);
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), -100);
    EXPECT_EQ(QuilvarDLL_Archive_Locate("x"), -100);
    EXPECT_EQ(QuilvarDLL_Archive_FileInfo(&record), -103);
    EXPECT_EQ(record.tm_year, 0u);
    EXPECT_STREQ(record.filename, "");
    GlobalInfo global{5, 5};
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), 0);
    EXPECT_EQ(global.number_entry, 0u);
    EXPECT_EQ(global.size_comment, 0u);
    EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "");
}

TEST_F(OpenArchivesTest, LocateComparesWholeNamesIgnoringOnlyAsciiCase) {
    ASSERT_NE(QuilvarDLL_Archive_Read(three.c_str()), 0);
    Record record;
    const std::string eAcute = quilvar::test::kEAcute;
    const std::string upperE = quilvar::test::kWindows ? "\xC9" : "\xC3\x89";
    const struct {
        std::string name;
        int32_t result;
        const char *current;  // the entry current afterwards
    } steps[] = {
        {"DOCS\\README.TXT", 0, "docs\\readme.txt"},
        {"LAST.BIN", 0, "last.bin"},
        {"readme.txt", -100, "last.bin"},  // not found: the current entry stays
        {"CAF" + eAcute + ".TXT", 0, nullptr},
        {"docs/readme.txt", 0, "docs\\readme.txt"},
        {"caf" + upperE + ".txt", -100, "docs\\readme.txt"},  // É is not é here
        {std::string(256, 'a'), -102, "docs\\readme.txt"},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(QuilvarDLL_Archive_Locate(step.name.c_str()), step.result) << step.name;
        if (step.current == nullptr) continue;
        ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&record), 0);
        EXPECT_EQ(record.Name(), step.current) << "after " << step.name;
    }
}

TEST_F(OpenArchivesTest, ReadingAnotherArchiveClosesTheFirstEvenWhenItFails) {
    ASSERT_NE(QuilvarDLL_Archive_Read(three.c_str()), 0);
    const std::string notZip = dir.WriteFile("not.zip", "just text, no archive here at all");
    EXPECT_EQ(QuilvarDLL_Archive_Read(notZip.c_str()), 0);
    EXPECT_EQ(TheReadSlot().Handle(), nullptr);
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), -1);
    EXPECT_EQ(QuilvarDLL_Archive_Read((dir / "missing.zip").c_str()), 0);
    EXPECT_NE(QuilvarDLL_Archive_Read(empty.c_str()), 0);
}

TEST_F(OpenArchivesTest, CreatingTwiceFinishesTheFirstArchive) {
    const std::string first = dir / "first.zip", second = dir / "second.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(first.c_str(), 0), 0);
    AddEntry("a.txt", "alpha");
    ASSERT_NE(QuilvarDLL_Archive_Create(second.c_str(), 0), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(first.c_str()), 1);
    EXPECT_EQ(CommentOf(first), "");
    AddEntry("b.txt", "beta");
    AddEntry("c.txt", "gamma");
    QuilvarDLL_Archive_Close("second's comment");
    EXPECT_EQ(QuilvarDLL_GetFileCount(second.c_str()), 2);
    EXPECT_EQ(CommentOf(second), "second's comment");
}

// A session on an archive with a comment, closed with each comment under each rule: only
// "" with the rule to clear writes the empty comment; the close in Create never clears.
TEST_F(OpenArchivesTest, AnEmptyCommentClearsOnlyWhenAsked) {
    struct Case {
        int32_t rule;
        const char *comment;
        const char *after;
    };
    const Case cases[] = {
        {QUILVAR_KEEP_COMMENT, "", "three entries"},
        {QUILVAR_KEEP_COMMENT, nullptr, "three entries"},
        {QUILVAR_CLEAR_COMMENT, "", ""},
        {QUILVAR_CLEAR_COMMENT, nullptr, "three entries"},
        {QUILVAR_CLEAR_COMMENT, "new", "new"},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(std::to_string(row.rule) +
                     (row.comment == nullptr ? " NULL" : std::string(" '") + row.comment + "'"));
        TestArchive archive;
        archive.entries = {{"a.txt", "alpha"}, {"b.txt", "beta"}};
        archive.comment = "three entries";
        const std::string path = dir.WriteFile("commented.zip", BuildZip(archive));
        ASSERT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_EMPTY_COMMENT, row.rule), 0);
        ASSERT_NE(QuilvarDLL_Archive_Create(path.c_str(), 2), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Close(row.comment), 0);
        EXPECT_EQ(CommentOf(path), row.after);
        EXPECT_EQ(QuilvarDLL_GetFileCount(path.c_str()), 2);
    }
    // A session closed by the next Create keeps its comment whatever the rule.
    const std::string other = dir / "other.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(three.c_str(), 2), 0);
    ASSERT_NE(QuilvarDLL_Archive_Create(other.c_str(), 0), 0);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_EQ(CommentOf(three), "three entries");
    // A value not listed changes nothing.
    EXPECT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_EMPTY_COMMENT, 2), -1);
    EXPECT_TRUE(State().emptyCommentClears);
    EXPECT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_EMPTY_COMMENT, QUILVAR_KEEP_COMMENT), 0);
}

TEST_F(OpenArchivesTest, CreateModes) {
    const std::string existing = dir.WriteFile("existing.bin", "some bytes before the archive");
    const std::string text = dir.WriteFile("text.txt", "not an archive, and long enough to be searched");
    const std::string missing = dir / "missing.zip";
    struct {
        std::string path;
        int32_t mode;
        bool opens;
    } cases[] = {
        {dir / "new.zip", 0, true},
        {existing, 1, true},  // an archive after the file's bytes
        {three, 2, true},     // adding to an archive
        {missing, 1, false},
        {missing, 2, false},
        {text, 2, false},  // not an archive
        {dir / "no/such/dir/a.zip", 0, false},
        {three, 3, false},  // no other mode is taken
        {three, -1, false},
    };
    for (const auto &c : cases) {
        // An archive open before a failed Create is closed all the same.
        ASSERT_NE(QuilvarDLL_Archive_Create((dir / "before.zip").c_str(), 0), 0);
        const bool opened = QuilvarDLL_Archive_Create(c.path.c_str(), c.mode) != 0;
        EXPECT_EQ(opened, c.opens) << c.path << " mode " << c.mode;
        EXPECT_EQ(TheWriteSlot().Handle() != nullptr, c.opens);
        EXPECT_EQ(QuilvarDLL_GetFileCount((dir / "before.zip").c_str()), 0) << "left unfinished";
        QuilvarDLL_Archive_Close(nullptr);
    }
    EXPECT_EQ(QuilvarDLL_GetFileCount(three.c_str()), 3);  // modes 3 and -1 left it alone
    EXPECT_EQ(quilvar::test::ReadFile(text), "not an archive, and long enough to be searched");
    const std::string after = quilvar::test::ReadFile(existing);
    EXPECT_EQ(after.substr(0, 29), "some bytes before the archive");
    EXPECT_EQ(QuilvarDLL_GetFileCount(existing.c_str()), 0);
}

TEST_F(OpenArchivesTest, AddingKeepsTheCommentUnlessANewOneIsGiven) {
    ASSERT_NE(QuilvarDLL_Archive_Create(three.c_str(), 2), 0);
    AddEntry("four.txt", "4");
    QuilvarDLL_Archive_Close("");
    EXPECT_EQ(QuilvarDLL_GetFileCount(three.c_str()), 4);
    EXPECT_EQ(CommentOf(three), "three entries");

    ASSERT_NE(QuilvarDLL_Archive_Create(three.c_str(), 2), 0);
    QuilvarDLL_Archive_Close("replaced \xE9\x82");  // bytes as given, no conversion
    EXPECT_EQ(CommentOf(three), "replaced \xE9\x82");
    EXPECT_EQ(QuilvarDLL_GetFileCount(three.c_str()), 4);

    ASSERT_NE(QuilvarDLL_Archive_Create((dir / "fresh.zip").c_str(), 0), 0);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_EQ(CommentOf(dir / "fresh.zip"), "");
    EXPECT_EQ(QuilvarDLL_GetFileCount((dir / "fresh.zip").c_str()), 0);
}

TEST_F(OpenArchivesTest, AnOverlongCommentIsCutToWhatTheArchiveCanHold) {
    const std::string archive = dir / "long-comment.zip";
    for (size_t length : {65535u, 65536u, 100000u}) {
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        AddEntry("a.txt", "a");
        const std::string comment(length, 'c');
        QuilvarDLL_Archive_Close(comment.c_str());
        // The end record, then 65,535 bytes of comment, and its length field says so. (minizip's
        // reader looks for the end record only within the last 65,535 bytes, so it is read
        // here from the bytes.)
        const std::string bytes = quilvar::test::ReadFile(archive);
        ASSERT_GT(bytes.size(), 65535u + 22u);
        const std::string end = bytes.substr(bytes.size() - 65535 - 22);
        EXPECT_EQ(end.substr(0, 4), "PK\x05\x06") << length;
        EXPECT_EQ(end.substr(10, 2), std::string("\x01\x00", 2)) << "one entry";
        EXPECT_EQ(end.substr(20, 2), "\xFF\xFF");
        EXPECT_EQ(end.substr(22), std::string(65535, 'c'));
    }
    // A comment that minizip's reader still finds reads back whole.
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    QuilvarDLL_Archive_Close(std::string(65000, 'k').c_str());
    EXPECT_EQ(CommentOf(archive), std::string(65000, 'k'));
}

TEST_F(OpenArchivesTest, CommentEndsAtItsFirstZeroByte) {
    TestArchive archive;
    archive.entries = {{"a", "a"}};
    archive.comment = std::string("before\0after", 12);
    const std::string path = dir.WriteFile("zero.zip", BuildZip(archive));
    ASSERT_NE(QuilvarDLL_Archive_Read(path.c_str()), 0);
    GlobalInfo global{};
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), 0);
    EXPECT_EQ(global.size_comment, 12u);
    EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "before");
}

TEST_F(OpenArchivesTest, NullRecordsAreRefused) {
    ASSERT_NE(QuilvarDLL_Archive_Read(three.c_str()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FileInfo(nullptr), -102);
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(nullptr), -102);
    EXPECT_EQ(QuilvarDLL_Archive_Locate(nullptr), -100);
}

}  // namespace
