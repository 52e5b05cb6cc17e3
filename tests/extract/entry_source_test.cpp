// The entry source reaches an entry of an archive named by its path with one open of the
// archive when the call builds the index (the handle that reads the end records and the
// directory, then the entry), and none while the index is kept: POSIX reads through the
// file the index keeps open; Windows, which keeps none, opens the archive for its attributes
// (and, to read an entry beyond what the index holds in memory, once more).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

TEST(EntrySource, OneShotCallsOpenTheArchiveOnceColdAndNotAgainWarm) {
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
        {"GetFileCount", [&] { return QuilvarDLL_GetFileCount(archive.c_str()); }, 3, 1, 0},
        {"FindFile", [&] { return QuilvarDLL_FindFile(archive.c_str(), "two.txt"); }, 2, 1, 0},
        {"ExtractMemory", [&] { return QuilvarDLL_ExtractMemory(archive.c_str(), 1, block, sizeof block); }, 11, 1, 0},
        {"ExtractFile of a directory",
         [&] { return QuilvarDLL_ExtractFile(archive.c_str(), 0, (dir / "out").c_str(), 1, 0); }, 1, 1, 0},
        // The entry's file is the second; over the file the first call made, a new one is
        // written beside it and the old one opened for what it carries over.
        {"ExtractFile of a file",
         [&] { return QuilvarDLL_ExtractFile(archive.c_str(), 2, (dir / "out").c_str(), 0, 0); }, 1, 2, 2},
    };
    // The archive is smaller than the end records' search: all of it is in memory. Once its
    // times are past the file system's time step, a warm call trusts them without reading it
    // again (Windows would open it for that read).
    const long stampOpens = quilvar::platform::KeepsFilesOpen() ? 0 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        quilvar::ForgetArchive(archive);
        long before = quilvar::platform::faults::FilesOpened();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(quilvar::platform::faults::FilesOpened() - before, c.cold) << "index built by the call";
        before = quilvar::platform::faults::FilesOpened();
        EXPECT_EQ(c.run(), c.result);
        EXPECT_EQ(quilvar::platform::faults::FilesOpened() - before, c.kept + stampOpens) << "index kept";
    }
}

}  // namespace
