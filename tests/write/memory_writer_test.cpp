/*
 * Checks the entries written from blocks of memory, through the one-shot QuilvarDLL_AddMemory and
 * through QuilvarDLL_Archive_CompressMem between Create and Close. Tests often send the same block
 * both ways into one archive, first with AddMemory and then with a session opened in mode 2, which
 * appends. The archive is then read back raw, by contents and by outside zip tools. AddMemory
 * gives 1 for success and 0 for failure, CompressMem 0 and a negative code. The fixture resets the
 * library-wide settings around a test, since method, password and callbacks outlast a call.
 */
#include "memory_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dates.h"
#include "file_writer.h"
#include "library_state.h"
#include "progress.h"
#include "peers.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::State;
using namespace std::string_literals;
using quilvar::test::kEAcute;
using quilvar::test::kEAcuteStored;
using quilvar::test::TempDir;

class MemoryWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }

    // Has to stay above archive: members are initialised in the order of declaration, and the path
    // is built from this folder.
    TempDir dir;
    const std::string archive = dir / "memory.zip";
};

// The DOS date and time of a DateValue, as one 32-bit word (date high) for ordering.
uint32_t DosStamp(quilvar::DateValue date) {
    const quilvar::DateFields f = quilvar::SplitDate(date);
    return static_cast<uint32_t>(quilvar::test::DosDate(f.year, f.month, f.day)) << 16 |
           quilvar::test::DosTime(f.hour, f.minute, f.second);
}

TEST_F(MemoryWriterTest, BlocksBecomeEntriesDatedNowWithoutAttributes) {
    const std::string name = "dir\\sub\\caf" + kEAcute + ".txt";
    // The s suffix keeps the zero byte and what follows it, 22 bytes in all. A writer that treated
    // the block as a C string would store just the first 10.
    const std::string content = "some bytes\0with a zero"s;
    // DOS times have two-second steps: round the bounds outward.
    const uint32_t before = DosStamp(quilvar::CurrentDate() - 2);
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), name.c_str(), content.data(), static_cast<int32_t>(content.size())),
              1);
    // A null block is accepted when the length is 0; with a length of 3 it is refused, as a later
    // test shows.
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "empty", nullptr, 0), 1);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem(name.c_str(), content.data(), static_cast<int32_t>(content.size())), 0);
    // The length decides and not the block: 7 characters are there to read, but 0 gives an empty
    // entry.
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("empty too", "ignored", 0), 0);
    QuilvarDLL_Archive_Close(nullptr);
    const uint32_t after = DosStamp(quilvar::CurrentDate() + 2);

    const auto entries = RawEntries(archive);
    ASSERT_EQ(entries.size(), 4u);
    const std::vector<std::string> names = {"dir/sub/caf" + kEAcuteStored + ".txt", "empty",
                                            "dir/sub/caf" + kEAcuteStored + ".txt", "empty too"};
    const std::vector<size_t> sizes = {content.size(), 0, content.size(), 0};
    for (size_t k = 0; k < entries.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(entries[k].name, names[k]);
        EXPECT_EQ(entries[k].size, sizes[k]);
        // A block has no source file to take attributes from, so the field stays 0.
        EXPECT_EQ(entries[k].externalAttributes, 0u);
        // Deflate is the method after ResetSettings, and the empty entries carry it too.
        EXPECT_EQ(entries[k].method, 8);
        const uint32_t stamp = static_cast<uint32_t>(entries[k].dosDate) << 16 | entries[k].dosTime;
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    // Four entries make three keys here, as the two of the same name fall together in the map. The
    // raw list above is what proves that both were written.
    EXPECT_EQ(Contents(archive),
              (std::map<std::string, std::string>{
                  {"dir/sub/caf" + kEAcuteStored + ".txt", content}, {"empty", ""}, {"empty too", ""}}));
    ExpectPeersAgree(archive);
}

