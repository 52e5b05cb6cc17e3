// Entry counts that disagree with the central directory. The records the directory holds
// are the entries: a count the directory cannot hold marks the archive damaged, any other
// count is settled by walking the directory, and only a directory without records is an
// archive without entries. Counting, describing, walking the read archive and the writers
// all see the same entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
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
        bool zipfileReads = false;  // an older zipfile (3.11.7) reads it; Debian's 3.11 refuses it
    };
    std::vector<Case> cases;
    const std::string whole = BuildZip(TestArchive({TestEntry("a.txt", std::string(26, 'x'))}));
    for (size_t cut = whole.size() - 22; cut < whole.size(); ++cut)
        cases.push_back({"cut to " + std::to_string(cut) + " bytes", whole.substr(0, cut), -1});
    // The locator is the 20 bytes before the end record, the zip64 record the 56 before it.
    cases.push_back({"locator on another disk", Zip64Changed(20 - 4, 1, 4), -1});
    cases.push_back({"locator of two disks", Zip64Changed(20 - 16, 2, 4), -1});
    cases.push_back({"no zip64 record where the locator says", Zip64Changed(20 + 56, 0x06064b51, 4), -1});
    // The zip64 record's size field 4 bytes into it; the locator's offset 8 bytes into it.
    cases.push_back({"zip64 record of size 0", Zip64Changed(20 + 56 - 4, 0, 8), -1, true});
    cases.push_back({"zip64 record running past its locator", Zip64Changed(20 + 56 - 4, 100, 8), -1, true});
    cases.push_back({"locator pointing at the first byte", Zip64Changed(20 - 8, 0, 8), -1, true});
    cases.push_back({"locator pointing past the file", Zip64Changed(20 - 8, 1000, 8), -1, true});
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
        if (PeersAvailable() && !c.zipfileReads) {
            EXPECT_TRUE(PythonEntries(dir.WriteFile("peer.zip", c.bytes)).empty()) << "zipfile reads it";
        }
    }
}

}  // namespace
}  // namespace quilvar::test

