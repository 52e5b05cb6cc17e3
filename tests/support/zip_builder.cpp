/*
 * Serialises test entries into the bytes of a zip archive held in a string. The builder makes one
 * pass over the entries, appending local records to the output while collecting the matching
 * central headers in a second string, which follows once the last entry is done. Offsets are the
 * output's length at the moment a part begins, so each must be taken before that part is appended.
 * Values from the test are written without checking them against each other, which lets an archive
 * contradict itself on purpose.
 */
#include "zip_builder.h"

#include <zlib.h>

namespace quilvar::test {
namespace {

// Little-endian, and bits above the low 16 are dropped. The wider writers build on this, so the
// signature 0x04034b50 comes out as the bytes 50 4B 03 04.
void Put16(std::string &out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void Put32(std::string &out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

void Put64(std::string &out, uint64_t value) {
    Put32(out, static_cast<uint32_t>(value));
    Put32(out, static_cast<uint32_t>(value >> 32));
}

std::string RawDeflate(const std::string &data) {
    z_stream stream{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, the form
    // zip method 8 stores.
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream;
    // the slack is cut off afterwards by total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string LocalRecord(const TestEntry &entry) {
    const std::string data = entry.deflate ? RawDeflate(entry.content) : entry.content;
    std::string out;
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, entry.flag);
    Put16(out, entry.deflate ? 8 : 0);
    Put16(out, entry.dosTime);
    Put16(out, entry.dosDate);
    // The CRC covers the uncompressed content, also for a deflated entry. CRC and sizes are filled
    // in here even when flag bit 3 adds a descriptor that repeats them.
    Put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(entry.content.data()),
                                           static_cast<uInt>(entry.content.size()))));
    Put32(out, static_cast<uint32_t>(data.size()));
    Put32(out, static_cast<uint32_t>(entry.content.size()));
    Put16(out, static_cast<uint32_t>(entry.name.size()));
    Put16(out, 0);
    out += entry.name;
    out += data;
    if ((entry.flag & 8) != 0) {  // a data descriptor, with its signature
        Put32(out, 0x08074b50);
        Put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(entry.content.data()),
                                               static_cast<uInt>(entry.content.size()))));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(entry.content.size()));
    }
    return out;
}

std::string BuildZip(const TestArchive &archive) {
    std::string out, central;
    for (const TestEntry &entry : archive.entries) {
        // Compressed a second time just for its size; the same input and settings give the length
        // LocalRecord wrote. With localHeaderAt set, size and CRC still come from this entry, not
        // from the record it points to.
        const std::string data = entry.deflate ? RawDeflate(entry.content) : entry.content;
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(entry.content.data()), static_cast<uInt>(entry.content.size())));
        const uint16_t method = entry.deflate ? 8 : 0;
        // Must precede the append below. A first entry "a" storing "hi" takes 30 + 1 + 2 bytes, so
        // the second entry's offset is 33.
        const auto offset = static_cast<uint32_t>(entry.localHeaderAt >= 0 ? entry.localHeaderAt : out.size());
        if (entry.localHeaderAt < 0) out += LocalRecord(entry);

        Put32(central, 0x02014b50);
        Put16(central, entry.versionMadeBy);
        Put16(central, 20);
        Put16(central, entry.flag);
        Put16(central, method);
        Put16(central, entry.dosTime);
        Put16(central, entry.dosDate);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(data.size()));
        Put32(central, static_cast<uint32_t>(entry.content.size()));
        Put16(central, static_cast<uint32_t>(entry.name.size()));
        Put16(central, static_cast<uint32_t>(entry.centralExtra.size()));
        Put16(central, static_cast<uint32_t>(entry.comment.size()));
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, entry.externalAttributes);
        Put32(central, offset);
        central += entry.name;
        central += entry.centralExtra;
        central += entry.comment;
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    out += central;
    const uint64_t declared = archive.declaredEntries.value_or(archive.entries.size());
    if (archive.zip64End) {
        const auto zip64EndOffset = static_cast<uint64_t>(out.size());
        Put32(out, 0x06064b50);
        // Two 16-bit, two 32-bit and four 64-bit fields follow: 4 + 8 + 32 = 44.
        Put64(out, 44);  // the record's size after this field
        Put16(out, 45);
        Put16(out, 45);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, declared);
        Put64(out, declared);
        Put64(out, central.size());
        Put64(out, centralOffset);
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, zip64EndOffset);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // Without zip64 the count wraps: 65537 declared entries are written as 1.
    Put16(out, archive.zip64End ? 0xFFFF : static_cast<uint32_t>(declared & 0xFFFF));
    Put16(out, archive.zip64End ? 0xFFFF : static_cast<uint32_t>(declared & 0xFFFF));
    Put32(out, archive.zip64End ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
    Put32(out, archive.zip64End ? 0xFFFFFFFF : centralOffset);
    Put16(out, static_cast<uint32_t>(archive.comment.size()));
    out += archive.comment;
    return out;
}

std::string EmptyZip() { return BuildZip({}); }

uint32_t Crc32(const std::string &text) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

std::string UnicodePathField(const std::string &utf8Name, uint32_t nameCrc) {
    std::string field;
    Put16(field, 0x7075);
    // The 5 covers the version byte and the four CRC bytes, so a three-byte name gives a length of
    // 8.
    Put16(field, static_cast<uint32_t>(5 + utf8Name.size()));
    field += '\x01';
    Put32(field, nameCrc);
    return field + utf8Name;
}

}  // namespace quilvar::test
