// The index walks the central directory in memory and answers the overlap question from the
// few local headers that could matter. Both must give exactly what minizip's own walk and
// the overlap check that opened every entry gave: compared here on generated layouts of
// local headers (shared ones, ones inside another entry's data, local extra fields longer
// than the directory's, data descriptors, one entry covering others, chains), with prefixes
// before the archive and damaged directory bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive_file.h"
#include "archive_index.h"
#include "entry_header.h"
#include "overlap_oracle.h"
#include "zip_builder.h"

namespace {

using quilvar::ArchiveBytes;

void Put(std::string &bytes, size_t at, uint64_t value, size_t length) {
    if (bytes.size() < at + length) bytes.resize(at + length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutText(std::string &bytes, size_t at, const std::string &text) {
    if (bytes.size() < at + text.size()) bytes.resize(at + text.size(), '\0');
    bytes.replace(at, text.size(), text);
}

struct Generated {
    std::string bytes;
    bool damaged = false;  // directory bytes were changed at random
};

// One layout: up to 12 stored entries whose local headers stand where the case puts them,
// written in order (a later one may overwrite an earlier one's bytes), then the directory.
Generated Generate(std::mt19937 &rng) {
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    struct Entry {
        std::string name, data, localExtra, centralExtra;
        uint16_t flag = 0;
        size_t at = 0;  // in the file
        size_t end = 0;
    };
    Generated made;
    std::string &bytes = made.bytes;
    const size_t prefix = pick(0, 3) == 0 ? static_cast<size_t>(pick(1, 60)) : 0;
    for (size_t i = 0; i < prefix; ++i) bytes.push_back(static_cast<char>(pick('a', 'z')));
    std::vector<Entry> entries(static_cast<size_t>(pick(1, 12)));
    size_t cursor = prefix;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry &e = entries[i];
        e.name = std::string(static_cast<size_t>(pick(1, 8)), static_cast<char>('a' + i));
        e.data = std::string(static_cast<size_t>(pick(0, 3) == 0 ? 0 : pick(1, 150)), static_cast<char>('A' + i));
        if (pick(0, 3) == 0) e.flag = 8;
        if (pick(0, 2) == 0)
            e.centralExtra = std::string("\xfe\xca\x04\x00"
                                         "abcd",
                                         8);
        switch (pick(0, 5)) {
        case 0:
            e.localExtra = e.centralExtra;
            break;
        case 1:
            e.localExtra = std::string(static_cast<size_t>(pick(1, 90)), 'x');  // longer than the directory's
            break;
        case 2:
            if (pick(0, 5) == 0) e.localExtra = std::string(static_cast<size_t>(pick(300, 3000)), 'y');
            break;
        default:
            break;
        }
        const Entry *before = i == 0 ? nullptr : &entries[static_cast<size_t>(pick(0, static_cast<int>(i) - 1))];
        switch (before == nullptr ? 0 : pick(0, 9)) {
        case 1:  // shares another's local header
            e.at = before->at;
            break;
        case 2:  // inside another's data
            e.at = before->at + static_cast<size_t>(pick(0, static_cast<int>(before->end - before->at)));
            break;
        case 3:  // reaching back into the one before
            e.at = cursor - std::min<size_t>(cursor - prefix, static_cast<size_t>(pick(1, 40)));
            break;
        case 4:  // anywhere so far
            e.at = prefix + static_cast<size_t>(pick(0, static_cast<int>(cursor - prefix)));
            break;
        default:  // after the last, with a gap now and then
            e.at = cursor + (pick(0, 4) == 0 ? static_cast<size_t>(pick(0, 30)) : 0);
            break;
        }
        const uint32_t crc = quilvar::test::Crc32(e.data);
        const bool described = e.flag != 0;
        Put(bytes, e.at, pick(0, 30) == 0 ? 0x04034b51 : 0x04034b50, 4);
        Put(bytes, e.at + 4, 20, 2);
        Put(bytes, e.at + 6, described && pick(0, 6) == 0 ? 0 : e.flag, 2);
        Put(bytes, e.at + 8, 0, 2);
        Put(bytes, e.at + 10, 0x4a2e5b1d, 4);
        Put(bytes, e.at + 14, described ? 0 : crc, 4);
        Put(bytes, e.at + 18, described ? 0 : e.data.size(), 4);
        Put(bytes, e.at + 22, described ? 0 : e.data.size(), 4);
        Put(bytes, e.at + 26, e.name.size() + (pick(0, 30) == 0 ? 1 : 0), 2);
        Put(bytes, e.at + 28, e.localExtra.size(), 2);
        PutText(bytes, e.at + 30, e.name + e.localExtra + e.data);
        e.end = e.at + 30 + e.name.size() + e.localExtra.size() + e.data.size();
        if (described) {
            PutText(bytes, e.end, std::string("PK\x07\x08", 4));
            Put(bytes, e.end + 4, crc, 4);
            Put(bytes, e.end + 8, e.data.size(), 4);
            Put(bytes, e.end + 12, e.data.size(), 4);
            e.end += 16;
        }
        cursor = std::max(cursor, e.end);
    }
    const size_t directory = std::max(bytes.size(), cursor) + (pick(0, 5) == 0 ? static_cast<size_t>(pick(1, 20)) : 0);
    bytes.resize(directory, 'z');
    size_t at = directory;
    for (const Entry &e : entries) {
        Put(bytes, at, 0x02014b50, 4);
        Put(bytes, at + 4, 20, 2);
        Put(bytes, at + 6, 20, 2);
        Put(bytes, at + 8, e.flag, 2);
        Put(bytes, at + 10, 0, 2);
        Put(bytes, at + 12, 0x4a2e5b1d, 4);
        Put(bytes, at + 16, quilvar::test::Crc32(e.data), 4);
        Put(bytes, at + 20, e.data.size(), 4);
        Put(bytes, at + 24, e.data.size(), 4);
        Put(bytes, at + 28, e.name.size(), 2);
        Put(bytes, at + 30, e.centralExtra.size(), 2);
        Put(bytes, at + 32, 0, 2);
        Put(bytes, at + 34, 0, 2);
        Put(bytes, at + 36, 0, 2);
        Put(bytes, at + 38, 0x20, 4);
        Put(bytes, at + 42, e.at - prefix, 4);
        PutText(bytes, at + 46, e.name + e.centralExtra);
        at += 46 + e.name.size() + e.centralExtra.size();
    }
    if (pick(0, 9) == 0) {
        // A changed byte anywhere in the directory: a field, a length, a signature.
        bytes[static_cast<size_t>(pick(static_cast<int>(directory), static_cast<int>(at) - 1))] ^= static_cast<char>(
            pick(1, 255));
        made.damaged = true;
    }
    Put(bytes, at, 0x06054b50, 4);
    Put(bytes, at + 4, 0, 4);
    Put(bytes, at + 8, entries.size(), 2);
    Put(bytes, at + 10, entries.size(), 2);
    Put(bytes, at + 12, at - directory, 4);
    Put(bytes, at + 16, directory - prefix, 4);
    Put(bytes, at + 20, 0, 2);
    return made;
}

ArchiveBytes InMemory(const std::string &bytes) {
    ArchiveBytes held;
    held.stamp.size = static_cast<int64_t>(bytes.size());
    held.tail = std::make_shared<const std::string>(bytes);
    return held;
}

// minizip's own walk, as the index made it before: each record's position, header result,
// fields and caller-side name, and the code that ended the walk.
struct Walk {
    std::vector<quilvar::IndexedEntry> entries;
    std::vector<FileInfo> infos;  // fields 1 to 20, straight from minizip's
    quilvar::NameStore names;
    int end = UNZ_OK;
};

Walk MinizipWalk(unzFile archive) {
    Walk walk;
    quilvar::EntryHeader header;
    int step = unzGoToFirstFile(archive);
    for (; step == UNZ_OK; step = unzGoToNextFile(archive)) {
        quilvar::IndexedEntry &entry = walk.entries.emplace_back();
        FileInfo &info = walk.infos.emplace_back();
        unzGetFilePos64(archive, &entry.position);
        entry.headerResult = quilvar::ReadEntryHeader(archive, header);
        if (entry.headerResult != UNZ_OK) continue;
        quilvar::CopyEntryFields(header.info, info);
        entry.size = header.info.uncompressed_size;
        entry.callerSideName = walk.names.Keep(quilvar::CallerSideName(header));
    }
    walk.end = step;
    return walk;
}

bool SameFields(const FileInfo &a, const FileInfo &b) {
    return a.version == b.version && a.version_needed == b.version_needed && a.flag == b.flag &&
           a.compression_method == b.compression_method && a.dosDate == b.dosDate && a.crc == b.crc &&
           a.compressed_size == b.compressed_size && a.uncompressed_size == b.uncompressed_size &&
           a.size_filename == b.size_filename && a.size_file_extra == b.size_file_extra &&
           a.size_file_comment == b.size_file_comment && a.disk_num_start == b.disk_num_start &&
           a.internal_fa == b.internal_fa && a.external_fa == b.external_fa && a.tm_sec == b.tm_sec &&
           a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon &&
           a.tm_year == b.tm_year;
}

// The in-memory walk reads an ASCII name straight off the directory; every other kind of
// name goes through the conversions. Each must come out as minizip's walk and the
// conversions make it.
TEST(DirectoryWalk, EveryKindOfNameComesOutAsTheConversionsMakeIt) {
    std::vector<quilvar::test::TestEntry> kinds = {
        {"plain.txt"},
        {"dir/sub/file.TXT"},
        {"back\\slash/mixed.txt"},
        {std::string("cut\0after.txt", 13)},
        {"caf\x82/\x94.txt"},                 // code page 437
        {"\x7F\x01control/ \"quoted\".txt"},  // ASCII outside the letters
        {"utf8/caf\xC3\xA9.txt"},             // flagged UTF-8 below
        {"stored-name.txt"},                  // a Unicode Path field names it below
        {"stale-field.txt"},                  // one whose CRC does not match
        {"other-extra/x.txt"},                // an extra field of another kind
        {std::string(300, 'n') + "/long.txt"},
    };
    kinds[6].flag = 0x800;
    kinds[7].centralExtra = quilvar::test::UnicodePathField("r\xC3\xA9"
                                                            "el/name.txt",
                                                            quilvar::test::Crc32("stored-name.txt"));
    kinds[8].centralExtra = quilvar::test::UnicodePathField("other.txt", 12345);
    kinds[9].centralExtra = std::string("\xfe\xca\x04\x00"
                                        "abcd",
                                        8);
    quilvar::test::TestArchive archive;
    archive.entries = kinds;
    const std::string bytes = quilvar::test::BuildZip(archive);
    auto held = std::make_shared<const ArchiveBytes>(InMemory(bytes));
    const std::shared_ptr<const quilvar::ArchiveIndex> index = quilvar::BuildIndex("", held);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->located);
    quilvar::ArchiveReader reader = quilvar::ArchiveReader::Adopting(quilvar::OpenArchiveOn("", *held));
    const Walk walk = MinizipWalk(reader.Handle());
    ASSERT_EQ(index->entries.size(), kinds.size());
    ASSERT_EQ(walk.entries.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(index->entries[i].callerSideName, walk.entries[i].callerSideName) << "entry " << i;
    EXPECT_EQ(index->entries[1].callerSideName, "dir\\sub\\file.TXT");
    EXPECT_EQ(index->entries[3].callerSideName, "cut");
}

TEST(DirectoryWalk, InMemoryWalkAndBoundedOverlapsAnswerAsMinizipAndTheFullCheck) {
    std::mt19937 rng(20270104);
    int layouts = 0, withRefusals = 0, opened = 0, damaged = 0, walkedInMemory = 0;
    for (; layouts < 12000; ++layouts) {
        const Generated made = Generate(rng);
        SCOPED_TRACE("layout " + std::to_string(layouts));
        auto held = std::make_shared<const ArchiveBytes>(InMemory(made.bytes));
        const std::shared_ptr<const quilvar::ArchiveIndex> index = quilvar::BuildIndex("", held);
        quilvar::ArchiveReader reader = quilvar::ArchiveReader::Adopting(quilvar::OpenArchiveOn("", *held));
        ASSERT_EQ(index != nullptr, reader.IsOpen());
        if (!reader.IsOpen()) continue;
        ++opened;
        damaged += made.damaged ? 1 : 0;
        walkedInMemory += index->located ? 1 : 0;

        const Walk walk = MinizipWalk(reader.Handle());
        ASSERT_EQ(index->entries.size(), walk.entries.size());
        ASSERT_EQ(index->walkEnd, walk.end);
        for (size_t i = 0; i < walk.entries.size(); ++i) {
            const quilvar::IndexedEntry &mine = index->entries[i], &theirs = walk.entries[i];
            EXPECT_EQ(mine.position.pos_in_zip_directory, theirs.position.pos_in_zip_directory);
            EXPECT_EQ(mine.position.num_of_file, theirs.position.num_of_file);
            ASSERT_EQ(mine.headerResult, theirs.headerResult) << "entry " << i;
            if (theirs.headerResult != UNZ_OK) continue;
            FileInfo kept{};
            quilvar::CopyEntryFields(mine, kept);
            EXPECT_TRUE(SameFields(kept, walk.infos[i])) << "entry " << i;
            EXPECT_EQ(mine.size, theirs.size);
            EXPECT_EQ(mine.callerSideName, theirs.callerSideName);
        }

        const std::vector<uint8_t> oracle = quilvar::test::OracleOverlappingEntries(reader.Handle());
        ASSERT_EQ(oracle.size(), index->entries.size());
        if (!index->located) continue;
        ArchiveBytes file = *held;
        // Asked in an order of its own, so that what one answer worked out serves another.
        std::vector<int32_t> order(oracle.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
        std::shuffle(order.begin(), order.end(), rng);
        bool refusedAny = false;
        for (const int32_t i : order) {
            const bool refused = index->Refuses("", file, i).refused;
            EXPECT_EQ(refused, oracle[static_cast<size_t>(i)] != 0) << "entry " << i;
            refusedAny |= refused;
        }
        withRefusals += refusedAny ? 1 : 0;
    }
    // The generator must reach what it is meant to.
    EXPECT_GE(opened, 10000);
    EXPECT_GE(walkedInMemory, 10000);
    EXPECT_GE(withRefusals, 2000);
    EXPECT_GE(damaged, 500);
}

}  // namespace
