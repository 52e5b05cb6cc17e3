#include "memory_writer.h"

#include "archive_file.h"
#include "archive_writer.h"
#include "boundary.h"
#include "dates.h"
#include "failure.h"
#include "library_state.h"
#include "slots.h"

namespace quilvar {
namespace {

// What an empty block is written from when the caller gave no address.
const unsigned char kNoBytes[1] = {0};

int32_t AddMemory(const std::string &archivePath, std::string_view name, const void *block, int32_t length) {
    MemoryEntry entry;
    if (!PrepareMemoryEntry(name, block, length, entry)) return 0;
    ArchiveWriter archive = OpenArchiveForAdding(archivePath);
    if (!archive.IsOpen()) return 0;
    const MemoryEntryOutcome outcome = WriteMemoryEntry(archive.Handle(), entry);
    // A failure of minizip's leaves the archive as it was (archive goes without a commit).
    if (outcome.opened != ZIP_OK) return outcome.opened;
    // Success only when the block reached the archive on disk.
    return outcome.written == ZIP_OK && archive.Commit() ? 1 : 0;
}

// One entry into the write archive, noted among those the session added.
int32_t WriteSessionEntry(WriteSlot &slot, const MemoryEntry &entry) {
    std::string added;
    try {
        added = EditKey(ToCallerSideName(entry.storedName.bytes, entry.storedName.utf8 ? kUtf8NameFlag : 0));
        slot.Update().RoomForAdded();
    } catch (...) {
        slot.Update().Fail();  // out of memory: the session fails whole
        throw;
    }
    const MemoryEntryOutcome outcome = WriteMemoryEntry(slot.Handle(), entry);
    // The session's archive lost data: it will not replace the one on disk.
    if (outcome.opened != ZIP_OK || outcome.written != ZIP_OK) slot.Update().Fail();
    if (outcome.opened == ZIP_OK) slot.Update().NoteAdded(std::move(added));
    return outcome.opened != ZIP_OK ? outcome.opened : outcome.written;
}

int32_t ArchiveCompressMem(std::string_view name, const void *block, int32_t length) {
    // From a callback of Archive_Compress (busy): its entry is open.
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        MemoryEntry entry;
        if (!PrepareMemoryEntry(name, block, length, entry) || !slot.Update().ClaimName(name, entry.storedName.bytes))
            return ZIP_PARAMERROR;
        return WriteSessionEntry(slot, entry);
    });
}

int32_t ArchiveCompressMemAs(std::string_view name, const void *block, int32_t length, int32_t date,
                             uint32_t attributes) {
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        if (RefusedEntryName(name)) return ZIP_PARAMERROR;
        // A folder entry has no content.
        if (NamesFolder(name) && length > 0) {
            NoteFailure(Cause::NameRefused);
            return ZIP_PARAMERROR;
        }
        // -1 is now; no other negative value is a date.
        if (date < kNoDate) return ZIP_PARAMERROR;
        MemoryEntry entry;
        if (!PrepareMemoryEntry(name, block, length, entry)) {
            if (length >= 0) NoteFailure(Cause::NameRefused);
            return ZIP_PARAMERROR;
        }
        if (!slot.Update().ClaimName(name, entry.storedName.bytes)) return ZIP_PARAMERROR;
        entry.date = date;
        entry.attributes = attributes;
        return WriteSessionEntry(slot, entry);
    });
}

}  // namespace

bool PrepareMemoryEntry(std::string_view name, const void *block, int32_t length, MemoryEntry &entry) {
    if (length < 0 || (block == nullptr && length > 0)) return ToldByResult(false);
    if (!StoredName(name, entry.storedName)) return false;
    entry.block = block != nullptr ? block : kNoBytes;
    entry.length = static_cast<uInt>(length);
    return true;
}

MemoryEntryOutcome WriteMemoryEntry(zipFile archive, const MemoryEntry &entry) {
    MemoryEntryOutcome outcome;
    const zip_fileinfo fields = EntryFields(entry.date == kNoDate ? CurrentDate() : entry.date,
                                            entry.attributes & 0xFFFFu);
    const uLong crc = State().passwordSet != 0
                          ? crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef *>(entry.block), entry.length)
                          : 0;
    outcome.opened = OpenEntry(archive, entry.storedName, fields, crc, false, entry.attributes >> 16);  // under 2 GiB
    if (outcome.opened != ZIP_OK) {
        // A write that failed said why; minizip's own failure is one of memory.
        if (outcome.opened == ZIP_INTERNALERROR) NoteFailure(Cause::OutOfMemory);
        return outcome;
    }
    outcome.written = zipWriteInFileInZip(archive, entry.block, entry.length);
    const int closed = zipCloseFileInZip(archive);
    if (outcome.written == ZIP_OK) outcome.written = closed;
    return outcome;
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddMemory(const char *archive, const char *name, const void *block,
                                                      int32_t length) {
    return quilvar::Reported<int32_t>(0, quilvar::IsNotOne, [&] {
        return quilvar::AddMemory(quilvar::ArchiveArgument(archive), quilvar::CallerText(name), block, length);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressMem(const char *name, const void *block, int32_t length) {
    return quilvar::Reported<int32_t>(ZIP_INTERNALERROR, quilvar::IsNonZero, [&] {
        return quilvar::ArchiveCompressMem(quilvar::CallerText(name), block, length);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressMemAs(const char *name, const void *block, int32_t length,
                                                                  int32_t date, uint32_t attributes) {
    return quilvar::Reported<int32_t>(
        ZIP_INTERNALERROR, [](int32_t result) { return result != ZIP_OK; },
        [&] { return quilvar::ArchiveCompressMemAs(quilvar::CallerText(name), block, length, date, attributes); });
}

}  // extern "C"
