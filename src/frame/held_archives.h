// Archives held in memory under a name (QuilvarDLL_HoldArchive): every export's archive
// argument may name one. A held name starts with kPrefix and is recognised only once the
// process has called QuilvarDLL_HoldArchive, so that a caller who never does sees every
// path as a path. A held name never reaches the file system.
//
// Each version of a held archive is one immutable block shared by everyone who reads it:
// a reader keeps its snapshot while it reads, so that a writer's commit or a drop on
// another thread frees nothing in use. The index of a version lives with its bytes, not in
// the cache of file indexes, so any number of held archives stay warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "unzip.h"
#include "zip.h"

namespace quilvar {

class ArchiveIndex;  // inspect's: kept here beside the bytes it describes

namespace held {

inline constexpr std::string_view kPrefix = "?held:";

// The exports give sizes as int32_t: no held archive grows past this.
inline constexpr uint64_t kLargestArchive = 0x7FFFFFFF;

using Bytes = std::shared_ptr<const std::string>;

// From now on names with the prefix are held names (the first QuilvarDLL_HoldArchive).
void Recognise() noexcept;

// True for a held name: the prefix, once names are recognised.
bool IsName(std::string_view path) noexcept;

// One version of what is held under a name.
struct Snapshot {
    Bytes bytes;                                // null: nothing is held
    uint64_t version = 0;                       // each hold and each commit makes a new one
    std::shared_ptr<const ArchiveIndex> index;  // of these bytes; null until made
};
Snapshot Find(std::string_view name);

// Holds bytes under name in place of what was there.
void Hold(std::string_view name, Bytes bytes);
// Drops what is held under name; false when nothing was.
bool Drop(std::string_view name);
// A writer's commit: bytes in place of version `copied` (0: nothing was held). False, and
// nothing changed, when another hold or drop came between.
bool Replace(std::string_view name, uint64_t copied, Bytes bytes);
// Keeps index with version of name's bytes (dropped when that version went meanwhile).
void KeepIndex(std::string_view name, uint64_t version, std::shared_ptr<const ArchiveIndex> index);
// How many indexes were ever kept (for tests: a warm held archive makes none).
uint64_t IndexesKept() noexcept;
// Drops everything held (at unload).
void ReleaseAll() noexcept;

// minizip's reading handle over bytes, which it keeps alive; null when it cannot be opened.
unzFile OpenForReading(const Bytes &bytes);

// The turn of a name: a writer on it waits while another writer of this process holds it,
// up to waitMilliseconds. False when it timed out.
bool TakeTurn(std::string_view name, uint32_t waitMilliseconds);
void EndTurn(std::string_view name) noexcept;

// The new bytes of a writer, built in memory: a copy of the old ones to add to, or none.
// A write that would pass kLargestArchive fails (cause "no space").
class NewBytes {
public:
    explicit NewBytes(const std::string *start);
    NewBytes(const NewBytes &) = delete;
    NewBytes &operator=(const NewBytes &) = delete;

    // minizip's file functions over the bytes; valid while this lives.
    zlib_filefunc64_def Functions();
    bool Failed() const { return failed_; }
    // The bytes written, once minizip closed them.
    Bytes Take();

private:
    friend struct NewBytesAccess;
    std::string bytes_;
    uint64_t position_ = 0;
    uint64_t written_ = 0;  // the end of the furthest write
    bool failed_ = false;
};

}  // namespace held
}  // namespace quilvar
