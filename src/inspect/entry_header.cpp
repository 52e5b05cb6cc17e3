/*
 * Turns the archive's current central-directory record into the forms the rest of the library
 * works with. The caller positions the handle first; ReadEntryHeader then fetches the record, and
 * CallerSideName, FactsOf and ReadEntryInfo derive the name, the facts and the caller's record
 * from it. LookupKey and AsciiKeyPart reduce names to what searches compare. Codes from minizip
 * travel back unchanged, and NotedReadResult turns one into a noted cause where a failure is to be
 * explained.
 */
#include "entry_header.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "archive_file.h"
#include "failure.h"
#include "library_state.h"
#include "names.h"
#include "paths.h"
#include "platform.h"

namespace quilvar {
namespace {

// The name and the extra field are fetched into buffers of these sizes first; longer
// ones are fetched again whole, never cut.
constexpr size_t kNameBufferSize = 500;
constexpr size_t kExtraBufferSize = 1024;

// Clamps where a plain cast would wrap: 0x100000005 bytes becomes 0xFFFFFFFF, not 5.
uint32_t Narrow(ZPOS64_T value) {
    return value > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(value);
}

}  // namespace

// Leaves filename alone, so callers set it themselves. Only the two sizes can exceed 32 bits and
// need Narrow; the other fields are 16 or 32 bits wide in the archive, so their casts lose nothing
// even where uLong has 64 bits.
void CopyEntryFields(const unz_file_info64 &info, FileInfo &record) {
    record.version = static_cast<uint32_t>(info.version);
    record.version_needed = static_cast<uint32_t>(info.version_needed);
    record.flag = static_cast<uint32_t>(info.flag);
    record.compression_method = static_cast<uint32_t>(info.compression_method);
    record.dosDate = static_cast<uint32_t>(info.dosDate);
    record.crc = static_cast<uint32_t>(info.crc);
    record.compressed_size = Narrow(info.compressed_size);
    record.uncompressed_size = Narrow(info.uncompressed_size);
    record.size_filename = static_cast<uint32_t>(info.size_filename);
    record.size_file_extra = static_cast<uint32_t>(info.size_file_extra);
    record.size_file_comment = static_cast<uint32_t>(info.size_file_comment);
    record.disk_num_start = static_cast<uint32_t>(info.disk_num_start);
    record.internal_fa = static_cast<uint32_t>(info.internal_fa);
    record.external_fa = static_cast<uint32_t>(info.external_fa);
    record.tm_sec = static_cast<uint32_t>(info.tmu_date.tm_sec);
    record.tm_min = static_cast<uint32_t>(info.tmu_date.tm_min);
    record.tm_hour = static_cast<uint32_t>(info.tmu_date.tm_hour);
    record.tm_mday = static_cast<uint32_t>(info.tmu_date.tm_mday);
    record.tm_mon = static_cast<uint32_t>(info.tmu_date.tm_mon);
    record.tm_year = static_cast<uint32_t>(info.tmu_date.tm_year);
}

namespace {

// What the library writes as filename when not even an empty string can be stored.
char noName[1] = "";

}  // namespace

unzFile OpenArchive(std::string_view path) { return OpenArchiveFile(path); }

ArchiveReader::ArchiveReader(std::string_view path) : handle_(OpenArchive(path)) {}

// A moved-from reader holds null, so a handle is closed once, by its last owner.
ArchiveReader::~ArchiveReader() {
    if (handle_ != nullptr) unzClose(handle_);
}

// Closes the handle held so far before taking the other's. Without the self check, assigning a
// reader to itself would close the handle it goes on to keep.
ArchiveReader &ArchiveReader::operator=(ArchiveReader &&other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) unzClose(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

// For 70,000 records walked to the end, the declared count may be 4,464 (70,000 less 65,536), and
// 70,000 is returned. If the walk breaks off after 3 records and 10 are declared, the result is
// 10, so index 3 still counts as an entry and can report the damage.
uint64_t SettledCount(uint64_t walked, int walkEnd, uint64_t declared) {
    return walkEnd == UNZ_END_OF_LIST_OF_FILE ? walked : std::max(walked, declared);
}

uint64_t CountEntries(unzFile archive) {
    uint64_t walked = 0;
    int step = unzGoToFirstFile(archive);
    for (; step == UNZ_OK; step = unzGoToNextFile(archive)) ++walked;
    // Zeroed first: should the call fail, the declared count is 0 and the walked count stands.
    unz_global_info64 global{};
    unzGetGlobalInfo64(archive, &global);
    return SettledCount(walked, step, global.number_entry);
}

// Reads with the default buffers, then once more with larger ones if the lengths minizip reports
// show that something did not fit. The two names in header are set only after a successful read.
int ReadEntryHeader(unzFile archive, EntryHeader &header) {
    // One block: the name's buffer, then the extra field's.
    size_t nameSize = kNameBufferSize, extraSize = kExtraBufferSize;
    std::vector<char> block(nameSize + extraSize, '\0');
    int result = unzGetCurrentFileInfo64(archive, &header.info, block.data(), nameSize, block.data() + nameSize,
                                         extraSize, nullptr, 0);
    if (result != UNZ_OK) return result;
    // The name needs a spare byte for its terminator, the extra field does not: a name of 500
    // bytes is fetched again, an extra field of exactly 1,024 is not.
    if (header.info.size_filename >= nameSize || header.info.size_file_extra > extraSize) {
        // Neither buffer shrinks: a name of 600 bytes with 20 bytes of extra field gets 601 and
        // 1,024.
        nameSize = std::max<size_t>(header.info.size_filename + 1, kNameBufferSize);
        extraSize = std::max<size_t>(header.info.size_file_extra, kExtraBufferSize);
        block.assign(nameSize + extraSize, '\0');
        result = unzGetCurrentFileInfo64(archive, &header.info, block.data(), nameSize, block.data() + nameSize,
                                         extraSize, nullptr, 0);
        if (result != UNZ_OK) return result;
    }
    // Assigned by length, so that the name does not end at a zero byte inside it. The minimum
    // keeps the copy within the buffer whatever length the last read reported.
    header.storedName.assign(block.data(), std::min<size_t>(header.info.size_filename, nameSize));
    // LocateEntry reuses one header for all entries. Without this, an entry with no extra field
    // would keep the Unicode name of the one before.
    header.unicodePathName.clear();
    if (header.info.size_file_extra != 0) {
        const std::string_view extraField(block.data() + nameSize,
                                          std::min<size_t>(header.info.size_file_extra, extraSize));
        header.unicodePathName = UnicodePathName(extraField, header.storedName).value_or(std::string());
    }
    return UNZ_OK;
}

// A matching Unicode Path name wins over the stored one and is passed with the UTF-8 flag,
// whatever the entry's own flag says. A stored name is decoded by the entry's flag and the version
// it was made by.
std::string CallerSideName(const EntryHeader &header) {
    if (!header.unicodePathName.empty()) return ToCallerSideName(header.unicodePathName, kUtf8NameFlag);
    return ToCallerSideName(header.storedName, static_cast<uint32_t>(header.info.flag),
                            static_cast<uint32_t>(header.info.version));
}

// Keeps the uncompressed size in 64 bits, unlike the caller's record, where it is clamped.
EntryFacts FactsOf(const EntryHeader &header) {
    EntryFacts facts;
    facts.callerSideName = CallerSideName(header);
    facts.size = header.info.uncompressed_size;
    facts.method = static_cast<uint32_t>(header.info.compression_method);
    facts.flag = static_cast<uint32_t>(header.info.flag);
    facts.attributes = static_cast<uint32_t>(header.info.external_fa);
    facts.versionMadeBy = static_cast<uint32_t>(header.info.version);
    facts.date = header.info.tmu_date;
    return facts;
}

bool AsciiKeyPart(std::string_view callerSideName, int32_t mode, std::string_view &part) {
    // One comparison turns away both ends: 0 less 1 wraps to the largest unsigned value and 0x80
    // less 1 is 0x7F, while 0x7F gives 0x7E and passes.
    for (const char c : callerSideName)
        if (static_cast<unsigned char>(c) - 1u >= 0x7Fu) return false;
    // FilePart's cut: past a leading quote and the last separator, up to the next quote.
    size_t start = !callerSideName.empty() && callerSideName[0] == '"' ? 1 : 0;
    // For "dir\a.txt" with its quotes, start moves from 1 to 5, past the separator at 4, and the
    // closing quote at 10 ends the part: a.txt. A name ending in a separator gives an empty part.
    // The part is a view into callerSideName and lasts no longer than it.
    if (mode == 0) {
        const size_t separator = callerSideName.find_last_of("\\/");
        if (separator != std::string_view::npos && separator >= start) start = separator + 1;
        const size_t quote = callerSideName.find('"', start);
        part = callerSideName.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    } else {
        part = callerSideName;
    }
    return true;
}

std::string LookupKey(std::string_view callerSideName, int32_t mode) {
    std::string_view part;
    // Both routes must give a plain ASCII name the same key, because keys made either way are
    // compared with each other.
    if (AsciiKeyPart(callerSideName, mode, part)) {
        std::string key(part);
        for (char &c : key) c = AsciiUpper(c);
        return key;
    }
    // As the caller was shown the name, upper-cased, then made UTF-8: on POSIX a stray byte
    // and the UTF-8 of its character are the same text.
    const std::string shown = ShownName(callerSideName);
    std::string key = platform::UpperText(mode == 0 ? FilePart(shown) : shown);
    // ASCII is the same text in every code page and in UTF-8.
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? key : platform::TextToUtf8(key);
}

int ReadEntryInfo(unzFile archive, FileInfo &record) {
    EntryHeader header;
    const int result = ReadEntryHeader(archive, header);
    if (result != UNZ_OK) return result;
    // Stored before a field is copied: this is the last step that can fail, so the fields are
    // filled in completely or not at all.
    char *name = StoreCallerString(record.filename, platform::ToCallerText(CallerSideName(header)));
    if (name == nullptr) return UNZ_INTERNALERROR;
    CopyEntryFields(header.info, record);
    record.filename = name;
    return UNZ_OK;
}

// Returns the code it was given, so that a caller can note the cause and pass the result on in one
// expression.
int NotedReadResult(int code) noexcept {
    switch (code) {
    case UNZ_OK:
    case UNZ_END_OF_LIST_OF_FILE:
    case UNZ_ERRNO:  // the read that failed noted the system's error
        break;
    case UNZ_PARAMERROR:
        NoteFailure(Cause::None);
        break;
    case UNZ_BADZIPFILE:
        NoteFailure(Cause::Damaged);
        break;
    // ReadEntryInfo also returns UNZ_INTERNALERROR when the name cannot be stored, hence its place
    // beside zlib's memory error.
    case UNZ_INTERNALERROR:
    case Z_MEM_ERROR:
        NoteFailure(Cause::OutOfMemory);
        break;
    default:  // UNZ_CRCERROR, Z_DATA_ERROR, Z_STREAM_ERROR: the entry's data is not what it claims
        NoteFailure(Cause::WrongPassword);
        break;
    }
    return code;
}

void ClearFileInfo(FileInfo &record) {
    // Goes first because it is handed the record's present filename, which the reset below wipes.
    char *name = StoreCallerString(record.filename, "");
    record = FileInfo{};
    record.filename = name != nullptr ? name : noName;
}

}  // namespace quilvar
