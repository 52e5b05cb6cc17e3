// The central-directory index: one walk of an archive's central directory, kept so that
// the next calls on the same archive go straight to an entry instead of walking to it.
// Shared by the one-shot inspection and extraction exports. A cold call reads the end
// records and the whole directory in one read and walks it in memory. An index is used only
// while the file is the one it was built from (identity, size, last-write and change times,
// looked at by name on every call: one system call on POSIX). Times are trusted only once
// they lie a time step of their file system before a check: until then each call also
// reads the end records and the directory again, in one read, and compares them, since a
// rewrite within the step can leave the times as they were. On POSIX the index keeps the
// archive open (one descriptor per archive), and its entries are read through it; Windows
// keeps no handle between calls. A few archives are kept, the least recently used going
// first; all go at unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_file.h"
#include "entry_header.h"
#include "quilvar.h"
#include "unzip.h"

namespace quilvar {

// How many archives keep their index.
inline constexpr size_t kIndexedArchives = 4;

// The bytes of an index's names, in blocks that never move: a name kept here stays where
// it is for the index's life, and 100,000 names cost a few allocations, not 100,000.
class NameStore {
public:
    std::string_view Keep(std::string_view name);
    size_t MemoryUse() const { return held_; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *next_ = nullptr;
    size_t left_ = 0;
    size_t held_ = 0;
};

// A central record's fields as the index keeps them: what GetFileInfo gives, packed (the
// date's parts and the 32-bit sizes are worked out from dosDate and the full sizes), so
// that 100,000 entries take half the memory to fill.
struct RecordFields {
    uint32_t dosDate = 0;
    uint32_t crc = 0;
    uint32_t external_fa = 0;
    uint32_t disk_num_start = 0;
    uint16_t version = 0;
    uint16_t version_needed = 0;
    uint16_t flag = 0;
    uint16_t compression_method = 0;
    uint16_t size_filename = 0;
    uint16_t size_file_extra = 0;
    uint16_t size_file_comment = 0;
    uint16_t internal_fa = 0;
};

struct IndexedEntry {
    unz64_file_pos position{};  // what unzGoToFilePos64 needs
    RecordFields fields{};
    uint64_t size = 0;  // the uncompressed size, which fields cuts to 32 bits
    uint64_t compressedSize = 0;
    // Where its local header starts in the file (the directory's offset and whatever stands
    // before the archive), as minizip seeks to it; known when the walk was the index's own.
    uint64_t headerAt = 0;
    std::string_view callerSideName;  // in its index's names
    int headerResult = UNZ_OK;        // reading the entry's header: UNZ_OK or minizip's code
};

// What reading the entry needs, as its header gave it.
EntryFacts FactsOf(const IndexedEntry &entry);

// The record's fields kept, from minizip's (its 16-bit fields fit).
RecordFields RecordFieldsOf(const unz_file_info64 &info);
// Fields 1 to 20 of GetFileInfo's record for the entry, as CopyEntryFields gives them from
// minizip's; filename untouched.
void CopyEntryFields(const IndexedEntry &entry, FileInfo &record);

// Which entries of an archive must not be extracted because their stored data overlaps an
// earlier entry's (OverlappingEntries): worked out at the first question, on the handle
// asked about, and kept. The one owner of that answer for the index, the read archive and
// the extraction by pattern.
class Overlaps {
public:
    // True when the current entry of archive is refused, or when it cannot be made current
    // again after the working out, which moves the current entry.
    bool RefusesCurrent(unzFile archive) const;
    size_t MemoryUse() const { return refused_.capacity(); }

private:
    // A mutex, not a once_flag: mingw's call_once cannot survive an allocation that fails.
    mutable std::mutex mutex_;
    mutable bool known_ = false;
    mutable std::vector<uint8_t> refused_;
};

// What the bounded overlap check says of one entry: refused or not, and what it read that
// the entry's own reading can use (its extent's end; the local headers read around it).
struct OverlapVerdict {
    bool refused = false;
    uint64_t end = std::numeric_limits<uint64_t>::max();
    uint64_t blockStart = 0;
    std::shared_ptr<const std::string> block;
};

class ArchiveIndex {
public:
    // What counting the entries gives (QuilvarDLL_GetFileCount).
    int32_t count = 0;
    // The entries the walk reached, in central-directory order.
    std::vector<IndexedEntry> entries;
    // Where the entries' caller-side names are kept.
    NameStore names;
    // The code that ended the walk: what a walk to any index past the last entry returns.
    int walkEnd = UNZ_END_OF_LIST_OF_FILE;

