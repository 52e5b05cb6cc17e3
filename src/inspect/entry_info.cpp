/*
 * Exported queries that answer from an archive's central-directory index: how many entries it has,
 * what one entry holds and where a name stands. The index is held by shared pointer while it is
 * read, so it stays alive even if the kept copy is dropped meanwhile.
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
    return quilvar::Guarded<int32_t>(-1, [&] { return quilvar::EntryCount(quilvar::CallerText(archive)); });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetFileInfo(const char *archive, int32_t index, FileInfo *info) {
    if (info == nullptr) return 0;
    const bool described = quilvar::Guarded<bool>(false, [&] {
        if (index < 0) return false;
        const auto archiveIndex = quilvar::IndexOf(quilvar::CallerText(archive));
        // Bounded by the entries walked, not by count, which can be larger when a damaged record
        // stopped the walk.
        if (archiveIndex == nullptr || static_cast<size_t>(index) >= archiveIndex->entries.size()) return false;
        const quilvar::IndexedEntry &entry = archiveIndex->entries[static_cast<size_t>(index)];
        if (entry.headerResult != UNZ_OK) return false;
        // The name is stored before the record is overwritten, because that assignment replaces
        // filename too; the new pointer is put back afterwards.
        char *name = quilvar::StoreCallerString(info->filename, quilvar::platform::ToCallerText(entry.callerSideName));
        if (name == nullptr) return false;
        *info = entry.fields;
        info->filename = name;
        return true;
    });
    // A caller reusing one record must not find the previous entry's values after a failure.
    if (!described) quilvar::ClearFileInfo(*info);
    return described ? 1 : 0;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile2(const char *archive, const char *name, int32_t mode) {
    return quilvar::Guarded<int32_t>(-1, [&] {
        const auto index = quilvar::IndexOf(quilvar::CallerText(archive));
        // An archive that cannot be opened gives the same -1 as a name not found.
        return index != nullptr ? index->Find(quilvar::CallerText(name), mode) : -1;
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile(const char *archive, const char *name) {
    return QuilvarDLL_FindFile2(archive, name, 0);
}

}  // extern "C"
