// Removing and renaming entries at an update's commit. The kept entries' bytes, from their
// local header to the end of their data descriptor, are copied as they are (never
// inflated, deflated or decrypted); only a renamed entry's local name fields change, and
// the directory's records get their new offsets. Whatever stands before the first entry
// (a self-extractor's stub) stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "names.h"
#include "platform.h"

namespace quilvar {

// One record of a central directory, whole, with the fields an edit needs.
struct DirectoryRecord {
    std::string bytes;  // the fixed part, the name, the extra field and the comment
    uint32_t versionMadeBy = 0;
    uint32_t flag = 0;
    uint64_t compressedSize = 0;
    uint64_t offset = 0;  // of the local header, as stored (from the archive's own start)

    std::string_view Name() const;
    std::string_view Extra() const;
};

struct CentralDirectory {
    std::vector<DirectoryRecord> records;  // in the directory's order, counted by its size
    uint64_t start = 0;                    // where the directory starts in the file
    uint64_t byteBefore = 0;               // what the offsets leave out: bytes before the archive
    std::string comment;
};

// Reads the end records and the central directory of the archive that ends `file`. False
// (cause "damaged" or the system's) when they do not hold.
bool ReadCentralDirectory(platform::File &file, CentralDirectory &directory);

// What becomes of one entry the archive held when the update began.
struct EntryEdit {
    bool removed = false;
    std::optional<StoredEntryName> name;  // renamed
};

struct ArchiveEdit {
    platform::File *original = nullptr;  // the archive as it was: the stub and the kept entries
    CentralDirectory before;             // its directory
    // The update's new file: what the update wrote from `base` on (entries added, then the
    // directory minizip closed it with, whose first records are `before`'s), nothing below.
    platform::File *made = nullptr;
    uint64_t base = 0;
    std::vector<EntryEdit> edits;  // one per record of `before`
};

// Rewrites the new file as the edited archive: the stub and the kept entries copied from the
// original, the added entries moved behind them, the directory without the removed records,
// with renamed records and new offsets, then its end records. False (the cause noted) when
// the archive cannot be written so: the update must not commit.
bool WriteEditedArchive(ArchiveEdit &edit);

}  // namespace quilvar
