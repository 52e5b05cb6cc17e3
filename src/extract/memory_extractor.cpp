// Unpacking one entry into a caller's memory block: by index from an archive named by
// its path (QuilvarDLL_ExtractMemory), or the current entry of the read archive
// (QuilvarDLL_Archive_ExtractMem).

#include "quilvar.h"

#include <limits>
#include <string>

#include "archive_index.h"
#include "boundary.h"
#include "entry_info.h"
#include "file_extractor.h"
#include "slots.h"

namespace quilvar {
namespace {

// Reads up to size bytes of the opened current entry into block. When the entry's end
// was reached, its CRC-32 is checked; data that ends before the size its header gives
// fails the same way.
int32_t ReadIntoBlock(unzFile archive, void *block, int32_t size) {
    const int count = unzReadCurrentFile(archive, block, static_cast<unsigned>(size));
    if (count < 0) return count;
    if (unzeof(archive) == 1) {
        const int check = unzCloseCurrentFile(archive);
        return check != UNZ_OK ? check : count;
    }
    return count < size ? UNZ_CRCERROR : count;
}

int32_t ExtractByIndex(const std::string &archivePath, int32_t index, void *block, int32_t length) {
    if (index < 0) return 0;
    const auto archiveIndex = IndexOf(archivePath);
    if (archiveIndex == nullptr) return 0;
    ArchiveReader archive(archivePath);
    if (!archive.IsOpen()) return 0;
    if (const int walked = archiveIndex->GoTo(archive.Handle(), index); walked != UNZ_OK) return walked;
    // The header comes first: the entry's flag says whether the password applies.
    EntryHeader header;
    if (const int read = ReadEntryHeader(archive.Handle(), header); read != UNZ_OK) return read;
    if (RefusedAsOverlapping(*archiveIndex, archive.Handle(), index)) return UNZ_BADZIPFILE;
    if (const int opened = OpenEntryForReading(archive.Handle(), header); opened != UNZ_OK) return opened;
    const uint64_t size = header.info.uncompressed_size;
    // A block too small is refused before anything is unpacked; so is a negative size or
    // a missing block.
    if (size == 0 || block == nullptr || length < 0 || size > static_cast<uint64_t>(length)) return 0;
    return ReadIntoBlock(archive.Handle(), block, static_cast<int32_t>(size));
}

int32_t ExtractCurrent(void *block, int32_t length) {
    // Busy, from a callback of Archive_Extract: reopening its entry would cut its copy short.
    return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) -> int32_t {
        const unzFile archive = slot.Handle();
        // No current entry (an archive without entries): what opening it would say.
        if (unzGetOffset64(archive) == 0) return UNZ_PARAMERROR;
        EntryHeader header;
        if (const int read = ReadEntryHeader(archive, header); read != UNZ_OK) return read;
        if (slot.CurrentEntryOverlaps()) return UNZ_BADZIPFILE;
        // Opening again restarts the entry from its first byte.
        if (const int opened = OpenEntryForReading(archive, header); opened != UNZ_OK) return opened;
        // minizip would take a negative size as a huge one.
        if (length < 0 || block == nullptr) length = 0;
        return ReadIntoBlock(archive, block, length);
    });
}

}  // namespace
}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractMemory(const char *archive, int32_t index, void *block,
                                                          int32_t length) {
    return quilvar::Guarded<int32_t>(UNZ_INTERNALERROR, [&] {
        return quilvar::ExtractByIndex(std::string(quilvar::TextArgument(archive)), index, block, length);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_ExtractMem(void *block, int32_t length) {
    return quilvar::Guarded<int32_t>(UNZ_INTERNALERROR, [&] { return quilvar::ExtractCurrent(block, length); });
}

}  // extern "C"
