// The one process-wide record of the library: its settings, the two open archives, the
// last archive comment read and the pending file list. Created when the library is loaded
// and released when it is unloaded; nothing guards it against overlapping calls, which
// callers serialize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle.h"
#include "quilvar.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

// A path collected by the directory walk, to be written as one entry.
struct PendingFile {
    std::string path;
    bool isDirectory = false;
};

// The paths the directory walk collects before they are written, in the order found,
// with a cursor for walking them.
struct PendingFileList {
    std::vector<PendingFile> files;
    size_t cursor = 0;

    void Clear() noexcept {
        files.clear();
        files.shrink_to_fit();
        cursor = 0;
    }
};

class ArchiveUpdate;

struct LibraryState {
    std::string versionText;
    std::string lastComment;
    int32_t compressionMethod = QUILVAR_METHOD_DEFLATED;
    std::string password;
    int32_t passwordSet = 0;
    unzFile readArchive = nullptr;
    // For each entry of the read archive, 1 when its stored data overlaps an earlier
    // entry's (worked out at its first extraction).
    std::vector<uint8_t> readOverlaps;
    bool readOverlapsKnown = false;
    uint64_t readArchiveEntries = 0;  // the records of its central directory, counted at opening
    CompressionCallback compressionCallback = nullptr;
    ProgressionCallback progressionCallback = nullptr;
    zipFile writeArchive = nullptr;
    // What writeArchive is written through: its file, and the archive it will replace.
    ArchiveUpdate *writeUpdate = nullptr;
    PendingFileList pendingFiles;
    // Set while an Archive_ call that calls back (Archive_Extract, Archive_Compress) works
    // on the slot: a call from the callback may not close, replace or move it.
    bool readBusy = false;
    bool writeBusy = false;
};

// Marks a slot busy for the life of the object.
class SlotBusy {
public:
    explicit SlotBusy(bool &flag) noexcept : flag_(flag), was_(flag) { flag_ = true; }
    ~SlotBusy() { flag_ = was_; }
    SlotBusy(const SlotBusy &) = delete;
    SlotBusy &operator=(const SlotBusy &) = delete;

private:
    bool &flag_;
    bool was_;
};

// The record; valid between load and unload.
LibraryState &State() noexcept;

// Copies text into the calling thread's result area and returns it zero-terminated; it
// stays valid until the same thread's next call that returns text. "" when no area can
// be had.
const char *ReturnText(std::string_view text) noexcept;

// Library-owned strings in callers' records (the filename of a FileInfo): writes text into
// block when block is one of the library's, resizing it, and into a new block otherwise
// (null, or an address the library never handed out). Returns the block, or null when no
// memory could be had (block then stays as it was). All of them go at unload.
char *StoreCallerString(char *block, std::string_view text) noexcept;

// How many threads hold a result area now (for tests).
size_t LiveResultAreas() noexcept;

}  // namespace quilvar
