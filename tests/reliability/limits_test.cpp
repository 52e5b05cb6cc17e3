// The limits written down in docs/limits.md, each shown at its edge.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"

namespace quilvar::test {
namespace {

struct NameCase {
    size_t length;
    int32_t added;  // QuilvarDLL_AddMemory's result
};

TEST(Limits, EntryNamesUpTo65535BytesAreWrittenAndReadWhole) {
    for (const NameCase c : {NameCase{500, 1}, NameCase{65535, 1}, NameCase{65536, 0}}) {
        SCOPED_TRACE(c.length);
        TempDir dir;
        const std::string archive = dir / "names.zip";
        const std::string name(c.length, 'n');
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), name.c_str(), "x", 1), c.added);
        if (c.added == 0) {
            EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), -1) << "nothing is written for a refused name";
            continue;
        }
        FileInfo info{};
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &info), 1);
        EXPECT_EQ(info.size_filename, c.length);
        EXPECT_EQ(std::string(info.filename), name);
    }
}

// The limit counts the stored bytes: a name of euro signs (one byte each in code page 1252,
// three in UTF-8 on Linux) is stored as UTF-8, three bytes a sign, on both builds.
TEST(Limits, TheNameLimitCountsTheStoredUtf8Form) {
    const std::string euro = kWindows ? "\x80" : "\xE2\x82\xAC";
    for (const NameCase c : {NameCase{21845, 1}, NameCase{21846, 0}}) {  // 65,535 and 65,538 bytes stored
        SCOPED_TRACE(c.length);
        TempDir dir;
        const std::string archive = dir / "euros.zip";
        std::string name;
        for (size_t k = 0; k < c.length; ++k) name += euro;
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), name.c_str(), "x", 1), c.added);
        if (c.added == 0) continue;
        FileInfo info{};
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &info), 1);
        EXPECT_EQ(info.size_filename, 3 * c.length);
        EXPECT_EQ(std::string(info.filename), name);
    }
}

// The end record counts entries in 16 bits; minizip adds its zip64 end record from 65,535
// entries on, and its reader takes the count from there. The comment, which follows the
// end record, is read and kept by an addition on both sides of the edge.
TEST(Limits, EntryCountAtTheEndRecordsEdge) {
    TempDir dir;
    QuilvarDLL_SetCompressionAlgorithm(0);  // stored: quick
    for (const int32_t count : {65534, 65535, 65536}) {
        SCOPED_TRACE(count);
        const std::string archive = dir / ("many" + std::to_string(count) + ".zip");
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        for (int32_t i = 0; i < count; ++i)
            ASSERT_EQ(QuilvarDLL_Archive_CompressMem(std::to_string(i).c_str(), "", 0), 0);
        QuilvarDLL_Archive_Close("many entries");
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), count);
        EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), std::to_string(count - 1).c_str()), count - 1);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "one more", "", 0), 1);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), count + 1);
        ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
        EXPECT_EQ(std::string(QuilvarDLL_Archive_GlobalComment()), "many entries");
        QuilvarDLL_Archive_Close("");
    }
    QuilvarDLL_SetCompressionAlgorithm(8);
}

struct CommentCase {
    size_t given;
    size_t stored;
};

// Comments are cut at 65,535 bytes when written, and an archive behind the longest
// comment still opens for reading and for appending (the end record is searched for
// behind 65,535 bytes of comment, not within the last 65,535 bytes of the file).
TEST(Limits, CommentsUpTo65535BytesAreWrittenAndReadWhole) {
    for (const CommentCase c :
         {CommentCase{65513, 65513}, CommentCase{65514, 65514}, CommentCase{65535, 65535}, CommentCase{70000, 65535}}) {
        SCOPED_TRACE(c.given);
        TempDir dir;
        const std::string archive = dir / "comment.zip";
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        ASSERT_EQ(QuilvarDLL_Archive_CompressMem("a.txt", "a", 1), 0);
        const std::string comment(c.given, 'c');
        QuilvarDLL_Archive_Close(comment.c_str());
        // The end record's comment length, read from the file's last bytes.
        const std::string bytes = ReadFile(archive);
        ASSERT_GE(bytes.size(), c.stored + 22);
        const std::string end = bytes.substr(bytes.size() - c.stored - 22, 22);
        EXPECT_EQ(end.substr(0, 4), std::string("PK\x05\x06", 4));
        EXPECT_EQ(static_cast<unsigned char>(end[20]) | static_cast<unsigned char>(end[21]) << 8, c.stored);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 1);
        // Appending keeps the comment minizip read.
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "b.txt", "b", 1), 1);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 2);
        ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
        EXPECT_EQ(std::string(QuilvarDLL_Archive_GlobalComment()), comment.substr(0, c.stored));
        QuilvarDLL_Archive_Close("");
    }
}

}  // namespace
}  // namespace quilvar::test
