// The central-directory index: one walk of an archive's central directory, kept so that
// the next calls on the same archive go straight to an entry instead of walking to it.
// Shared by the one-shot inspection and extraction exports. An index is used only while
// the file is the one it was built from (identity, size, last-write and change times, the
// end record's bytes, checked on every call); it holds no open file between calls. A few
// archives are kept, the least recently used going first; all go at unload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilvar.h"
#include "unzip.h"

namespace quilvar {

// How many archives keep their index.
inline constexpr size_t kIndexedArchives = 4;

struct IndexedEntry {
    unz64_file_pos position{};  // what unzGoToFilePos64 needs
    FileInfo fields{};          // fields 1 to 20 as GetFileInfo gives them; filename unused
    std::string callerSideName;
    int headerResult = UNZ_OK;  // reading the entry's header: UNZ_OK or minizip's code
};

class ArchiveIndex {
public:
    // What counting the entries gives (QuilvarDLL_GetFileCount).
    int32_t count = 0;
    // The entries the walk reached, in central-directory order.
    std::vector<IndexedEntry> entries;
    // The code that ended the walk: what a walk to any index past the last entry returns.
    int walkEnd = UNZ_END_OF_LIST_OF_FILE;

    // Makes entry index current on archive, a handle of the same file; the result of
    // walking to it (WalkToEntry).
    int GoTo(unzFile archive, int32_t index) const;

    // The lowest index whose caller-side name matches name under mode (LookupKey), or -1.
    int32_t Find(std::string_view name, int32_t mode) const;

    // For each index, 1 when its entry's stored data overlaps an earlier entry's and must
    // not be extracted (OverlappingEntries); worked out on archive at the first call.
    const std::vector<uint8_t> &Overlapping(unzFile archive) const;

    // Bytes held, for the record of what the index costs.
    size_t MemoryUse() const;

private:
    using Keys = std::vector<std::pair<uint64_t, int32_t>>;  // hash of the key, index; sorted
    const Keys &KeysFor(int32_t mode) const;

    mutable std::once_flag fileKeysMade_, wholeKeysMade_, overlapsMade_;
    mutable Keys fileKeys_, wholeKeys_;
    mutable std::vector<uint8_t> overlapping_;
};

// The index of the archive at path: the kept one while the file is unchanged, else a new
// walk (kept when the file could be identified). Null when the archive cannot be opened.
std::shared_ptr<const ArchiveIndex> IndexOf(std::string_view path);

// Drops the index of the archive at path: the library is writing it.
void ForgetArchive(std::string_view path) noexcept;

// Frees every index (at unload).
void ReleaseArchiveIndexes() noexcept;

// How many archives have an index now (for tests).
size_t IndexedArchiveCount();

// For each entry of archive in central-directory order, 1 when its extent (local header,
// name, extra field, data and data descriptor) intersects another entry's and a lower index
// of its group of intersecting entries is the one that extracts. Moves the current entry.
std::vector<uint8_t> OverlappingEntries(unzFile archive);

}  // namespace quilvar
