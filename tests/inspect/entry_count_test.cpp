// Entry counts that disagree with the central directory. The records the directory holds
// are the entries: a count the directory cannot hold marks the archive damaged, any other
// count is settled by walking the directory, and only a directory without records is an
// archive without entries. Counting, describing, walking the read archive and the writers
// all see the same entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "file_info_record.h"
#include "peers.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace quilvar::test {
namespace {

struct CountCase {
    const char *label;
    int records;        // entries in the central directory, named e0, e1, ...
    uint64_t declared;  // what the end record says
    bool zip64End;      // the count in a zip64 end record
    size_t nameLength;  // of each entry's name, at least 2
    int32_t entries;    // what every reader must see; -1: damaged, not an archive
};

std::vector<TestEntry> Records(int count, size_t nameLength) {
    std::vector<TestEntry> entries;
    for (int i = 0; i < count; ++i) {
        std::string name = "e" + std::to_string(i);
        name.resize(std::max(nameLength, name.size()), '_');
        entries.emplace_back(name, "content " + std::to_string(i), i % 2 == 1);
    }
    return entries;
}

std::string Build(const CountCase &c) {
    TestArchive archive(Records(c.records, c.nameLength), "kept comment");
    archive.declaredEntries = c.declared;
    archive.zip64End = c.zip64End;
    return BuildZip(archive);
}

// The read archive's walk: entries made current one by one until FindNext says no more.
int32_t WalkedEntries() {
    int32_t walked = 0;
    int32_t step = QuilvarDLL_Archive_FindFirst();
    for (; step == 0; step = QuilvarDLL_Archive_FindNext()) ++walked;
    EXPECT_EQ(step, walked == 0 ? -103 : -100);
    return walked;
}

const CountCase kCases[] = {
    {"count agrees", 3, 3, false, 2, 3},
    {"count short of the records", 3, 1, false, 2, 3},
    {"count wrapped to 0", 2, 0, false, 2, 2},
    {"count beyond the records, within what the directory can hold", 2, 3, false, 40, 2},
    {"count beyond what the directory can hold", 1, 0xFFFF, false, 2, -1},
    {"no records, count 1", 0, 1, false, 2, -1},
    {"no records", 0, 0, false, 2, 0},
    {"zip64 count agrees", 2, 2, true, 2, 2},
    {"zip64 count of 2^31-1 in a small archive", 2, 0x7FFFFFFF, true, 2, -1},
    {"zip64 count of 2^64-1", 2, UINT64_MAX, true, 2, -1},
};

TEST(EntryCount, ReadersSeeTheRecordsOfTheDirectory) {
    for (const CountCase &c : kCases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string archive = dir.WriteFile("a.zip", Build(c));

        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), c.entries);
        Record info;
        if (c.entries > 0) {
            const std::string last = "e" + std::to_string(c.entries - 1);
            EXPECT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), c.entries - 1, &info), 1);
            EXPECT_EQ(info.Name().substr(0, last.size()), last);
            EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), info.Name().c_str()), c.entries - 1);
        }
        EXPECT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), std::max(c.entries, 0), &info), 0);

        const bool opens = QuilvarDLL_Archive_Read(archive.c_str()) != 0;
        EXPECT_EQ(opens, c.entries >= 0);
        if (opens) {
            // Counting at opening leaves the first entry current, as opening does.
            Record first;
            EXPECT_EQ(QuilvarDLL_Archive_FileInfo(&first), c.entries > 0 ? 0 : -103);
            if (c.entries > 0) {
                EXPECT_EQ(first.Name().substr(0, 2), "e0");
            }
            GlobalInfo global{};
            EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), 0);
            EXPECT_EQ(global.number_entry, static_cast<uint32_t>(c.entries));
            EXPECT_EQ(WalkedEntries(), c.entries);
            EXPECT_EQ(std::string(QuilvarDLL_Archive_GlobalComment()), "kept comment");
        }
        QuilvarDLL_Archive_Close(nullptr);
    }
}

