#include "archive_index.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <list>

#include "archive_file.h"
#include "entry_header.h"
#include "held_archives.h"
#include "held_index.h"
#include "platform.h"

namespace quilvar {
namespace {

// minizip looks for the end record in the last 65,535 + 22 bytes; the zip64 locator sits
// in the 20 bytes before it.
constexpr size_t kEndSearchLength = 0xFFFF + 22 + 20;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;  // without its extensible data
constexpr uint64_t kLargestComparedDirectory = 64u << 20;
constexpr size_t kLocalHeaderSize = 30;
// The smallest data descriptor (CRC-32 and two 32-bit sizes, no signature): counting no
// more keeps an entry's extent within its own bytes in every well-formed archive.
constexpr uint64_t kSmallestDescriptor = 12;
constexpr uint32_t kDescriptorFlag = 8;

uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

uint64_t LittleEndian(const std::string &bytes, size_t at, size_t length) {
    uint64_t value = 0;
    for (size_t i = length; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// The end of the archive as tail (the file's last bytes) holds it: where its end part
// starts (the zip64 end record when there is one, else the end record; npos when there is
// none), and the central directory's size as that record gives it.
struct EndPart {
    size_t start = std::string::npos;
    uint64_t directorySize = 0;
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
    // A zip64 locator just before it: the zip64 end record ends where the locator starts,
    // and its own size field says where it begins.
    if (end < kZip64LocatorSize || tail.compare(end - kZip64LocatorSize, 4, "PK\x06\x07", 4) != 0) return part;
    const size_t locator = end - kZip64LocatorSize;
    for (size_t at = locator >= kZip64EndSize ? locator - kZip64EndSize + 1 : 0; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x06\x06", 4) != 0) continue;
        if (12 + LittleEndian(tail, at + 4, 8) != locator - at) continue;
        part.start = at;
        part.directorySize = LittleEndian(tail, at + 40, 8);
        break;
    }
    return part;
}

}  // namespace

std::shared_ptr<ArchiveIndex> WalkIndex(const ArchiveReader &reader) {
    const unzFile archive = reader.Handle();
    auto index = std::make_shared<ArchiveIndex>();
    unz_global_info64 global{};
    unzGetGlobalInfo64(archive, &global);
    // Room for the declared count, within reason: a damaged count must not take memory.
    index->entries.reserve(static_cast<size_t>(std::min<ZPOS64_T>(global.number_entry, 0xFFFF)));
    EntryHeader header;
    int step = unzGoToFirstFile(archive);
    for (; step == UNZ_OK; step = unzGoToNextFile(archive)) {
        IndexedEntry &entry = index->entries.emplace_back();
        unzGetFilePos64(archive, &entry.position);
        entry.headerResult = ReadEntryHeader(archive, header);
        if (entry.headerResult != UNZ_OK) continue;
        CopyEntryFields(header.info, entry.fields);
        entry.size = header.info.uncompressed_size;
        entry.callerSideName = CallerSideName(header);
    }
    index->walkEnd = step;
    index->entries.shrink_to_fit();
    index->count = static_cast<int32_t>(
        std::min<uint64_t>(SettledCount(index->entries.size(), step, global.number_entry),
                           static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    return index;
}

namespace {

std::shared_ptr<ArchiveIndex> Build(std::string_view path, ArchiveReader &reader) {
    reader = ArchiveReader(path);
    if (!reader.IsOpen()) return nullptr;
    return WalkIndex(reader);
}

struct Kept {
    std::string path;
    platform::FileStamp stamp;
    std::string endBytes;  // from the zip64 end record (else the end record) to the file's end
    std::shared_ptr<const ArchiveIndex> index;
    // While the file's times lie within a time step of the index's making, another write
    // could have left them as they are: each call compares the central directory's bytes
    // (a hash of them, read in one go with the end part) before it trusts the stamp.
    bool settled = false;
    uint64_t directorySize = 0;
    uint64_t directoryHash = 0;
};

// The stamp's times are safely older than `moment`: a later write gives other times.
bool TimesSettled(const platform::FileStamp &stamp, int64_t moment) {
    return std::max(stamp.lastWrite, stamp.change) < moment - stamp.timeStep;
}

// The stamp, the end part and the hash of the central directory before it, in one read.
bool ReadDirectory(std::string_view path, uint64_t directorySize, size_t endLength, platform::FileStamp &stamp,
                   std::string &endBytes, uint64_t &hash) {
    // A directory too large to read whole each call is walked again instead.
    if (directorySize > kLargestComparedDirectory) return false;
    std::string tail;
    if (!ReadArchiveStamp(path, static_cast<size_t>(directorySize) + endLength, stamp, tail) || tail.size() < endLength)
        return false;
    endBytes = tail.substr(tail.size() - endLength);
    hash = KeyHash(std::string_view(tail).substr(0, tail.size() - endLength));
    return true;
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
// writes the archive, and every index at unload. Only a pointer is set, so it does not
// matter which is made first, this or the library's load.
const bool handedOver = (SetArchiveKeeper({ForgetArchive, ReleaseArchiveIndexes}), true);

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
        Keys built;
        built.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].headerResult != UNZ_OK) continue;  // skipped by a lookup, still counted
            built.emplace_back(KeyHash(LookupKey(entries[i].callerSideName, mode)), static_cast<int32_t>(i));
        }
        std::sort(built.begin(), built.end());
        keys = std::move(built);
    });
    return keys;
}

int32_t ArchiveIndex::Find(std::string_view name, int32_t mode) const {
    const std::string key = LookupKey(name, mode);
    const Keys &keys = KeysFor(mode);
    const uint64_t hash = KeyHash(key);
    auto at = std::lower_bound(keys.begin(), keys.end(), std::make_pair(hash, std::numeric_limits<int32_t>::min()));
    for (; at != keys.end() && at->first == hash; ++at) {
        if (LookupKey(entries[static_cast<size_t>(at->second)].callerSideName, mode) == key) return at->second;
    }
    return -1;
}

EntryFacts FactsOf(const IndexedEntry &entry) {
    EntryFacts facts;
    facts.callerSideName = entry.callerSideName;
    facts.size = entry.size;
    facts.method = entry.fields.compression_method;
    facts.flag = entry.fields.flag;
    facts.attributes = entry.fields.external_fa;
    facts.versionMadeBy = entry.fields.version;
    // The fields hold minizip's int fields as they were.
    facts.date.tm_sec = static_cast<int>(entry.fields.tm_sec);
    facts.date.tm_min = static_cast<int>(entry.fields.tm_min);
    facts.date.tm_hour = static_cast<int>(entry.fields.tm_hour);
    facts.date.tm_mday = static_cast<int>(entry.fields.tm_mday);
    facts.date.tm_mon = static_cast<int>(entry.fields.tm_mon);
    facts.date.tm_year = static_cast<int>(entry.fields.tm_year);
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
    size_t bytes = sizeof *this + entries.capacity() * sizeof(IndexedEntry);
    for (const IndexedEntry &entry : entries)
        if (entry.callerSideName.capacity() > std::string().capacity()) bytes += entry.callerSideName.capacity() + 1;
    return bytes + (fileKeys_.capacity() + wholeKeys_.capacity()) * sizeof(Keys::value_type) + overlaps_.MemoryUse();
}

std::shared_ptr<const ArchiveIndex> IndexOf(std::string_view path, ArchiveReader *walked) {
    if (held::IsName(path)) return HeldIndexOf(path, walked);  // kept with its bytes, not here
    Cache &kept = TheCache();
    size_t endLength = 0;
    bool settled = false;
    uint64_t directorySize = 0;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (const Kept &k : kept.kept) {
            if (k.path != path) continue;
            endLength = k.endBytes.size();
            settled = k.settled;
            directorySize = k.directorySize;
        }
    }
    platform::FileStamp stamp;
    std::string endBytes;
    uint64_t hash = 0;
    const int64_t checkedAt = settled ? 0 : platform::StampNow();
    if (endLength != 0 && (settled ? ReadArchiveStamp(path, endLength, stamp, endBytes)
                                   : ReadDirectory(path, directorySize, endLength, stamp, endBytes, hash))) {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (auto k = kept.kept.begin(); k != kept.kept.end(); ++k) {
            if (k->path != path) continue;
            if (!(k->stamp == stamp) || k->endBytes != endBytes) break;
            if (!k->settled) {
                if (k->directoryHash != hash) break;
                // Checked once the times are safely past: from then on a write shows in them.
                k->settled = TimesSettled(stamp, checkedAt);
            }
            kept.kept.splice(kept.kept.begin(), kept.kept, k);
            return k->index;
        }
    }