TEST_F(MemoryWriterTest, MethodAndPassword) {
    std::string content;
    while (content.size() < 20000) content += "memory, compressible ";
    const struct {
        int32_t method;
        const char *password;
    } cases[] = {{0, ""}, {8, ""}, {0, "pw"}, {8, "another password"}};
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method) + " password \"" + c.password + "\"");
        QuilvarDLL_SetCompressionAlgorithm(c.method);
        QuilvarDLL_SetArchivePassword(c.password);
        const bool encrypted = *c.password != '\0';
        const std::string target = dir / ("m" + std::to_string(round++) + ".zip");
        // Both writers fill the same target under the same settings, so the loop below holds them
        // to the same method and flags.
        EXPECT_EQ(QuilvarDLL_AddMemory(target.c_str(), "a.txt", content.data(), static_cast<int32_t>(content.size())),
                  1);
        ASSERT_NE(QuilvarDLL_Archive_Create(target.c_str(), 2), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("b.txt", content.data(), static_cast<int32_t>(content.size())), 0);
        QuilvarDLL_Archive_Close(nullptr);
        for (const RawEntry &entry : RawEntries(target)) {
            EXPECT_EQ(entry.method, c.method) << entry.name;
            EXPECT_EQ(entry.flag & 1, encrypted ? 1 : 0) << entry.name;
            EXPECT_EQ(entry.flag & 6, 2) << "level 9";
        }
        EXPECT_EQ(Contents(target, c.password),
                  (std::map<std::string, std::string>{{"a.txt", content}, {"b.txt", content}}));
        ExpectPeersAgree(target, c.password);
    }
}

TEST_F(MemoryWriterTest, WhatIsRefusedBeforeAnythingIsWritten) {
    const std::string longest(quilvar::kLongestEntryName, 'n');
    const std::string tooLong(quilvar::kLongestEntryName + 1, 'n');
    // INT32_MIN has a row of its own because it has no positive counterpart in 32 bits: a check
    // that negated the length would overflow on it.
    const struct {
        const char *why;
        std::string name;
        const void *block;
        int32_t length;
    } refused[] = {
        {"negative length", "a", "abc", -1},
        {"most negative length", "a", "abc", INT32_MIN},
        {"no block", "a", nullptr, 3},
        {"name too long", tooLong, "abc", 3},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), r.name.c_str(), r.block, r.length), 0);
        // The arguments must be checked before the target is opened, or a refused call would leave
        // an empty archive behind.
        EXPECT_FALSE(fs::exists(archive)) << "not even created";
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        // -102 stands for an argument that was refused, apart from the -1 given when no write
        // archive is open.
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem(r.name.c_str(), r.block, r.length), -102);
        QuilvarDLL_Archive_Close(nullptr);
        EXPECT_TRUE(RawEntries(archive).empty());
        // Create made the file in this round, and the next one starts by expecting that there is
        // none.
        fs::remove(archive);
    }
    // The longest name an entry can hold is taken.
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), longest.c_str(), "abc", 3), 1);
    // One character less than the refused name, so the limit itself is still allowed and the name
    // is stored uncut.
    EXPECT_EQ(RawNames(archive), std::vector<std::string>{longest});
    // unzip -t warns of names beyond its own limit, so only zipfile is asked.
    if (quilvar::test::PeersAvailable()) {
        EXPECT_EQ(quilvar::test::PythonEntries(archive), (std::map<std::string, std::string>{{longest, "abc"}}));
    }

    // The last session was closed in the loop, so valid arguments still fail here.
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("a", "abc", 3), -1) << "no write archive";
    const std::string notes = dir.WriteFile("notes.zip", "no archive");
    EXPECT_EQ(QuilvarDLL_AddMemory(notes.c_str(), "a", "abc", 3), 0);
    EXPECT_EQ(quilvar::test::ReadFile(notes), "no archive");
    // The parent folder does not exist, so the target cannot be created and the call reports 0.
    EXPECT_EQ(QuilvarDLL_AddMemory((dir / "no/such/folder.zip").c_str(), "a", "abc", 3), 0);
}

TEST_F(MemoryWriterTest, NoCallbackSeesMemoryEntries) {
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    QuilvarDLL_SetProgressionCallback(RecordProgression);
    // Three blocks, a size at which a file source would have brought a callback for each block and
    // one at the end.
    const std::string block = Noise(3 * quilvar::kBlockSize, 1);
    EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "big", block.data(), static_cast<int32_t>(block.size())), 1);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("big", block.data(), static_cast<int32_t>(block.size())), 0);
    QuilvarDLL_Archive_Close(nullptr);
    // Looked at after both writers have run with both callbacks installed, so one empty log covers
    // them all.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"big", "big"}));
    // The map keeps one content for the two entries named "big"; the name list above accounts for
    // the second.
    EXPECT_EQ(Contents(archive)["big"], block);
    ExpectPeersAgree(archive);
}

}  // namespace