// A writer adds behind every record; an archive without records is started anew; a damaged
// one is never replaced.
TEST(EntryCount, WritersKeepEveryRecordAndReplaceNoDamagedArchive) {
    for (const CountCase &c : kCases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string before = Build(c);
        const std::string archive = dir.WriteFile("a.zip", before);
        const int32_t added = QuilvarDLL_AddMemory(archive.c_str(), "new.txt", "new", 3);
        if (c.entries < 0) {
            EXPECT_EQ(added, 0);
            EXPECT_EQ(ReadFile(archive), before) << "a damaged archive was changed";
            continue;
        }
        ASSERT_EQ(added, 1);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), c.entries + 1);
        Record info;
        for (int32_t i = 0; i < c.entries; ++i) {
            ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), i, &info), 1);
            const std::string stem = "e" + std::to_string(i);
            EXPECT_EQ(info.Name().substr(0, stem.size()), stem);
        }
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), c.entries, &info), 1);
        EXPECT_EQ(info.Name(), "new.txt");
        // The new end record counts what the directory holds, and the comment stays.
        const std::string after = ReadFile(archive);
        const size_t end = after.rfind(std::string("PK\x05\x06", 4));
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(static_cast<unsigned char>(after[end + 10]) | static_cast<unsigned char>(after[end + 11]) << 8,
                  c.entries + 1);
        if (PeersAvailable()) {
            EXPECT_TRUE(UnzipAccepts(archive)) << test::Run({"unzip", "-t", archive}).output;
            EXPECT_EQ(PythonEntries(archive).size(), static_cast<size_t>(c.entries + 1));
        }
        ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
        EXPECT_EQ(std::string(QuilvarDLL_Archive_GlobalComment()), c.entries > 0 ? "kept comment" : "");
        QuilvarDLL_Archive_Close(nullptr);
    }
}

// 65,536 entries written without zip64: the 16-bit count wraps to 0, and other tools list
// all of them. The library counts them all, and an addition keeps them.
TEST(EntryCount, A16BitCountWrappedAt65536EntriesIsSettledByTheWalk) {
    constexpr int kEntries = 65536;
    TestArchive built;
    built.entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) built.entries.emplace_back(std::to_string(i));
    // No declared count: the end record gets the number of entries cut to 16 bits, 0.
    TempDir dir;
    const std::string archive = dir.WriteFile("wrapped.zip", BuildZip(built));

    EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), kEntries);
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), "65535"), kEntries - 1);
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    GlobalInfo global{};
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), 0);
    EXPECT_EQ(global.number_entry, static_cast<uint32_t>(kEntries));
    EXPECT_EQ(QuilvarDLL_Archive_Locate("65535"), 0);
    QuilvarDLL_Archive_Close(nullptr);

    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "added.txt", "added", 5), 1);
    EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), kEntries + 1);
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), "0"), 0);
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), "added.txt"), kEntries);
    if (PeersAvailable()) {
        EXPECT_EQ(PythonEntries(archive).size(), static_cast<size_t>(kEntries + 1));
    }
}

// The zip64 locator counts only where it belongs: the 20 bytes right before the end
// record. Locator-like bytes anywhere else in the tail leave the archive to its classic end
// record, as Python's zipfile reads it.
void Put32At(std::string &out, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string Zip64Archive() {
    TestArchive archive(Records(2, 2), "kept comment");
    archive.zip64End = true;
    return BuildZip(archive);
}

// A zip64 record and a locator that points at it, both inside the archive comment of a
// classic archive; the record names only the first central record, and puts the directory
// elsewhere than the classic end record, which gives two entries.
std::string LocatorInTheComment() {
    constexpr size_t kStray = 56 + 20;
    TestArchive archive(Records(2, 2), std::string(kStray, '-'));
    std::string out = BuildZip(archive);
    const size_t end = out.size() - kStray - 22;
    const size_t centralOffset = static_cast<unsigned char>(out[end + 16]) | static_cast<unsigned char>(out[end + 17])
                                                                                 << 8;
    const size_t firstRecord = 46 + 2;  // a central record named "e0", no extra, no comment
    const size_t record = end + 22;
    std::string stray(kStray, '\0');
    Put32At(stray, 0, 0x06064b50, 4);
    Put32At(stray, 4, 44, 8);
    Put32At(stray, 12, 45, 2);
    Put32At(stray, 14, 45, 2);
    Put32At(stray, 24, 1, 8);
    Put32At(stray, 32, 1, 8);
    Put32At(stray, 40, firstRecord, 8);
    Put32At(stray, 48, centralOffset, 8);
    Put32At(stray, 56, 0x07064b50, 4);
    Put32At(stray, 64, record, 8);
    Put32At(stray, 72, 1, 4);
    out.replace(record, kStray, stray);
    return out;
}

// Four bytes of junk between a zip64 archive's locator and its end record.
std::string JunkBeforeTheEndRecord() {
    std::string out = Zip64Archive();
    out.insert(out.size() - 22 - std::string("kept comment").size(), "junk");
    return out;
}

struct LocatorCase {
    const char *label;
    std::string (*build)();
    int32_t entries;  // -1: damaged, not an archive
};

TEST(EntryCount, TheZip64LocatorIsReadOnlyRightBeforeTheEndRecord) {
    const LocatorCase cases[] = {
        // The end record says "see the zip64 record" in every field: only it gives the entries.
        {"locator right before the end record", Zip64Archive, 2},
        {"locator inside the archive comment", LocatorInTheComment, 2},
        // The classic end record says "see the zip64 record", and there is none where it belongs.
        {"junk between the locator and the end record", JunkBeforeTheEndRecord, -1},
    };
    for (const LocatorCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string archive = dir.WriteFile("a.zip", c.build());
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), c.entries);
        const bool opens = QuilvarDLL_Archive_Read(archive.c_str()) != 0;
        EXPECT_EQ(opens, c.entries >= 0);
        if (opens) {
            EXPECT_EQ(WalkedEntries(), c.entries);
            EXPECT_EQ(QuilvarDLL_Archive_Locate("e1"), 0);
        }
        QuilvarDLL_Archive_Close(nullptr);
        if (PeersAvailable()) {
            EXPECT_EQ(PythonEntries(archive).size(), static_cast<size_t>(std::max(c.entries, 0)));
        }
    }
}

}  // namespace
}  // namespace quilvar::test