    // A new walk, kept under the stamp read before it: a file that changes during the walk
    // has a newer stamp by the next call, which walks again.
    std::string tail;
    const int64_t madeAt = platform::StampNow();
    const bool identified = ReadArchiveStamp(path, kEndSearchLength, stamp, tail);
    const EndPart end = identified ? FindEndPart(tail) : EndPart{};
    const bool racy = identified && !TimesSettled(stamp, madeAt);
    bool hashed = false;
    if (racy && end.start != std::string::npos) {
        // The directory's bytes as they were before the walk: a rewrite during or after it
        // that leaves the times as they were shows as another hash at the next call.
        if (end.directorySize <= end.start) {
            hash = KeyHash(std::string_view(tail).substr(end.start - static_cast<size_t>(end.directorySize),
                                                         static_cast<size_t>(end.directorySize)));
            hashed = true;
        } else {
            platform::FileStamp again;
            std::string againBytes;
            hashed = ReadDirectory(path, end.directorySize, tail.size() - end.start, again, againBytes, hash) &&
                     again == stamp && againBytes == tail.substr(end.start);
        }
    }
    ArchiveReader reader;
    std::shared_ptr<const ArchiveIndex> index = Build(path, reader);
    if (walked != nullptr) *walked = std::move(reader);
    if (index == nullptr || end.start == std::string::npos || (racy && !hashed)) return index;
    endBytes = tail.substr(end.start);
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.kept.remove_if([&](const Kept &k) { return k.path == path; });
    kept.kept.push_front(Kept{std::string(path), stamp, std::move(endBytes), index, !racy, end.directorySize, hash});
    while (kept.kept.size() > kIndexedArchives) kept.kept.pop_back();
    return index;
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
