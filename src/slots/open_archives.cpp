#include "open_archives.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "boundary.h"
#include "entry_header.h"
#include "held_archives.h"
#include "library_state.h"
#include "names.h"
#include "platform.h"
#include "slots.h"

namespace quilvar {

namespace {

// The longest name minizip's own search took.
constexpr size_t kLongestLocatedName = 255;

// As the caller was shown the name, taken as UTF-8.
std::string LocateKey(std::string_view callerSideName) {
    std::string key = platform::TextToUtf8(ShownName(callerSideName));
    // In UTF-8 every byte below 0x80 is a character of its own.
    for (char &c : key) {
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace

int LocateEntry(unzFile archive, std::string_view name) {
    if (ToStoredName(name).bytes.size() > kLongestLocatedName) return UNZ_PARAMERROR;
    unz64_file_pos start;
    if (unzGetFilePos64(archive, &start) != UNZ_OK) return UNZ_END_OF_LIST_OF_FILE;
    const std::string key = LocateKey(name);
    int step = UNZ_OK;
    try {
        EntryHeader header;
        for (step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive)) {
            step = ReadEntryHeader(archive, header);
            if (step != UNZ_OK) break;
            if (LocateKey(CallerSideName(header)) == key) return UNZ_OK;
        }
    } catch (...) {
        unzGoToFilePos64(archive, &start);
        throw;
    }
    unzGoToFilePos64(archive, &start);
    return step;
}

}  // namespace quilvar

using quilvar::ReadSlot;
using quilvar::TheReadSlot;
using quilvar::TheWriteSlot;
using quilvar::WriteSlot;

extern "C" {

QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Create(const char *archive, int32_t mode) {
    return quilvar::Reported<intptr_t>(0, quilvar::IsZero, [&]() -> intptr_t {
        const std::string path = quilvar::ArchiveArgument(archive);
        WriteSlot &slot = TheWriteSlot();
        if (slot.Busy()) return quilvar::ToldByResult(0);  // from a callback of a call writing it
        // Other modes would open an existing file for update without reading its directory.
        if (mode != APPEND_STATUS_CREATE && mode != APPEND_STATUS_CREATEAFTER && mode != APPEND_STATUS_ADDINZIP) {
            quilvar::Probe([&] { return slot.Close(""); });
            return quilvar::ToldByResult(0);
        }
        if (mode == APPEND_STATUS_ADDINZIP) {
            // An archive that readers find damaged is never written over: what a repair
            // tool could still recover stays. (Mode 1 starts behind its last byte.)
            slot.Close("");
            if (!quilvar::held::IsName(path) && quilvar::platform::FileSize(path) > 0 &&
                !quilvar::ArchiveReader(path).IsOpen()) {
                quilvar::NoteFailure(quilvar::Cause::Damaged);
                return 0;
            }
        }
        return reinterpret_cast<intptr_t>(slot.Open(path, mode));
    });
}

QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Read(const char *archive) {
    return quilvar::Reported<intptr_t>(0, quilvar::IsZero, [&]() -> intptr_t {
        const std::string path = quilvar::ArchiveArgument(archive);
        ReadSlot &slot = TheReadSlot();
        if (slot.Busy()) return quilvar::ToldByResult(0);  // from a callback of a call reading it
        return reinterpret_cast<intptr_t>(slot.Open(path));
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Close(const char *comment) {
    return quilvar::Reported<int32_t>(-1, quilvar::IsNonZero, [&] {
        // From a callback of a call working on a slot: nothing is closed.
        if (TheReadSlot().Busy() || TheWriteSlot().Busy()) return quilvar::ToldByResult(-1);
        const bool clears = comment != nullptr && comment[0] == '\0' && quilvar::State().emptyCommentClears;
        const bool written = quilvar::Guarded<bool>(
            false, [&] { return TheWriteSlot().Close(quilvar::TextArgument(comment), clears); });
        TheReadSlot().Close();
        // A session whose archive could not be written is not reported as closed well.
        return written ? 0 : -1;
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Abandon(void) {
    return quilvar::Reported<int32_t>(QUILVAR_ERRNO, quilvar::IsNonZero, [] {
        // From a callback of the call writing it: the session goes on.
        if (TheWriteSlot().Busy()) return quilvar::ToldByResult(QUILVAR_ERRNO);
        return TheWriteSlot().Abandon() ? 0 : quilvar::ToldByResult(QUILVAR_ERRNO);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_GlobalInfo(GlobalInfo *info) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, quilvar::IsNonZero, [&] {
        return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) {
            if (info == nullptr) return quilvar::ToldByResult(UNZ_PARAMERROR);
            unz_global_info64 global;
            const int result = quilvar::NotedReadResult(unzGetGlobalInfo64(slot.Handle(), &global));
            if (result == UNZ_OK) {
                // The records counted at opening, as QuilvarDLL_GetFileCount counts them.
                info->number_entry = static_cast<uint32_t>(
                    std::min<uint64_t>(slot.Entries(), std::numeric_limits<uint32_t>::max()));
                info->size_comment = static_cast<uint32_t>(global.size_comment);
            }
            return result;
        });
    });
}

QUILVAR_API const char *QUILVAR_CALL QuilvarDLL_Archive_GlobalComment(void) {
    const char *comment = TheReadSlot().Use<const char *>(nullptr, nullptr, [&](ReadSlot &slot) {
        std::string &text = slot.Comment();
        text.clear();
        quilvar::Guarded<int>(0, [&] {
            unz_global_info64 global;
            if (unzGetGlobalInfo64(slot.Handle(), &global) != UNZ_OK || global.size_comment == 0) return 0;
            const uLong size = global.size_comment;
            auto block = std::make_unique<char[]>(size + 1);  // zero-filled
            if (unzGetGlobalComment(slot.Handle(), block.get(), size) != 0)
                text.assign(block.get(), strnlen(block.get(), size));
            return 0;
        });
        return quilvar::ReturnText(text);
    });
    return comment != nullptr ? comment : quilvar::ReturnText("");
}

namespace {

// The end of the entries, and a name not found, are answers.
bool IsWalkFailure(int32_t result) { return result != UNZ_OK && result != UNZ_END_OF_LIST_OF_FILE; }

}  // namespace

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindFirst(void) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, quilvar::IsNonZero, [] {
        return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [](ReadSlot &slot) {
            // An archive without entries has no first one, and is no damaged archive.
            if (slot.Entries() == 0) return quilvar::ToldByResult(unzGoToFirstFile(slot.Handle()));
            return quilvar::NotedReadResult(unzGoToFirstFile(slot.Handle()));
        });
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindNext(void) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, IsWalkFailure, [] {
        return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [](ReadSlot &slot) {
            return quilvar::NotedReadResult(unzGoToNextFile(slot.Handle()));
        });
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Locate(const char *name) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, IsWalkFailure, [&] {
        return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) {
            return quilvar::Guarded<int32_t>(UNZ_INTERNALERROR, [&] {
                return quilvar::NotedReadResult(quilvar::LocateEntry(slot.Handle(), quilvar::CallerText(name)));
            });
        });
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FileInfo(FileInfo *info) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, quilvar::IsNonZero, [&] {
        return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) {
            if (info == nullptr) return quilvar::ToldByResult(UNZ_PARAMERROR);
            const int result = quilvar::Guarded<int>(UNZ_INTERNALERROR, [&] {
                return quilvar::NotedReadResult(quilvar::ReadEntryInfo(slot.Handle(), *info));
            });
            if (result != UNZ_OK) quilvar::ClearFileInfo(*info);
            return result;
        });
    });
}

}  // extern "C"
