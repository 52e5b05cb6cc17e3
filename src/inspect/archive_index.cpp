#include "archive_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <new>
#include <optional>
#include <unordered_set>

#include "archive_file.h"
#include "entry_header.h"
#include "failure.h"
#include "held_archives.h"
#include "held_index.h"
#include "names.h"
#include "platform.h"

namespace quilvar {
namespace {

// minizip looks for the end record in the last 65,535 + 22 bytes; the zip64 locator sits
// in the 20 bytes before it.
constexpr size_t kEndSearchLength = 0xFFFF + 22 + 20;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;  // without its extensible data
// A central directory up to this size is read whole, in one read, and kept with its index;
// a larger one is walked through minizip's reads, 64 KB at a time.
constexpr uint64_t kLargestHeldDirectory = 64u << 20;
constexpr uint64_t kCentralRecordSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// The smallest data descriptor (CRC-32 and two 32-bit sizes, no signature): counting no
// more keeps an entry's extent within its own bytes in every well-formed archive.
constexpr uint64_t kSmallestDescriptor = 12;
constexpr uint32_t kDescriptorFlag = 8;

// FNV-1a over a lookup key's bytes, fed one at a time so that an ASCII name is hashed as
// its key without the key being made.
struct KeyHasher {
    uint64_t value = 14695981039346656037u;
    void Add(char c) { value = (value ^ static_cast<uint8_t>(c)) * 1099511628211u; }
    uint64_t Done() const { return value ^ (value >> 32); }
};

uint64_t KeyHash(std::string_view key) {
    KeyHasher h;
    for (const char c : key) h.Add(c);
    return h.Done();
}

uint64_t AsciiKeyHash(std::string_view part) {
    KeyHasher h;
    for (const char c : part) h.Add(AsciiUpper(c));
    return h.Done();
}

bool SameAsciiKey(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

// A name's lookup key as Find and the table compare it: an ASCII name's part, unconverted,
// else the key made.
struct KeyOf {
    bool ascii = false;
    std::string_view part;
    std::string key;
    KeyOf(std::string_view name, int32_t mode) {
        ascii = AsciiKeyPart(name, mode, part);
        if (!ascii) key = LookupKey(name, mode);
    }
    uint64_t Hash() const { return ascii ? AsciiKeyHash(part) : KeyHash(key); }
    // The key itself, made where only the part was kept.
    std::string Made() const {
        std::string made(part);
        for (char &c : made) c = AsciiUpper(c);
        return made;
    }
};

bool SameKey(const KeyOf &a, const KeyOf &b) {
    if (a.ascii && b.ascii) return SameAsciiKey(a.part, b.part);
    // A name outside ASCII can still have an ASCII key (a character the code page lacks
    // shows as "?").
    return (a.ascii ? a.Made() : a.key) == (b.ascii ? b.Made() : b.key);
}

uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

uint64_t LittleEndian(const std::string &bytes, size_t at, size_t length) {
    uint64_t value = 0;
    for (size_t i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

uint64_t Saturated(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The end of the archive as tail (the file's last bytes) holds it: where its end part
// starts (the zip64 end record when there is one, else the end record; npos when there is
// none), and the central directory's size and offset as that record gives them.
struct EndPart {
    size_t start = std::string::npos;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
    uint64_t count = 0;
};

EndPart FindEndPart(const std::string &tail) {
    EndPart part;
    if (tail.size() < kEndRecordSize) return part;
    size_t end = std::string::npos;
    for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x05\x06", 4) == 0) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) return part;
    part.start = end;
    part.directorySize = LittleEndian(tail, end + 12, 4);
    part.directoryOffset = LittleEndian(tail, end + 16, 4);
    part.count = LittleEndian(tail, end + 8, 2);
    // A zip64 locator just before it: the zip64 end record ends where the locator starts,
    // and its own size field says where it begins.
    if (end < kZip64LocatorSize || tail.compare(end - kZip64LocatorSize, 4, "PK\x06\x07", 4) != 0) return part;
    const size_t locator = end - kZip64LocatorSize;
    for (size_t at = locator >= kZip64EndSize ? locator - kZip64EndSize + 1 : 0; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x06\x06", 4) != 0) continue;
        if (12 + LittleEndian(tail, at + 4, 8) != locator - at) continue;
        part.start = at;
        part.directorySize = LittleEndian(tail, at + 40, 8);
        part.directoryOffset = LittleEndian(tail, at + 48, 8);
        part.count = LittleEndian(tail, at + 24, 8);
        break;
    }
    return part;
}

// minizip's reads of the file, over the bytes in memory from `start` to the file's end: the
// same positions, the same short reads at the end, the same refused seeks, so that a walk
// here ends exactly where and how minizip's walk ends.
struct Cursor {
    const std::string &bytes;
    uint64_t start;
    uint64_t position = 0;
    bool outside = false;  // a read before the bytes held: the walk cannot be made here

    bool Seek(uint64_t to) {  // from the start, as SeekTarget allows it
        if (to > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        position = to;
        return true;
    }
    bool Skip(uint64_t by) { return Seek(position + by) && position >= by; }
    // Bytes available at the position, up to wanted; the position moves past them.
    size_t Read(size_t wanted, const char *&at) {
        if (position < start) {
            outside = true;
            return 0;
        }
        const uint64_t offset = position - start;
        const size_t have = offset >= bytes.size()
                                ? 0
                                : static_cast<size_t>(std::min<uint64_t>(wanted, bytes.size() - offset));
        at = bytes.data() + (have != 0 ? offset : 0);
        position += have;
        return have;
    }
    // minizip's number readers: a number cut short by the file's end reads as 0, and as no
    // failure (UNZ_EOF is UNZ_OK) unless the file reports an error.
    bool Get(size_t length, uint64_t &value) {
        const char *at = nullptr;
        value = 0;
        if (Read(length, at) != length) return !outside;
        for (size_t i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(at[i]);
        return true;
    }
};

uint32_t Field(const char *at, size_t length);

// One central-directory record at position, as unz64local_GetCurrentFileInfoInternal reads
// it without buffers (the walk's step): its result, and the record when UNZ_OK.
int ReadRecord(Cursor &c, uint64_t position, unz_file_info64 &info, uint64_t &headerOffset) {
    int err = c.Seek(position) ? UNZ_OK : UNZ_ERRNO;
    uint64_t v = 0;
    // Where the whole fixed part is in memory, every read of it reads all it asks for: its
    // fields are taken straight from the bytes (the walk's hot path).
    const uint64_t held = c.position - c.start;
    const char *whole = err == UNZ_OK && c.position >= c.start && held <= c.bytes.size() &&
                                c.bytes.size() - held >= kCentralRecordSize
                            ? c.bytes.data() + held
                            : nullptr;
    size_t next = 4;
    const auto load = [&](size_t length) {
        uint64_t value = 0;
        for (size_t i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(whole[next + i]);
        next += length;
        return value;
    };
    if (whole != nullptr) {
        c.position += kCentralRecordSize;
        if (Field(whole, 4) != 0x02014b50) err = UNZ_BADZIPFILE;
    } else if (err == UNZ_OK) {
        if (!c.Get(4, v))
            err = UNZ_ERRNO;
        else if (v != 0x02014b50)
            err = UNZ_BADZIPFILE;
    }
    unz_file_info64 f{};
    auto field = [&](size_t length, auto &to) {
        if (whole != nullptr)
            v = load(length);
        else if (!c.Get(length, v))
            err = UNZ_ERRNO;
        to = static_cast<std::remove_reference_t<decltype(to)>>(v);
    };
    field(2, f.version);
    field(2, f.version_needed);
    field(2, f.flag);
    field(2, f.compression_method);
    field(4, f.dosDate);
    const uint64_t date = f.dosDate >> 16;
    f.tmu_date.tm_mday = static_cast<int>(date & 0x1f);
    f.tmu_date.tm_mon = static_cast<int>(((date & 0x1E0) / 0x20) - 1);
    f.tmu_date.tm_year = static_cast<int>(((date & 0x0FE00) / 0x0200) + 1980);
    f.tmu_date.tm_hour = static_cast<int>((f.dosDate & 0xF800) / 0x800);
    f.tmu_date.tm_min = static_cast<int>((f.dosDate & 0x7E0) / 0x20);
    f.tmu_date.tm_sec = static_cast<int>(2 * (f.dosDate & 0x1f));
    field(4, f.crc);
    field(4, f.compressed_size);
    field(4, f.uncompressed_size);
    field(2, f.size_filename);
    field(2, f.size_file_extra);
    field(2, f.size_file_comment);
    field(2, f.disk_num_start);
    field(2, f.internal_fa);
    field(4, f.external_fa);
    uint64_t offset = 0;
    field(4, offset);
    if (c.outside) return UNZ_INTERNALERROR;
    if (err == UNZ_OK && f.size_file_extra != 0) {
        // The name is passed over; the zip64 field's values are read one after another,
        // as many as the record's saturated fields ask for, from the field's own bytes
        // (minizip is patched so: a field too short for them, or running past the extra
        // bytes, is damage), the rest of the field passed over.
        if (!c.Skip(f.size_filename)) err = UNZ_ERRNO;
        uint64_t done = 0;
        while (done < f.size_file_extra) {
            uint64_t id = 0, size = 0;
            if (!c.Get(2, id)) err = UNZ_ERRNO;
            if (!c.Get(2, size)) err = UNZ_ERRNO;
            if (id == 0x0001) {
                uint64_t left = size;
                bool holds = done + 4 + size <= f.size_file_extra;
                // Through the cursor: the fixed part's bytes end before the name.
                const auto value = [&](size_t length, auto &to) {
                    if (!holds || left < length) return void(holds = false);
                    left -= length;
                    if (!c.Get(length, v)) err = UNZ_ERRNO;
                    to = static_cast<std::remove_reference_t<decltype(to)>>(v);
                };
                if (f.uncompressed_size == 0xFFFFFFFF) value(8, f.uncompressed_size);
                if (f.compressed_size == 0xFFFFFFFF) value(8, f.compressed_size);
                if (offset == 0xFFFFFFFF) value(8, offset);
                if (!holds) {
                    err = UNZ_BADZIPFILE;
                    break;
                }
                if (f.disk_num_start == 0xffff && left >= 4) value(4, f.disk_num_start);
                if (left > 0 && !c.Skip(left)) err = UNZ_ERRNO;
            } else if (!c.Skip(size)) {
                err = UNZ_ERRNO;
            }
            done += 4 + size;
        }
    }
    if (c.outside) return UNZ_INTERNALERROR;
    if (err == UNZ_OK) {
        info = f;
        headerOffset = offset;
    }
    return err;
}

bool SameInfo(const unz_file_info64 &a, const unz_file_info64 &b) {
    return a.version == b.version && a.version_needed == b.version_needed && a.flag == b.flag &&
           a.compression_method == b.compression_method && a.dosDate == b.dosDate && a.crc == b.crc &&
           a.compressed_size == b.compressed_size && a.uncompressed_size == b.uncompressed_size &&
           a.size_filename == b.size_filename && a.size_file_extra == b.size_file_extra &&
           a.size_file_comment == b.size_file_comment && a.disk_num_start == b.disk_num_start &&
           a.internal_fa == b.internal_fa && a.external_fa == b.external_fa && a.tmu_date.tm_sec == b.tmu_date.tm_sec &&
           a.tmu_date.tm_min == b.tmu_date.tm_min && a.tmu_date.tm_hour == b.tmu_date.tm_hour &&
           a.tmu_date.tm_mday == b.tmu_date.tm_mday && a.tmu_date.tm_mon == b.tmu_date.tm_mon &&
           a.tmu_date.tm_year == b.tmu_date.tm_year;
}

void Describe(ArchiveIndex &index, IndexedEntry &entry, const unz_file_info64 &info, std::string_view name,
              std::string_view extra) {
    entry.fields = RecordFieldsOf(info);
    entry.size = info.uncompressed_size;
    entry.compressedSize = info.compressed_size;
    std::optional<std::string> unicodeName;
    if (!extra.empty()) unicodeName = UnicodePathName(extra, name);
    // An ASCII name is the same text in every code page and as UTF-8: its caller-side form
    // is the stored name up to any NUL, with the caller's separator.
    const std::string_view stored = name.substr(0, name.find('\0'));
    if (!unicodeName &&
        std::all_of(stored.begin(), stored.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        const std::string_view kept = index.names.Keep(stored);
        char *at = const_cast<char *>(kept.data());  // the store's own bytes, just written
        std::replace(at, at + kept.size(), '/', '\\');
        entry.callerSideName = kept;
        return;
    }
    EntryHeader header;
    header.info = info;
    header.storedName.assign(name);
    header.unicodePathName = unicodeName.value_or(std::string());
    entry.callerSideName = index.names.Keep(CallerSideName(header));
}

// The walk in memory, record by record as minizip's unzGoToFirstFile and unzGoToNextFile
// take them. False when it cannot be made here (a record outside the bytes held, or a first
// record other than minizip's): the caller walks with minizip.
bool WalkInMemory(ArchiveIndex &index, const ArchiveBytes &bytes, const EndPart &end, uint64_t before,
                  unzFile archive) {
    Cursor c{*bytes.tail, bytes.tailStart};
    const uint64_t directoryEnd = end.directoryOffset + end.directorySize;
    if (end.directorySize == 0) {
        index.walkEnd = UNZ_BADZIPFILE;  // a directory of no bytes holds no record
        return true;
    }
    uint64_t position = end.directoryOffset;
    for (int32_t number = 0;; ++number) {
        unz_file_info64 info{};
        uint64_t offset = 0;
        const int step = ReadRecord(c, position + before, info, offset);
        if (c.outside) return false;
        if (step != UNZ_OK) {
            index.walkEnd = step;
            return true;
        }
        if (number == 0) {
            unz_file_info64 theirs{};
            if (unzGetCurrentFileInfo64(archive, &theirs, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
                !SameInfo(info, theirs))
                return false;
        }
        IndexedEntry &entry = index.entries.emplace_back();
        entry.position.pos_in_zip_directory = position;
        entry.position.num_of_file = static_cast<ZPOS64_T>(number);
        entry.headerAt = offset + before;
        // The name and the extra field whole, as ReadEntryHeader reads them.
        const uint64_t named = position + before + 46;
        const uint64_t fileEnd = bytes.Size();
        if (named > fileEnd || info.size_filename + info.size_file_extra > fileEnd - named || named < c.start) {
            entry.headerResult = UNZ_ERRNO;
            entry.fields = RecordFieldsOf(info);  // the walk's fields, for the overlap check only
            entry.size = info.uncompressed_size;
            entry.compressedSize = info.compressed_size;
        } else {
            const std::string_view all(*bytes.tail);
            const auto at = static_cast<size_t>(named - c.start);
            Describe(index, entry, info, all.substr(at, info.size_filename),
                     all.substr(at + info.size_filename, info.size_file_extra));
        }
        const uint64_t next = position + kCentralRecordSize + info.size_filename + info.size_file_extra +
                              info.size_file_comment;
        if (next >= directoryEnd) {
            index.walkEnd = UNZ_END_OF_LIST_OF_FILE;
            return true;
        }
        position = next;
    }
}

// minizip's own walk, where the one in memory cannot be made.
void WalkWithMinizip(ArchiveIndex &index, unzFile archive) {
    EntryHeader header;
    int step = unzGoToFirstFile(archive);
    for (; step == UNZ_OK; step = unzGoToNextFile(archive)) {
        IndexedEntry &entry = index.entries.emplace_back();
        unzGetFilePos64(archive, &entry.position);
        entry.headerResult = ReadEntryHeader(archive, header);
        if (entry.headerResult != UNZ_OK) continue;
        entry.fields = RecordFieldsOf(header.info);
        entry.size = header.info.uncompressed_size;
        entry.compressedSize = header.info.compressed_size;
        entry.callerSideName = index.names.Keep(CallerSideName(header));
    }
    index.walkEnd = step;
}

struct Kept {
    std::string path;
    std::shared_ptr<const ArchiveIndex> index;
    // While the file's times lie within a time step of the index's making, another write
    // could have left them as they are: each call compares the end records and the
    // directory (the tail the index read) before it trusts the stamp.
    bool settled = false;
};

// The stamp's times are safely older than `moment`: a later write gives other times.
bool TimesSettled(const platform::FileStamp &stamp, int64_t moment) {
    return std::max(stamp.lastWrite, stamp.change) < moment - stamp.timeStep;
}

bool SameVersion(const platform::FileStamp &a, const platform::FileStamp &b) {
    return a.volume == b.volume && a.fileIndex == b.fileIndex && a.size == b.size && a.lastWrite == b.lastWrite &&
           a.change == b.change;
}

// Most recently used first.
struct Cache {
    std::mutex mutex;
    std::list<Kept> kept;
};

// Made at the first use, freed at unload; the pointer itself is guarded by cacheMutex.
std::mutex cacheMutex;
Cache *cache = nullptr;

Cache &TheCache() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cache == nullptr) cache = new Cache;
    return *cache;
}

// The archive file layer drops an archive's index through these whenever the library
// writes the archive, and every index at unload.
const bool handedOver = (HandOverArchiveKeeper({ForgetArchive, ReleaseArchiveIndexes}), true);

// A fork takes the cache's locks first, so that the child gets them free; the child's
// cache is dropped (what it kept is the parent's), and it builds its own.
void LockCacheForFork() noexcept {
    cacheMutex.lock();
    if (cache != nullptr) cache->mutex.lock();
}
void UnlockCacheAfterFork() noexcept {
    if (cache != nullptr) cache->mutex.unlock();
    cacheMutex.unlock();
}
void DropCacheInChild() noexcept {
    UnlockCacheAfterFork();
    ReleaseArchiveIndexes();
}
const bool forkWatched = (platform::WatchForks({LockCacheForFork, UnlockCacheAfterFork, DropCacheInChild}), true);

}  // namespace

int ArchiveIndex::GoTo(unzFile archive, int32_t index) const {
    // Past the last entry a walk ends with the code that ended it; the callers stop there.
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return walkEnd;
    return unzGoToFilePos64(archive, &entries[static_cast<size_t>(index)].position);
}

const ArchiveIndex::Keys &ArchiveIndex::KeysFor(int32_t mode) const {
    std::once_flag &made = mode == 0 ? fileKeysMade_ : wholeKeysMade_;
    Keys &keys = mode == 0 ? fileKeys_ : wholeKeys_;
    std::call_once(made, [&] {
        size_t slots = 2;
        while (slots < 2 * entries.size()) slots *= 2;
        Keys built(slots);
        const size_t mask = slots - 1;
        // In index order, so that a key already in the table keeps its lowest index.
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].headerResult != UNZ_OK) continue;  // skipped by a lookup, still counted
            const KeyOf key(entries[i].callerSideName, mode);
            const uint64_t hash = key.Hash();
            for (size_t at = hash & mask;; at = (at + 1) & mask) {
                KeySlot &slot = built[at];
                if (slot.index < 0) {
                    slot = KeySlot{TagOf(hash), static_cast<int32_t>(i)};
                    break;
                }
                if (slot.tag == TagOf(hash) &&
                    SameKey(KeyOf(entries[static_cast<size_t>(slot.index)].callerSideName, mode), key))
                    break;
            }
        }
        keys = std::move(built);
    });
    return keys;
}

int32_t ArchiveIndex::Find(std::string_view name, int32_t mode) const {
    const KeyOf key(name, mode);
    // The first lookup of a mode compares every entry's name, in order, which costs a
    // fraction of making the table; the table is made for the second.
    if (!(mode == 0 ? fileLooked_ : wholeLooked_).exchange(true)) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].headerResult == UNZ_OK && SameKey(KeyOf(entries[i].callerSideName, mode), key))
                return static_cast<int32_t>(i);
        return -1;
    }
    const Keys &keys = KeysFor(mode);
    const uint64_t hash = key.Hash();
    const size_t mask = keys.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const KeySlot &slot = keys[at];
        if (slot.index < 0) return -1;
        if (slot.tag == TagOf(hash) &&
            SameKey(KeyOf(entries[static_cast<size_t>(slot.index)].callerSideName, mode), key))
            return slot.index;
    }
}

namespace {

// minizip's reading of an MS-DOS date and time (unz64local_DosDateToTmuDate).
tm_unz DateOf(uint32_t dosDate) {
    tm_unz date{};
    const uint32_t day = dosDate >> 16;
    date.tm_mday = static_cast<int>(day & 0x1f);
    date.tm_mon = static_cast<int>(((day & 0x1E0) / 0x20) - 1);
    date.tm_year = static_cast<int>(((day & 0x0FE00) / 0x0200) + 1980);
    date.tm_hour = static_cast<int>((dosDate & 0xF800) / 0x800);
    date.tm_min = static_cast<int>((dosDate & 0x7E0) / 0x20);
    date.tm_sec = static_cast<int>(2 * (dosDate & 0x1f));
    return date;
}

}  // namespace

RecordFields RecordFieldsOf(const unz_file_info64 &info) {
    RecordFields f;
    f.dosDate = static_cast<uint32_t>(info.dosDate);
    f.crc = static_cast<uint32_t>(info.crc);
    f.external_fa = static_cast<uint32_t>(info.external_fa);
    f.disk_num_start = static_cast<uint32_t>(info.disk_num_start);
    f.version = static_cast<uint16_t>(info.version);
    f.version_needed = static_cast<uint16_t>(info.version_needed);
    f.flag = static_cast<uint16_t>(info.flag);
    f.compression_method = static_cast<uint16_t>(info.compression_method);
    f.size_filename = static_cast<uint16_t>(info.size_filename);
    f.size_file_extra = static_cast<uint16_t>(info.size_file_extra);
    f.size_file_comment = static_cast<uint16_t>(info.size_file_comment);
    f.internal_fa = static_cast<uint16_t>(info.internal_fa);
    return f;
}

void CopyEntryFields(const IndexedEntry &entry, FileInfo &record) {
    const RecordFields &f = entry.fields;
    unz_file_info64 info{};
    info.version = f.version;
    info.version_needed = f.version_needed;
    info.flag = f.flag;
    info.compression_method = f.compression_method;
    info.dosDate = f.dosDate;
    info.crc = f.crc;
    info.compressed_size = entry.compressedSize;
    info.uncompressed_size = entry.size;
    info.size_filename = f.size_filename;
    info.size_file_extra = f.size_file_extra;
    info.size_file_comment = f.size_file_comment;
    info.disk_num_start = f.disk_num_start;
    info.internal_fa = f.internal_fa;
    info.external_fa = f.external_fa;
    info.tmu_date = DateOf(f.dosDate);
    CopyEntryFields(info, record);
}

EntryFacts FactsOf(const IndexedEntry &entry) {
    EntryFacts facts;
    facts.callerSideName = entry.callerSideName;
    facts.size = entry.size;
    facts.method = entry.fields.compression_method;
    facts.flag = entry.fields.flag;
    facts.attributes = entry.fields.external_fa;
    facts.versionMadeBy = entry.fields.version;
    facts.date = DateOf(entry.fields.dosDate);
    return facts;
}

bool Overlaps::RefusesCurrent(unzFile archive) const {
    unz64_file_pos current;
    if (unzGetFilePos64(archive, &current) != UNZ_OK) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known_) {
        refused_ = OverlappingEntries(archive);
        known_ = true;
        if (unzGoToFilePos64(archive, &current) != UNZ_OK) return true;
    }
    return current.num_of_file < refused_.size() && refused_[current.num_of_file] != 0;
}

size_t ArchiveIndex::MemoryUse() const {
    const size_t bytes = sizeof *this + entries.capacity() * sizeof(IndexedEntry) + names.MemoryUse();
    return bytes + (fileKeys_.capacity() + wholeKeys_.capacity()) * sizeof(Keys::value_type) + overlaps_.MemoryUse();
}

std::string_view NameStore::Keep(std::string_view name) {
    if (name.size() > left_) {
        // Uninitialised blocks that double from 1 KiB up to 256 KiB: a small archive's
        // names take little more than their bytes, a large one's few allocations.
        const size_t size = std::max(name.size(), std::clamp<size_t>(held_, 1024, 256u << 10));
        std::unique_ptr<char[]> block(new char[size]);  // owned before the list may grow
        blocks_.push_back(std::move(block));
        next_ = blocks_.back().get();
        left_ = size;
        held_ += size;
    }
    char *at = next_;
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    next_ += name.size();
    left_ -= name.size();
    return {at, name.size()};
}

ArchiveIndex::ArchiveIndex() = default;
ArchiveIndex::~ArchiveIndex() = default;

std::shared_ptr<ArchiveIndex> BuildIndex(std::string_view path, std::shared_ptr<const ArchiveBytes> bytes) {
    ArchiveView view;
    ArchiveReader reader = ArchiveReader::Adopting(OpenArchiveOn(path, *bytes, &view));
    if (!reader.IsOpen()) {
        NoteFailure(Cause::Damaged);  // the file was read: it holds no archive minizip can open
        return nullptr;
    }
    const unzFile archive = reader.Handle();
    auto index = std::make_shared<ArchiveIndex>();
    unz_global_info64 global{};
    unzGetGlobalInfo64(archive, &global);
    const EndPart end = FindEndPart(*bytes->tail);
    // Room for the declared count, within what the directory's bytes can hold where they are
    // in memory: a damaged count must not take memory, and growing and trimming a vector of
    // 100,000 entries costs more than walking their records.
    const uint64_t held = bytes->tail->size() / kCentralRecordSize + 1;
    index->entries.reserve(
        static_cast<size_t>(std::min<ZPOS64_T>(global.number_entry, std::max<uint64_t>(0xFFFF, held))));
    const uint64_t endAt = bytes->tailStart + end.start;
    // The walk in memory needs the directory where minizip found it: its first record read
    // at the directory's offset and what stands before the archive (the end part's start
    // less the directory's end).
    bool walked = false;
    if (end.start != std::string::npos && end.count == global.number_entry && end.directorySize <= endAt &&
        end.directoryOffset <= endAt - end.directorySize) {
        const uint64_t before = endAt - end.directorySize - end.directoryOffset;
        if (end.directorySize == 0 ||
            (view.directoryAt == end.directoryOffset + before && unzGetOffset64(archive) == end.directoryOffset)) {
            walked = WalkInMemory(*index, *bytes, end, before, archive);
            if (!walked) index->entries.clear();
        }
    }
    index->located = walked;
    if (!walked) WalkWithMinizip(*index, archive);
    if (index->entries.capacity() - index->entries.size() > index->entries.size() / 8) index->entries.shrink_to_fit();
    index->count = static_cast<int32_t>(
        std::min<uint64_t>(SettledCount(index->entries.size(), index->walkEnd, global.number_entry),
                           static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    index->bytes = std::move(bytes);
    return index;
}

namespace {

// Reads the archive's end records and (where it fits) its whole central directory: the last
// kEndSearchLength bytes, and the rest of the directory before them in a second read. The
// tail covers the directory when directoryHeld says so.
bool ReadEndAndDirectory(std::string_view path, ArchiveBytes &bytes, bool &directoryHeld) {
    if (!ReadArchiveTail(path, kEndSearchLength, bytes)) return false;
    directoryHeld = false;
    const EndPart end = FindEndPart(*bytes.tail);
    if (end.start == std::string::npos) return true;
    const uint64_t endAt = bytes.tailStart + end.start;
    if (end.directorySize > endAt || end.directorySize > kLargestHeldDirectory) return true;
    directoryHeld = true;
    return ExtendArchiveTail(path, bytes, endAt - end.directorySize);
}

// The tail the index read is what the file holds now.
bool TailUnchanged(std::string_view path, const ArchiveBytes &kept) {
    ArchiveBytes file = kept;
    file.tail = nullptr;  // read from the file, not from memory
    std::string now;
    return ReadArchiveRange(path, file, kept.tailStart, kept.tail->size(), now) && now == *kept.tail;
}

}  // namespace

std::shared_ptr<const ArchiveIndex> IndexOf(std::string_view path) {
    if (held::IsName(path)) return HeldIndexOf(path);  // kept with its bytes, not here
    Cache &kept = TheCache();
    std::shared_ptr<const ArchiveIndex> known;
    bool settled = false, first = false;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (const Kept &k : kept.kept) {
            if (k.path != path) continue;
            known = k.index;
            settled = k.settled;
            first = &k == &kept.kept.front();
            break;  // a path is kept once
        }
    }
    platform::FileStamp stamp;
    if (known != nullptr && StampOfArchive(path, stamp) && SameVersion(stamp, known->bytes->stamp)) {
        // The most recently used already, and settled: nothing to note.
        if (settled && first) return known;
        // While racy, the end records and the directory are read again, in one read.
        const int64_t checkedAt = settled ? 0 : platform::StampNow();
        if (settled || TailUnchanged(path, *known->bytes)) {
            std::lock_guard<std::mutex> lock(kept.mutex);
            for (auto k = kept.kept.begin(); k != kept.kept.end(); ++k) {
                if (k->index != known) continue;
                // Checked once the times are safely past: from then on a write shows in them.
                if (!k->settled) k->settled = TimesSettled(known->bytes->stamp, checkedAt);
                kept.kept.splice(kept.kept.begin(), kept.kept, k);
                break;
            }
            return known;
        }
    }

    // A new walk, kept under the stamp read through the file before its bytes: a file that
    // changes during the walk has a newer stamp by the next call, which walks again.
    const int64_t madeAt = platform::StampNow();
    auto bytes = std::make_shared<ArchiveBytes>();
    bool directoryHeld = false;
    if (!ReadEndAndDirectory(path, *bytes, directoryHeld)) return nullptr;
    std::shared_ptr<ArchiveIndex> index = BuildIndex(path, bytes);
    if (index == nullptr) return nullptr;
    const bool racy = !TimesSettled(bytes->stamp, madeAt);
    // Only what the next calls can check is kept: a racy archive whose directory was not read
    // whole is walked again each time.
    if (!directoryHeld) return index;
    // Windows keeps no handle between calls: a warm call opens the archive again when it
    // reads bytes.
    if (!platform::KeepsFilesOpen()) bytes->file.reset();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.kept.remove_if([&](const Kept &k) { return k.path == path; });
    kept.kept.push_front(Kept{std::string(path), index, !racy});
    while (kept.kept.size() > kIndexedArchives) kept.kept.pop_back();
    return index;
}

ArchiveContent ContentOf(std::string_view path, bool exists) {
    ArchiveBytes bytes;
    if (held::IsName(path)) {
        const held::Snapshot snapshot = held::Find(path);
        if (snapshot.bytes == nullptr) return ArchiveContent::Nothing;
        bytes.stamp.size = static_cast<int64_t>(snapshot.bytes->size());
        bytes.tail = snapshot.bytes;
    } else {
        if (!exists) return ArchiveContent::Nothing;
        // A file there that cannot be read is never taken for none.
        if (!ReadArchiveTail(path, kEndSearchLength, bytes)) return ArchiveContent::Damaged;
    }
    const std::string &tail = *bytes.tail;
    const uint64_t size = bytes.Size();
    if (size == 0) return ArchiveContent::Nothing;
    const EndPart end = FindEndPart(tail);
    if (end.start != std::string::npos && end.start + kEndRecordSize <= tail.size()) {
        const uint64_t endAt = size - tail.size() + end.start;
        const auto field = [&](size_t at, size_t length) { return LittleEndian(tail, end.start + at, length); };
        // The classic end record itself (no zip64 part before it), with its comment to the end.
        const bool complete = field(0, 4) == 0x06054b50 && end.start + kEndRecordSize + field(20, 2) == tail.size();
        const bool empty = field(4, 2) == 0 && field(6, 2) == 0 && field(8, 2) == 0 && field(10, 2) == 0 &&
                           field(12, 4) == 0 && field(16, 4) == endAt;
        if (complete && empty) return ArchiveContent::Empty;
    }
    // Opened as the readers open it, over the bytes just read: what they take for damaged,
    // no writer changes.
    const ArchiveReader reader = ArchiveReader::Adopting(OpenArchiveOn(path, bytes));
    return reader.IsOpen() ? ArchiveContent::Other : ArchiveContent::Damaged;
}

void ForgetArchive(std::string_view path) noexcept {
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cache == nullptr) return;
    std::lock_guard<std::mutex> keptLock(cache->mutex);
    // Erased under the lock; an index a call still holds lives on until that call is done.
    for (auto k = cache->kept.begin(); k != cache->kept.end();) {
        if (k->path == path) {
            k = cache->kept.erase(k);
        } else {
            ++k;
        }
    }
}

void ReleaseArchiveIndexes() noexcept {
    std::lock_guard<std::mutex> lock(cacheMutex);
    delete cache;
    cache = nullptr;
}

size_t IndexedArchiveCount() {
    Cache &kept = TheCache();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.kept.size();
}

namespace {

// n zeros in memory the system maps only where it is written (calloc of a large block): the
// overlap check of one entry in 100,000 writes a few of its per-entry answers, not all.
template <class T>
class ZeroArray {
public:
    void Make(size_t n) {
        data_.reset(static_cast<T *>(std::calloc(std::max<size_t>(n, 1), sizeof(T))));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    T &operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Free {
        void operator()(T *p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
};

}  // namespace

struct ArchiveIndex::Extents {
    // The entries whose local header lies in the file, by its start: entry k itself where
    // the directory is in that order and every header lies in the file (sorted is empty).
    std::vector<int32_t> sorted;
    size_t count = 0;
    std::vector<uint64_t> reachMax;  // along that order: the furthest an end could reach so far
    ZeroArray<uint8_t> state;        // per entry: 0 not read, 1 no extent (its raw open fails), 2 known
    ZeroArray<uint64_t> end;         // per entry in state 2: where its extent ends
    ZeroArray<int32_t> lowest;       // per entry: 1 + the lowest index of its group once worked out, else 0
    int32_t At(size_t k) const { return sorted.empty() ? static_cast<int32_t>(k) : sorted[k]; }
};

namespace {

// The local header's fixed part, which alone tells an entry's extent.
constexpr uint64_t kOverlapWindow = 0xFFFF + 24;  // a local extra field and a zip64 data descriptor

uint64_t DescriptorOf(const IndexedEntry &e) {
    return (e.fields.flag & kDescriptorFlag) != 0 ? kSmallestDescriptor : 0;
}

// The furthest the entry's extent can end: its local extra field, the one length the
// directory does not give, is at most 65,535 bytes.
uint64_t ReachOf(const IndexedEntry &e) {
    return Saturated(e.headerAt,
                     kLocalHeaderSize + e.fields.size_filename + 0xFFFF + Saturated(e.compressedSize, DescriptorOf(e)));
}

uint32_t Field(const char *at, size_t length) {
    uint32_t value = 0;
    for (size_t i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(at[i]);
    return value;
}

// What minizip's raw open makes of the local header (unzOpenCurrentFile2): the end of the
// entry's extent, or false when the open fails and the entry has no extent.
bool ExtentEnd(const IndexedEntry &e, const char *h, uint64_t &end) {
    const uint32_t flags = Field(h + 6, 2);
    const bool described = (flags & kDescriptorFlag) != 0;
    const uint32_t method = e.fields.compression_method;
    const uint32_t compressed = Field(h + 18, 4), uncompressed = Field(h + 22, 4);
    if (Field(h, 4) != 0x04034b50 || Field(h + 8, 2) != method ||
        (method != 0 && method != 12 && method != Z_DEFLATED) || (Field(h + 14, 4) != e.fields.crc && !described) ||
        (compressed != 0xFFFFFFFF && compressed != e.compressedSize && !described) ||
        (uncompressed != 0xFFFFFFFF && uncompressed != e.size && !described) ||
        Field(h + 26, 2) != e.fields.size_filename)
        return false;
    const uint64_t data = e.headerAt + kLocalHeaderSize + e.fields.size_filename + Field(h + 28, 2);
    end = Saturated(data, Saturated(e.compressedSize, DescriptorOf(e)));
    return true;
}

}  // namespace

OverlapVerdict ArchiveIndex::Refuses(std::string_view path, ArchiveBytes &file, int32_t index) const {
    OverlapVerdict verdict;
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return verdict;
    std::lock_guard<std::mutex> lock(extentsMutex_);
    const uint64_t size = bytes->Size();
    if (extents_ == nullptr) {
        auto made = std::make_unique<Extents>();
        made->state.Make(entries.size());
        made->end.Make(entries.size());
        made->lowest.Make(entries.size());
        const auto earlier = [&](int32_t a, int32_t b) {
            return entries[static_cast<size_t>(a)].headerAt < entries[static_cast<size_t>(b)].headerAt;
        };
        // minizip cannot seek there, or reads its signature as 0: the raw open fails.
        const auto inFile = [&](uint64_t at) {
            return at <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && size >= 4 && at <= size - 4;
        };
        bool identity = true;
        for (size_t i = 0; i < entries.size() && identity; ++i)
            identity = inFile(entries[i].headerAt) && (i == 0 || entries[i - 1].headerAt <= entries[i].headerAt);
        // Most writers store the entries in the order of their directory: nothing to sort.
        if (!identity) {
            for (size_t i = 0; i < entries.size(); ++i) {
                if (inFile(entries[i].headerAt))
                    made->sorted.push_back(static_cast<int32_t>(i));
                else
                    made->state[i] = 1;
            }
            std::stable_sort(made->sorted.begin(), made->sorted.end(), earlier);
        }
        made->count = identity ? entries.size() : made->sorted.size();
        made->reachMax.reserve(made->count);
        uint64_t reach = 0;
        for (size_t k = 0; k < made->count; ++k)
            made->reachMax.push_back(reach = std::max(reach, ReachOf(entries[static_cast<size_t>(made->At(k))])));
        extents_ = std::move(made);
    }
    Extents &x = *extents_;
    const auto at = [&](int32_t i) { return entries[static_cast<size_t>(i)].headerAt; };
    const auto u = [](int32_t i) { return static_cast<size_t>(i); };
    // The first place in the order whose header starts at or after v.
    const auto firstAtOrAfter = [&](uint64_t v) {
        size_t low = 0, high = x.count;
        while (low < high) {
            const size_t mid = low + (high - low) / 2;
            if (at(x.At(mid)) < v)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    };

    // Reads the local headers of the entries not read yet: those within the window before
    // `near` (and near's own) in one read, any other alone.
    bool failed = false;
    bool first = true;
    const auto load = [&](std::vector<int32_t> &wanted, uint64_t near) {
        std::sort(wanted.begin(), wanted.end(), [&](int32_t a, int32_t b) { return at(a) < at(b); });
        const uint64_t windowStart = near > kOverlapWindow ? near - kOverlapWindow : 0;
        size_t i = 0;
        while (i < wanted.size() && !failed) {
            uint64_t from = at(wanted[i]), to = std::min(size, from + kLocalHeaderSize);
            size_t j = i + 1;
            if (from >= windowStart && from <= near) {
                while (j < wanted.size() && at(wanted[j]) <= near)
                    to = std::min(size, at(wanted[j++]) + kLocalHeaderSize);
            } else {
                while (j < wanted.size() && at(wanted[j]) <= to &&
                       !(at(wanted[j]) >= windowStart && at(wanted[j]) <= near))
                    to = std::max(to, std::min(size, at(wanted[j++]) + kLocalHeaderSize));
            }
            auto block = std::make_shared<std::string>();
            if (!ReadArchiveRange(path, file, from, to - from, *block)) {
                failed = true;
                break;
            }
            for (; i < j; ++i) {
                const int32_t e = wanted[i];
                uint64_t end = 0;
                // minizip reads a field cut short by the file's end as 0.
                char header[kLocalHeaderSize] = {};
                const uint64_t have = to - at(e);
                for (const auto &[field, length] : {std::pair<size_t, size_t>{0, 4},
                                                    {4, 2},
                                                    {6, 2},
                                                    {8, 2},
                                                    {10, 4},
                                                    {14, 4},
                                                    {18, 4},
                                                    {22, 4},
                                                    {26, 2},
                                                    {28, 2}})
                    if (field + length <= have)
                        std::memcpy(header + field, block->data() + (at(e) - from) + field, length);
                const bool known = ExtentEnd(entries[u(e)], header, end);
                x.state[u(e)] = known ? 2 : 1;
                x.end[u(e)] = end;
            }
            if (first && from <= at(index) && at(index) < to) {
                verdict.blockStart = from;
                verdict.block = std::move(block);
            }
        }
        first = false;
    };

    if (x.lowest[u(index)] == 0) {
        if (x.state[u(index)] == 0) {
            // The entry's own header and those of the entries whose extent could reach it.
            std::vector<int32_t> wanted{index};
            const size_t pos = firstAtOrAfter(at(index));
            for (size_t k = pos; k-- > 0 && x.reachMax[k] > at(index);) {
                const int32_t c = x.At(k);
                if (x.state[u(c)] == 0 && ReachOf(entries[u(c)]) > at(index)) wanted.push_back(c);
            }
            load(wanted, at(index));
        }
        if (failed) {
            verdict.refused = true;
            return verdict;
        }
        if (x.state[u(index)] != 2) {
            x.lowest[u(index)] = index + 1;  // no extent: in no group
        } else {
            // The group: every known extent that intersects one of it, found from each member
            // among the entries that start inside it or could reach its start.
            std::vector<int32_t> group{index}, queue{index};
            std::unordered_set<int32_t> in{index};
            while (!queue.empty() && !failed) {
                const int32_t m = queue.back();
                queue.pop_back();
                const uint64_t start = at(m), end = x.end[u(m)];
                std::vector<int32_t> near;
                const size_t pos = firstAtOrAfter(start);
                for (size_t k = pos; k < x.count && at(x.At(k)) < end; ++k) near.push_back(x.At(k));
                for (size_t k = pos; k-- > 0 && x.reachMax[k] > start;) {
                    const int32_t c = x.At(k);
                    if (ReachOf(entries[u(c)]) > start) near.push_back(c);
                }
                std::vector<int32_t> wanted;
                for (const int32_t c : near)
                    if (x.state[u(c)] == 0) wanted.push_back(c);
                if (!wanted.empty()) load(wanted, start);
                for (const int32_t c : near) {
                    if (x.state[u(c)] != 2 || in.count(c) != 0) continue;
                    if (at(c) < end && start < x.end[u(c)]) {
                        in.insert(c);
                        group.push_back(c);
                        queue.push_back(c);
                    }
                }
            }
            if (failed) {
                verdict.refused = true;
                return verdict;
            }
            const int32_t lowest = *std::min_element(group.begin(), group.end());
            for (const int32_t m : group) x.lowest[u(m)] = lowest + 1;
        }
    }
    verdict.refused = x.lowest[u(index)] != index + 1;
    if (x.state[u(index)] == 2) verdict.end = x.end[u(index)];
    return verdict;
}

std::vector<uint8_t> OverlappingEntries(unzFile archive) {
    struct Extent {
        uint64_t start;
        uint64_t end;
        int32_t index;
    };
    std::vector<Extent> extents;
    int32_t index = 0;
    for (int step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive), ++index) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
        // Opened raw, without a password: minizip checks the local header against the
        // central one and tells where the data starts; nothing is decompressed.
        int method = 0, level = 0;
        if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) continue;  // it cannot extract anyway
        const uint64_t data = unzGetCurrentFileZStreamPos64(archive);
        const int extra = unzGetLocalExtrafield(archive, nullptr, 0);
        unzCloseCurrentFile(archive);
        const uint64_t header = kLocalHeaderSize + info.size_filename + static_cast<uint64_t>(std::max(extra, 0));
        if (data < header) continue;
        const uint64_t length = info.compressed_size + ((info.flag & kDescriptorFlag) != 0 ? kSmallestDescriptor : 0);
        const uint64_t end = length > std::numeric_limits<uint64_t>::max() - data ? std::numeric_limits<uint64_t>::max()
                                                                                  : data + length;
        extents.push_back({data - header, end, index});
    }
    std::vector<uint8_t> refused(static_cast<size_t>(index), 0);
    std::sort(extents.begin(), extents.end(), [](const Extent &a, const Extent &b) { return a.start < b.start; });
    // Sorted by start, a group of intersecting extents is a run whose every start lies
    // before the furthest end of the run so far.
    for (size_t first = 0; first < extents.size();) {
        size_t last = first + 1;
        uint64_t end = extents[first].end;
        int32_t lowest = extents[first].index;
        while (last < extents.size() && extents[last].start < end) {
            end = std::max(end, extents[last].end);
            lowest = std::min(lowest, extents[last].index);
            ++last;
        }
        for (size_t i = first; i < last; ++i)
            if (extents[i].index != lowest) refused[static_cast<size_t>(extents[i].index)] = 1;
        first = last;
    }
    return refused;
}

}  // namespace quilvar
