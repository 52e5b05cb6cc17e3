// Entries whose stored data overlaps another entry's: a small archive whose central
// records all name one stored stream would unpack to many times its size. Of each group of
// overlapping entries the lowest central-directory index extracts and every extraction
// refuses the others as damaged; listing still shows them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using quilvar::test::BuildZip;
using quilvar::test::LocalRecord;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

// The memory and read-slot calls return this for a refused entry, while QuilvarDLL_ExtractFile
// reports the same refusal as 0.
constexpr int32_t kBadZip = -103;

// Works on a copy, so the caller's entry keeps its own place and can still serve in other cases.
// The offset counts from the start of the archive.
TestEntry Pointing(TestEntry entry, int64_t at) {
    entry.localHeaderAt = at;
    return entry;
}

struct OverlapCase {
    const char *what;
    TestArchive archive;
    // Zero-based central-directory indexes that must not extract. Every index left out of the set
    // must extract with its full size.
    std::set<int32_t> refused;
};

std::vector<OverlapCase> Cases() {
    const TestEntry a("a.txt", "shared bytes, stored");
    const TestEntry inner("b.txt", "inner entry");
    // An entry whose data holds a whole local record of another, two bytes in.
    const TestEntry outer("o.txt", "xx" + LocalRecord(inner) + "yy");
    // The local header has 30 fixed bytes, the name o.txt takes 5 and the leading "xx" 2, so the
    // inner record starts at byte 37. This holds only while the outer record is the first one
    // stored in the archive.
    const int64_t insideOuter = 30 + 5 + 2;
    std::vector<OverlapCase> cases;
    cases.push_back({"separate entries", TestArchive({a, inner, outer}), {}});
    TestArchive described({a, inner, TestEntry("c.txt", "", false)});
    // Bit 3 of the flags announces a data descriptor behind the data. Those extra bytes lie
    // between neighbouring entries and must not be taken for an overlap.
    for (TestEntry &entry : described.entries) entry.flag = 8;
    cases.push_back({"entries each followed by a data descriptor", described, {}});
    // The second record carries the same content as the first, so its size and checksum fit the
    // shared stream and do not give it away.
    cases.push_back(
        {"two records share one local header", TestArchive({a, Pointing(TestEntry("b.txt", a.content), 0)}), {1}});
    cases.push_back(
        {"a local header inside another entry's data", TestArchive({outer, Pointing(inner, insideOuter)}), {1}});
    // The same layout as the case before with the central order swapped: the inner entry now has
    // index 0 and extracts, and the entry around it is refused. Position in the file does not
    // decide.
    cases.push_back({"the lower index is the one inside", TestArchive({Pointing(inner, insideOuter), outer}), {1}});
    // Many records over one deflated stream, and an honest entry after them.
    TestEntry kernel("k0000.txt", std::string(20000, 'z'), true);
    // Index 0 is the kernel, 1 to 39 are copies pointing at offset 0, and 40 is the honest entry.
    // Of the 41 entries, only 0 and 40 may extract.
    TestArchive bomb({kernel});
    std::set<int32_t> copies;
    for (int i = 1; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "k%04d.txt", i);
        TestEntry copy(name, kernel.content, true);
        bomb.entries.push_back(Pointing(copy, 0));
        copies.insert(i);
    }
    bomb.entries.push_back(TestEntry("honest.txt", "not part of it"));
    cases.push_back({"many records over one stream", bomb, copies});
    return cases;
}

// Walks to the entry with one FindFirst and index FindNext calls, then extracts it twice from the
// same position, first to memory and then to disk. The memory result goes out through the
// reference; the disk result is returned, with 0 for success. The archive is closed before
// returning so the next call starts afresh.
int32_t ExtractWithReadSlot(const std::string &path, int32_t index, const std::string &dest, int32_t &memory) {
    EXPECT_NE(QuilvarDLL_Archive_Read(path.c_str()), 0);
    int32_t step = QuilvarDLL_Archive_FindFirst();
    for (int32_t i = 0; i < index && step == 0; ++i) step = QuilvarDLL_Archive_FindNext();
    EXPECT_EQ(step, 0);
    std::string block(64 * 1024, '\0');
    memory = QuilvarDLL_Archive_ExtractMem(block.data(), static_cast<int32_t>(block.size()));
    const int32_t extracted = QuilvarDLL_Archive_Extract(dest.c_str(), 0, 0);
    QuilvarDLL_Archive_Close(nullptr);
    return extracted;
}

TEST(Overlap, OnlyTheLowestIndexOfAGroupExtracts) {
    for (const OverlapCase &c : Cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.WriteFile("a.zip", BuildZip(c.archive));
        const auto count = static_cast<int32_t>(c.archive.entries.size());

        // Listing shows every entry.
        ASSERT_EQ(QuilvarDLL_GetFileCount(path.c_str()), count);
        for (int32_t i = 0; i < count; ++i) {
            const TestEntry &entry = c.archive.entries[static_cast<size_t>(i)];
            FileInfo info{};
            EXPECT_EQ(QuilvarDLL_GetFileInfo(path.c_str(), i, &info), 1) << i;
            // Finding an entry by name gives back its own index only because the names within each
            // case are distinct.
            EXPECT_EQ(QuilvarDLL_FindFile(path.c_str(), entry.name.c_str()), i);
        }

        for (int round = 0; round < 2; ++round) {  // a new index, then the kept one
            for (int32_t i = 0; i < count; ++i) {
                SCOPED_TRACE("entry " + std::to_string(i));
                const TestEntry &entry = c.archive.entries[static_cast<size_t>(i)];
                const bool refused = c.refused.count(i) != 0;
                const auto size = static_cast<int32_t>(entry.content.size());
                const std::string one = dir / ("one" + std::to_string(i));
                EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), i, one.c_str(), 0, 0), refused ? 0 : 1);
                EXPECT_EQ(fs::exists(fs::path(one) / entry.name), !refused);
                // 64 KiB is more than the largest content here, 20000 bytes, so a negative result
                // cannot come from a short buffer.
                std::string block(64 * 1024, '\0');
                EXPECT_EQ(QuilvarDLL_ExtractMemory(path.c_str(), i, block.data(), static_cast<int32_t>(block.size())),
                          refused ? kBadZip : size);
                int32_t memory = 0;
                const std::string slot = dir / ("slot" + std::to_string(i));
                EXPECT_EQ(ExtractWithReadSlot(path, i, slot, memory), refused ? kBadZip : 0);
                EXPECT_EQ(memory, refused ? kBadZip : size);
                EXPECT_EQ(fs::exists(fs::path(slot) / entry.name), !refused);
            }
        }
        const std::string all = dir / "all";
        // The batch skips refused entries and goes on, and its result counts the files extracted:
        // 41 - 39 = 2 for the many records over one stream.
        EXPECT_EQ(QuilvarDLL_ExtractFiles(path.c_str(), "*.*", all.c_str(), 0, 0),
                  count - static_cast<int32_t>(c.refused.size()));
        for (int32_t i = 0; i < count; ++i)
            EXPECT_EQ(fs::exists(fs::path(all) / c.archive.entries[static_cast<size_t>(i)].name),
                      c.refused.count(i) == 0)
                << i;
    }
}

}  // namespace