namespace quilvar::test {
namespace {

// A zip64 extra field holds the values the record's saturated fields call for, in its own
// bytes, within the record's extra field; one that does not makes the record damaged for
// every reader (the archive, when it is the first record): read past its end the values
// would be the next bytes'. Values that point outside the file make the entry damaged.
struct EntryValues {
    uint64_t size = 0, compressed = 0, offset = 0;
};

std::string Field(uint16_t id, const std::string &data, int declared = -1) {
    std::string out(4, '\0');
    Put32At(out, 0, id, 2);
    Put32At(out, 2, declared >= 0 ? static_cast<uint64_t>(declared) : data.size(), 2);
    return out + data;
}

std::string Values(std::initializer_list<uint64_t> values) {
    std::string out;
    for (uint64_t value : values) {
        std::string bytes(8, '\0');
        Put32At(bytes, 0, value, 8);
        out += bytes;
    }
    return out;
}

uint64_t LittleValue(const std::string &bytes, size_t at, int length) {
    uint64_t value = 0;
    for (int i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

size_t CentralRecordAt(const std::string &zip, size_t which) {
    size_t at = static_cast<size_t>(LittleValue(zip, zip.size() - 22 + 16, 4));
    for (size_t k = 0; k < which; ++k)
        at += 46 + LittleValue(zip, at + 28, 2) + LittleValue(zip, at + 30, 2) + LittleValue(zip, at + 32, 2);
    return at;
}

// Entries e0 (stored) and e1 (deflated); entry `which` gets the extra field `extra` makes
// from its real values, and its fields named in `saturated` ('u' size, 'c' compressed
// size, 'o' header offset) say "see zip64".
std::string WithZip64Field(size_t which, const std::string &saturated,
                           const std::function<std::string(const EntryValues &)> &extra) {
    std::vector<TestEntry> entries = Records(2, 2);
    const std::string plain = BuildZip(TestArchive(entries));
    const size_t record = CentralRecordAt(plain, which);
    const EntryValues real{LittleValue(plain, record + 24, 4), LittleValue(plain, record + 20, 4),
                           LittleValue(plain, record + 42, 4)};
    entries[which].centralExtra = extra(real);
    std::string out = BuildZip(TestArchive(entries));
    const size_t at = CentralRecordAt(out, which);
    if (saturated.find('u') != std::string::npos) Put32At(out, at + 24, 0xFFFFFFFF, 4);
    if (saturated.find('c') != std::string::npos) Put32At(out, at + 20, 0xFFFFFFFF, 4);
    if (saturated.find('o') != std::string::npos) Put32At(out, at + 42, 0xFFFFFFFF, 4);
    return out;
}

TEST(EntryCount, Zip64ExtraFieldsThatDoNotHoldAreDamaged) {
    struct Case {
        const char *label;
        std::string bytes;
        int32_t entries;  // -1: the archive is damaged
        int damaged;      // the entry that extracts as damaged; -1: none
        bool described;   // whether GetFileInfo still describes it
    };
    // Field headers after a zip64 field too short, whose 8 bytes read as the value wanted:
    // minizip took them for it.
    const auto posing = [](uint64_t value) { return Field(static_cast<uint16_t>(value), "") + Field(0, ""); };
    const Case cases[] = {
        {"sizes in the field",
         WithZip64Field(1, "uc",
                        [](auto &v) {
                            return Field(1, Values({v.size, v.compressed}));
                        }),
         2, -1, true},
        {"a field longer than its values",
         WithZip64Field(1, "u",
                        [](auto &v) {
                            return Field(1, Values({v.size, v.compressed, v.offset}));
                        }),
         2, -1, true},
        {"the size missing", WithZip64Field(0, "u", [&](auto &v) { return Field(1, "") + posing(v.size); }), -1, -1,
         false},
        {"the compressed size missing",
         WithZip64Field(0, "uc", [&](auto &v) { return Field(1, Values({v.size})) + posing(v.compressed); }), -1, -1,
         false},
        {"the header offset missing, in a later record",
         WithZip64Field(1, "o", [&](auto &v) { return Field(1, "") + posing(v.offset); }), 2, 1, false},
        {"a field running past the extra bytes",
         WithZip64Field(0, "u", [](auto &v) { return Field(1, Values({v.size}), 16); }), -1, -1, false},
        {"a header offset outside the file",
         WithZip64Field(1, "o", [](auto &) { return Field(1, Values({1ull << 40})); }), 2, 1, true},
        {"a compressed size outside the file",
         WithZip64Field(1, "c", [](auto &) { return Field(1, Values({1ull << 40})); }), 2, 1, true},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = dir.WriteFile("a.zip", c.bytes);
        EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), c.entries);
        if (c.entries < 0) {
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
            EXPECT_EQ(QuilvarDLL_Archive_Read(archive.c_str()), 0);
            EXPECT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "m.txt", "m", 1), 0);
            EXPECT_EQ(ReadFile(archive), c.bytes) << "a writer changed the damaged archive";
            if (PeersAvailable()) {
                EXPECT_TRUE(PythonEntries(archive).empty()) << "zipfile reads it";
            }
            continue;
        }
        for (int32_t index = 0; index < c.entries; ++index) {
            SCOPED_TRACE("entry " + std::to_string(index));
            const bool damaged = index == c.damaged;
            char block[16] = {};
            Record info;
            EXPECT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), index, &info), !damaged || c.described ? 1 : 0);
            if (damaged && !c.described) {
                EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
            }
            const int32_t read = QuilvarDLL_ExtractMemory(archive.c_str(), index, block, sizeof block);
            if (damaged) {
                EXPECT_EQ(read, -103);
                EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
                EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, (dir / "out").c_str(), 0, 0), 0);
                EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
            } else {
                EXPECT_EQ(std::string(block, static_cast<size_t>(std::max(read, 0))),
                          "content " + std::to_string(index));
            }
        }
        // The read archive's walk meets the damaged record where it stands.
        ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
        EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), 0);
        EXPECT_EQ(QuilvarDLL_Archive_FindNext(), c.damaged == 1 && !c.described ? -103 : 0);
        QuilvarDLL_Archive_Close(nullptr);
    }
}

}  // namespace
}  // namespace quilvar::test