    // Makes entry index current on archive, a handle of the same file; the result a walk
    // from the first entry to it would have.
    int GoTo(unzFile archive, int32_t index) const;

    // The lowest index whose caller-side name matches name under mode (LookupKey), or -1.
    int32_t Find(std::string_view name, int32_t mode) const;

    // The entries that must not be extracted; shared by every call on the index.
    const Overlaps &Overlapping() const { return overlaps_; }

    // The archive as the index read it: its file (kept open on POSIX), its stamp, its end
    // records and (where it fits) its central directory.
    std::shared_ptr<const ArchiveBytes> bytes;
    // The walk was the index's own, in memory: every entry's headerAt is known, and the
    // overlap question is answered by Refuses, reading only the headers that matter.
    bool located = false;

    // OverlappingEntries' answer for entry index, from the local headers of the entries whose
    // extents could reach it (read, through bytes' file or one opened again, from the archive
    // at path). A read that fails refuses the entry.
    OverlapVerdict Refuses(std::string_view path, ArchiveBytes &file, int32_t index) const;

    // Bytes held, for the record of what the index costs.
    size_t MemoryUse() const;

private:
    // An open-addressed table of the distinct keys, each with the lowest index that has it:
    // a power of two of slots, at least one free, probed one after another from the key's
    // hash. A lookup reads about one slot and one entry's name.
    struct KeySlot {
        uint32_t tag = 0;    // the hash's high half
        int32_t index = -1;  // -1: free
    };
    using Keys = std::vector<KeySlot>;
    const Keys &KeysFor(int32_t mode) const;

    mutable std::atomic<bool> fileLooked_{false}, wholeLooked_{false};
    mutable std::once_flag fileKeysMade_, wholeKeysMade_;
    mutable Keys fileKeys_, wholeKeys_;
    Overlaps overlaps_;
    struct Extents;
    mutable std::mutex extentsMutex_;
    mutable std::unique_ptr<Extents> extents_;

public:
    ArchiveIndex();
    ~ArchiveIndex();
};

// The index of the archive at path: the kept one while the file is unchanged, else a new
// walk (kept when the file could be identified). Null when the archive cannot be opened.
std::shared_ptr<const ArchiveIndex> IndexOf(std::string_view path);

// Builds the index of the archive whose bytes are given (the end records and the central
// directory in bytes' tail, where they fit): null when minizip cannot open it. For an
// archive held in memory the tail is all of it.
std::shared_ptr<ArchiveIndex> BuildIndex(std::string_view path, std::shared_ptr<const ArchiveBytes> bytes);

// What a writer finds at path, from its end records (no index is built): Nothing (no file,
// or one of 0 bytes: a new archive is made there), Empty (a complete end record of 0 entries
// and a directory of 0 bytes where the end record stands, and no zip64 records), Damaged
// (what the readers refuse to open), or Other: an archive to add to (a wrapped 16-bit count
// of 0 is Other). exists: whether a file was found at the path (links followed) in the
// writer's turn; a file that cannot be read is Damaged, never Nothing.
enum class ArchiveContent { Nothing, Empty, Damaged, Other };
ArchiveContent ContentOf(std::string_view path, bool exists);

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
