// Archives built byte by byte, so that a test controls every field: names in any code
// page, flags, "version made by", dates, and damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quilvar::test {

// MS-DOS time and date fields.
constexpr uint16_t DosTime(int hour, int minute, int second) {
    return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}
constexpr uint16_t DosDate(int year, int month, int day) {
    return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

struct TestEntry {
    TestEntry(std::string entryName, std::string entryContent = "", bool deflated = false)
        : name(std::move(entryName)), content(std::move(entryContent)), deflate(deflated) {}

    std::string name;     // stored as given, byte for byte
    std::string content;  // the uncompressed bytes
    bool deflate = false;
    uint16_t flag = 0;            // with bit 3, the data is followed by a data descriptor
    uint16_t versionMadeBy = 20;  // 2.0 on a FAT host, as minizip writes
    uint16_t dosTime = DosTime(8, 57, 30);
    uint16_t dosDate = DosDate(2009, 8, 17);
    uint32_t externalAttributes = 0x20;
    std::string comment;
    std::string centralExtra;  // the central header's extra field, as given
    // When set, the entry has no local record of its own: its central record names the
    // local header at this offset (another entry's, or one inside another entry's data).
    int64_t localHeaderAt = -1;
};

// An Info-ZIP Unicode Path extra field (0x7075, version 1) naming an entry whose stored
// name has the CRC-32 nameCrc.
std::string UnicodePathField(const std::string &utf8Name, uint32_t nameCrc);

// The CRC-32 of a text.
uint32_t Crc32(const std::string &text);

struct TestArchive {
    TestArchive(std::vector<TestEntry> archiveEntries = {}, std::string archiveComment = "")
        : entries(std::move(archiveEntries)), comment(std::move(archiveComment)) {}

    std::vector<TestEntry> entries;
    std::string comment;
    // The entry count the end record declares; unset: the number of entries (cut to 16
    // bits in the end record, as a writer without zip64 cuts it).
    std::optional<uint64_t> declaredEntries;
    // A zip64 end record and locator in front of the end record, whose counts, size and
    // offset then say "see the zip64 record"; the count goes there in 64 bits.
    bool zip64End = false;
};

// The archive's bytes: local headers with their data, the central directory, the end record.
std::string BuildZip(const TestArchive &archive);

// An entry's local header followed by its data, as BuildZip writes it.
std::string LocalRecord(const TestEntry &entry);

// The 22 bytes of an archive without entries.
std::string EmptyZip();

}  // namespace quilvar::test
