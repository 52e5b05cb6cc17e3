// What a one-shot writer finds at the archive path decides whether it makes a new archive or
// adds to the one there, from the end record alone: nothing, a file of 0 bytes and an empty
// archive are made anew; anything else is opened as an archive, so that a prefix stays, a
// count of 0 over real records keeps them, and what is no archive fails and stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "archive_reader.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::EmptyZip;
using quilvar::test::ReadBack;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AppendTarget, TheEndRecordSaysWhetherANewArchiveIsMade) {
    TestArchive counted({TestEntry("a.txt", "aaa"), TestEntry("b.txt", "bbb")});
    counted.declaredEntries = 0;  // as a count wrapped at 65,536 entries reads
    std::string emptyWithComment = EmptyZip();
    emptyWithComment[20] = 3;
    emptyWithComment += "abc";
    std::string prefixedEmpty = "#!stub\n" + EmptyZip();  // its directory offset 0 is not where it stands
    std::string pastItsEnd = EmptyZip();
    pastItsEnd[16] = 40;  // a directory offset past the end record
    const struct {
        const char *what;
        std::optional<std::string> before;  // none: no file
        int32_t result;
        size_t entries;     // after the call
        std::string keeps;  // the file starts with these bytes after the call
        bool untouched;     // the file is byte for byte as before
    } cases[] = {
        {"no file", std::nullopt, 1, 1, "PK", false},
        {"a file of 0 bytes", std::string(), 1, 1, "PK", false},
        {"an empty archive", EmptyZip(), 1, 1, "PK", false},
        {"an empty archive with a comment", emptyWithComment, 1, 1, "PK", false},
        {"a count of 0 over two records", BuildZip(counted), 1, 3, "PK", false},
        {"an empty archive behind a prefix", prefixedEmpty, 1, 1, "#!stub\n", false},
        {"an end record whose directory lies past it", pastItsEnd, 0, 0, "", true},
        {"a text file", std::string("not an archive, just words\n"), 0, 0, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string archive = dir / "a.zip";
        if (c.before) dir.WriteFile("a.zip", *c.before);
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "new.txt", "new", 3), c.result);
        if (c.untouched) {
            EXPECT_EQ(ReadAll(archive), *c.before);
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
            continue;
        }
        const auto entries = ReadBack(archive);
        ASSERT_TRUE(entries.has_value());
        EXPECT_EQ(entries->size(), c.entries);
        EXPECT_EQ(entries->count("new.txt"), 1u);
        EXPECT_EQ(ReadAll(archive).substr(0, c.keeps.size()), c.keeps);
    }
}

// An append to an archive reads its end records once more beside minizip's own reading for
// the update, and builds no index: the archive is opened by the turn, the look at its end
// record and the update itself.
TEST(AppendTarget, AnAppendBuildsNoIndex) {
    TempDir dir;
    const std::string archive = dir.WriteFile("a.zip", BuildZip(TestArchive({TestEntry("a.txt", "aaa")})));
    const long before = quilvar::platform::faults::FilesOpened();
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "b.txt", "bbb", 3), 1);
    EXPECT_LE(quilvar::platform::faults::FilesOpened() - before, 3);
    const auto entries = ReadBack(archive);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), 2u);
}

}  // namespace
