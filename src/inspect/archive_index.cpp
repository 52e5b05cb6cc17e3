#include "archive_index.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <list>

#include "archive_file.h"
#include "entry_header.h"
#include "platform.h"

namespace quilvar {
namespace {

// minizip looks for the end record in the last 65,535 + 22 bytes; the zip64 locator sits
// in the 20 bytes before it.
constexpr size_t kEndSearchLength = 0xFFFF + 22 + 20;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kLocalHeaderSize = 30;
// The smallest data descriptor (CRC-32 and two 32-bit sizes, no signature): counting no
// more keeps an entry's extent within its own bytes in every well-formed archive.
constexpr uint64_t kSmallestDescriptor = 12;
constexpr uint32_t kDescriptorFlag = 8;

uint64_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Where the last end record starts in tail (the file's last bytes), so that the bytes
// from just before it (the zip64 locator's place) to the end identify it; npos when there
// is none.
size_t EndRecordPart(const std::string &tail) {
    if (tail.size() < kEndRecordSize) return std::string::npos;
    for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x05\x06", 4) == 0) return at >= kZip64LocatorSize ? at - kZip64LocatorSize : 0;
    }
    return std::string::npos;
}

std::shared_ptr<ArchiveIndex> Build(std::string_view path, ArchiveReader &reader) {
    reader = ArchiveReader(path);
    if (!reader.IsOpen()) return nullptr;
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
    index->count = static_cast<int32_t>(std::min<uint64_t>(SettledCount(index->entries.size(), step, global.number_entry),
                                                            static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    return index;
}

struct Kept {
    std::string path;
    platform::FileStamp stamp;
    std::string endBytes;  // from the zip64 locator's place to the file's end
    std::shared_ptr<const ArchiveIndex> index;
};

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
    Cache &kept = TheCache();
    size_t endLength = 0;
    {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (const Kept &k : kept.kept)
            if (k.path == path) endLength = k.endBytes.size();
    }
    platform::FileStamp stamp;
    std::string endBytes;
    if (endLength != 0 && ReadArchiveStamp(path, endLength, stamp, endBytes)) {
        std::lock_guard<std::mutex> lock(kept.mutex);
        for (auto k = kept.kept.begin(); k != kept.kept.end(); ++k) {
            if (k->path != path) continue;
            if (!(k->stamp == stamp) || k->endBytes != endBytes) break;
            kept.kept.splice(kept.kept.begin(), kept.kept, k);
            return k->index;
        }
    }

    // A new walk, kept under the stamp read before it: a file that changes during the walk
    // has a newer stamp by the next call, which walks again.
    std::string tail;
    const bool identified = ReadArchiveStamp(path, kEndSearchLength, stamp, tail);
    ArchiveReader reader;
    std::shared_ptr<const ArchiveIndex> index = Build(path, reader);
    if (walked != nullptr) *walked = std::move(reader);
    if (index == nullptr || !identified) return index;
    const size_t endPart = EndRecordPart(tail);
    if (endPart == std::string::npos) return index;
    endBytes = tail.substr(endPart);
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.kept.remove_if([&](const Kept &k) { return k.path == path; });
    kept.kept.push_front(Kept{std::string(path), stamp, std::move(endBytes), index});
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
        const uint64_t end = length > std::numeric_limits<uint64_t>::max() - data ? std::numeric_limits<uint64_t>::max() : data + length;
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