namespace quilvar::test {
namespace {

// An end record that does not hold makes the archive damaged for every reader, and no
// writer but mode 1 (a new archive behind the file) changes a byte of it: an archive cut
// anywhere inside its end record, a zip64 locator or record that does not hold. A zip64
// archive behind a prefix (a self-extractor), whose offsets are short by the prefix, is
// read as the classic one is.
std::string Zip64Changed(size_t fromEnd, uint64_t value, int bytes) {
    std::string out = Zip64Archive();
    Put32At(out, out.size() - 22 - std::string("kept comment").size() - fromEnd, value, bytes);
    return out;
}

TEST(EntryCount, EndRecordsThatDoNotHoldAreDamagedAndNeverWritten) {
    TempDir dir;
    struct Case {
        std::string label;
        std::string bytes;
        int32_t entries;
    };
    std::vector<Case> cases;
    const std::string whole = BuildZip(TestArchive({TestEntry("a.txt", std::string(26, 'x'))}));
    for (size_t cut = whole.size() - 22; cut < whole.size(); ++cut)
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", whole.substr(0, cut), -1});
    // The locator is the 20 bytes before the end record, the zip64 record the 56 before it.
    cases.push_back({"locator on another disk", Zip64Changed(20 - 4, 1, 4), -1});
    cases.push_back({"locator of two disks", Zip64Changed(20 - 16, 2, 4), -1});
    cases.push_back({"no zip64 record where the locator says", Zip64Changed(20 + 56, 0x06064b51, 4), -1});
    cases.push_back({"zip64 archive behind a prefix", std::string(1000, 'M') + Zip64Archive(), 2});
    const std::string input = dir.WriteFile("in.txt", "in");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = dir.WriteFile("a.zip", c.bytes);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), c.entries);
        EXPECT_EQ(QuilvarDLL_Archive_Read(archive.c_str()) != 0, c.entries >= 0);
        QuilvarDLL_Archive_Close(nullptr);
        if (c.entries >= 0) {
            char block[16] = {};
            EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 1, block, sizeof block), 9);
            EXPECT_EQ(std::string(block, 9), "content 1");
            if (PeersAvailable()) {
                EXPECT_EQ(PythonEntries(archive).size(), 2u);
            }
            continue;
        }
        EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "m.txt", "m", 1), 0);
        EXPECT_EQ(QuilvarDLL_AddFile(archive.c_str(), input.c_str(), 0, 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
        EXPECT_EQ(ReadFile(archive), c.bytes) << "a writer changed the damaged archive";
        // Mode 1 starts a new archive behind the file's last byte: nothing of it is lost.
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 1), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("m.txt", "m", 1), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
        EXPECT_EQ(ReadFile(archive).substr(0, c.bytes.size()), c.bytes);
        if (PeersAvailable()) {
            EXPECT_TRUE(PythonEntries(dir.WriteFile("peer.zip", c.bytes)).empty()) << "zipfile reads it";
        }
    }
}

}  // namespace
}  // namespace quilvar::test
