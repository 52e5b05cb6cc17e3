// The entry source reaches an entry of an archive named by its path with at most two opens
// of the archive, a call that builds the index included: the stamp check, and the one
// handle that walks the central directory and then reads the entry.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive_index.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

TEST(EntrySource, OneShotCallsOpenTheArchiveAtMostTwice) {
    TempDir dir;
    const std::string archive = dir.WriteFile(
        "a.zip", BuildZip(TestArchive({TestEntry("d\\", ""), TestEntry("one.txt", "first entry"),
                                       TestEntry("two.txt", std::string(300000, 'x'), true)})));
    char block[16] = {};
    const struct {
        const char *call;
        std::function<int32_t()> run;
        int32_t result;
        long cold, kept;  // files the call opens: the archive's, and a new file's
    } cases[] = {
        {"GetFileCount", [&] { return QuilvarDLL_GetFileCount(archive.c_str()); }, 3, 2, 1},
        {"FindFile", [&] { return QuilvarDLL_FindFile(archive.c_str(), "two.txt"); }, 2, 2, 1},
        {"ExtractMemory", [&] { return QuilvarDLL_ExtractMemory(archive.c_str(), 1, block, sizeof block); }, 11, 2, 2},
        {"ExtractFile of a directory",
         [&] { return QuilvarDLL_ExtractFile(archive.c_str(), 0, (dir / "out").c_str(), 1, 0); }, 1, 2, 2},
        // The entry's file is the third; over the file the first call made, a new one is
        // written beside it and the old one opened for what it carries over.
        {"ExtractFile of a file",
         [&] { return QuilvarDLL_ExtractFile(archive.c_str(), 2, (dir / "out").c_str(), 0, 0); }, 1, 3, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        quilvar::ForgetArchive(archive);
        long before = quilvar::platform::faults::FilesOpened();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(quilvar::platform::faults::FilesOpened() - before, c.cold) << "index built by the call";
        before = quilvar::platform::faults::FilesOpened();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(quilvar::platform::faults::FilesOpened() - before, c.kept) << "index kept";
    }
}

}  // namespace
