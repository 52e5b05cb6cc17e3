/*
 * Answers questions about an archive named by path from its index, without a handle the caller
 * must open or close. Each export gets the index through IndexOf and looks up a count, a record or
 * a name in it. Reported is given the value and the test that mark a failure, and ToldByResult
 * wraps outcomes the return value already explains.
 */
#include "entry_info.h"

#include "archive_index.h"
#include "boundary.h"
#include "entry_header.h"
#include "library_state.h"
#include "quilvar.h"

namespace quilvar {

int32_t EntryCount(std::string_view path) noexcept {
    return Guarded<int32_t>(-1, [&]() -> int32_t {
        const auto index = IndexOf(path);
        return index != nullptr ? index->count : -1;
    });
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetFileCount(const char *archive) {
    return quilvar::Reported<int32_t>(-1, quilvar::IsNegative,
                                      [&] { return quilvar::EntryCount(quilvar::ArchiveArgument(archive)); });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetFileInfo(const char *archive, int32_t index, FileInfo *info) {
    using quilvar::Cause;
    using quilvar::NoteFailure;
    return quilvar::Reported<int32_t>(0, quilvar::IsZero, [&]() -> int32_t {
        if (info == nullptr) return quilvar::ToldByResult(0);
        // Guarded separately from the whole call, so that running out of memory in here gives
        // false and the record is still cleared below.
        const bool described = quilvar::Guarded<bool>(false, [&] {
            // An index past the last entry names no entry.
            if (index < 0) return NoteFailure(Cause::NoSuchFile), false;
            const auto archiveIndex = quilvar::IndexOf(quilvar::ArchiveArgument(archive));
            if (archiveIndex == nullptr) return false;
            // Negative indexes were turned away above, so the cast keeps the value. With 3 entries
            // held, a count of 10 and a walk stopped by damage, indexes 3 to 9 report the damage
            // and 10 is no such file.
            if (static_cast<size_t>(index) >= archiveIndex->entries.size()) {
                // Below the count, the damaged record that stopped the walk is there.
                if (index < archiveIndex->count && archiveIndex->walkEnd != UNZ_END_OF_LIST_OF_FILE)
                    return quilvar::NotedReadResult(archiveIndex->walkEnd), false;
                return NoteFailure(Cause::NoSuchFile), false;
            }
            const quilvar::IndexedEntry &entry = archiveIndex->entries[static_cast<size_t>(index)];
            // A record whose header could not be read fails on its own; other indexes are still
            // described.
            if (entry.headerResult != UNZ_OK) return quilvar::NotedReadResult(entry.headerResult), false;
            // The name comes first, as it can fail; the fields are copied only once it is stored.
            char *name = quilvar::StoreCallerString(info->filename,
                                                    quilvar::platform::ToCallerText(entry.callerSideName));
            if (name == nullptr) return NoteFailure(Cause::OutOfMemory), false;
            quilvar::CopyEntryFields(entry, *info);
            info->filename = name;
            return true;
        });
        // Keeps a caller who reuses one record from taking the previous entry's fields for this
        // one's.
        if (!described) quilvar::ClearFileInfo(*info);
        return described ? 1 : 0;
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile2(const char *archive, const char *name, int32_t mode) {
    return quilvar::Reported<int32_t>(-1, quilvar::IsNegative, [&] {
        const auto index = quilvar::IndexOf(quilvar::ArchiveArgument(archive));
        if (index == nullptr) return -1;
        // No entry of that name is an answer, not a failure.
        const int32_t found = index->Find(quilvar::CallerText(name), mode);
        return found >= 0 ? found : quilvar::ToldByResult(found);
    });
}

// Mode 0 compares file parts only, so a.txt finds dir/a.txt.
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile(const char *archive, const char *name) {
    return QuilvarDLL_FindFile2(archive, name, 0);
}

}  // extern "C"
