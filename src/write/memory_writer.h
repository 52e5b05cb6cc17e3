// The memory entry writer: a block of the caller's memory becomes one entry
// (QuilvarDLL_AddMemory into an archive named by its path, QuilvarDLL_Archive_CompressMem
// into the write archive). The entry is dated now, has no attributes, and is written in
// one piece, without callbacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dates.h"
#include "names.h"
#include "quilvar.h"
#include "zip.h"

namespace quilvar {

// A block ready to be written: its entry's stored name and its bytes.
struct MemoryEntry {
    StoredEntryName storedName;
    const void *block = nullptr;
    uInt length = 0;
    DateValue date = kNoDate;  // kNoDate: now
    // The attribute word; high 16 bits not 0: a Unix mode, the entry made on a Unix host.
    uint32_t attributes = 0;
};

// Checks and prepares a block. False, before anything is written, for a negative length,
// a missing block with a length, or a name too long for an entry.
bool PrepareMemoryEntry(std::string_view name, const void *block, int32_t length, MemoryEntry &entry);

struct MemoryEntryOutcome {
    int opened = ZIP_OK;   // ZIP_OK, or minizip's code: nothing was written
    int written = ZIP_OK;  // the write's code, or the close's when the write succeeded
};

// Writes the block as one entry of an open archive, with its date (now unless given) and
// attributes, and closes the entry.
MemoryEntryOutcome WriteMemoryEntry(zipFile archive, const MemoryEntry &entry);

}  // namespace quilvar
