/*
 * Keeps one archive open for reading and one for writing in the library's state, and works on them
 * for the exports. Archive_Create and Archive_Read fill a slot after closing what it held, and
 * Archive_Close empties both. In between, FindFirst, FindNext and Locate move the read handle's
 * current entry, which FileInfo then describes. While a slot is busy, calls that would disturb it
 * from a callback are refused.
 */
#include "open_archives.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "archive_file.h"
#include "archive_index.h"
#include "boundary.h"
#include "entry_info.h"
#include "library_state.h"
#include "names.h"
#include "platform.h"

namespace quilvar {

bool CloseWriteArchive(std::string_view comment) {
    LibraryState &state = State();
    // Takes back the ownership that Archive_Create released into the state. Both fields are
    // emptied before the commit, so the session is over whether or not it succeeds.
    std::unique_ptr<ArchiveUpdate> update(state.writeUpdate);
    state.writeUpdate = nullptr;
    state.writeArchive = nullptr;
    // With no session open there is nothing to lose, and that counts as success.
    if (update == nullptr) return true;
    if (comment.empty()) return update->Commit(nullptr);
    // The end record holds the comment's length in 16 bits. Without memory for the cut
    // copy, the session fails like any other that could not be written.
    std::string cut;
    try {
        cut.assign(comment.substr(0, kLongestComment));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return update->Commit(cut.c_str());
}

namespace {

// The longest name minizip's own search took.
constexpr size_t kLongestLocatedName = 255;

// Folds separators and ASCII case only: Dir\A.TXT becomes dir/a.txt, but letters outside ASCII
// keep their case. LookupKey, which upper-cases those too, can therefore match names that this
// does not.
std::string LocateKey(std::string_view callerSideName) {
    std::string key = platform::AnsiToUtf8Text(callerSideName);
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

// Compares whole names in directory order and stops at the first match, leaving that entry
// current. Otherwise the entry that was current before is made current again.
int LocateEntry(unzFile archive, std::string_view name) {
    if (ToStoredName(name).bytes.size() > kLongestLocatedName) return UNZ_PARAMERROR;
    unz64_file_pos start;
    // Without a current entry there is no place to return to, so the search is not begun and the
    // result is the one for no match.
    if (unzGetFilePos64(archive, &start) != UNZ_OK) return UNZ_END_OF_LIST_OF_FILE;
    const std::string key = LocateKey(name);
    int step = UNZ_OK;
    try {
        EntryHeader header;
        for (step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive)) {
            step = ReadEntryHeader(archive, header);
            // An unreadable header ends the search with its code, even if a later entry would
            // match.
            if (step != UNZ_OK) break;
            if (LocateKey(CallerSideName(header)) == key) return UNZ_OK;
        }
    } catch (...) {
        // A throw, such as for lack of memory, must not leave the caller's position in the middle
        // of the walk either.
        unzGoToFilePos64(archive, &start);
        throw;
    }
    unzGoToFilePos64(archive, &start);
    // Either UNZ_END_OF_LIST_OF_FILE, when no name matched, or the code that stopped the walk.
    return step;
}

}  // namespace quilvar

using quilvar::State;

extern "C" {

QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Create(const char *archive, int32_t mode) {
    return quilvar::Guarded<intptr_t>(0, [&]() -> intptr_t {
        const std::string path(quilvar::TextArgument(archive));
        quilvar::LibraryState &state = State();
        if (state.writeBusy) return 0;  // from a callback of a call writing it
        // Commits the earlier session without a comment. This comes before the mode is checked, so
        // a call refused for its mode has still ended that session.
        quilvar::CloseWriteArchive("");
        // Other modes would open an existing file for update without reading its directory.
        if (mode != APPEND_STATUS_CREATE && mode != APPEND_STATUS_CREATEAFTER && mode != APPEND_STATUS_ADDINZIP)
            return 0;
        std::unique_ptr<quilvar::ArchiveUpdate> update = quilvar::ArchiveUpdate::Open(path, mode);
        if (update == nullptr) return 0;
        state.writeArchive = update->Handle();
        // From here the state holds the only pointer to the update, until CloseWriteArchive wraps
        // it again.
        state.writeUpdate = update.release();
        return reinterpret_cast<intptr_t>(state.writeArchive);
    });
}

QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Read(const char *archive) {
    return quilvar::Guarded<intptr_t>(0, [&]() -> intptr_t {
        const std::string path(quilvar::TextArgument(archive));
        quilvar::LibraryState &state = State();
        if (state.readBusy) return 0;  // from a callback of a call reading it
        // The earlier archive goes even if the new one then fails to open; the slot is left null
        // and the result is 0.
        if (state.readArchive != nullptr) {
            unzClose(state.readArchive);
            state.readArchive = nullptr;
        }
        // Belongs to the archive just closed and must not be applied to the next one.
        state.readOverlaps.clear();
        state.readOverlapsKnown = false;
        state.readArchive = quilvar::OpenArchive(path);
        if (state.readArchive != nullptr) {
            state.readArchiveEntries = quilvar::CountEntries(state.readArchive);
            unzGoToFirstFile(state.readArchive);  // current again, as opening left it
        }
        return reinterpret_cast<intptr_t>(state.readArchive);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Close(const char *comment) {
    quilvar::LibraryState &state = State();
    // From a callback of a call working on a slot: nothing is closed.
    if (state.readBusy || state.writeBusy) return -1;
    // The outcome is kept while the read slot is emptied, so a failed commit does not leave the
    // read archive open.
    const bool written =
        quilvar::Guarded<bool>(false, [&] { return quilvar::CloseWriteArchive(quilvar::TextArgument(comment)); });
    if (state.readArchive != nullptr) {
        unzClose(state.readArchive);
        state.readArchive = nullptr;
    }
    state.readOverlaps.clear();
    state.readOverlapsKnown = false;
    // A session whose archive could not be written is not reported as closed well.
    return written ? 0 : -1;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_GlobalInfo(GlobalInfo *info) {
    unzFile archive = State().readArchive;
    if (archive == nullptr) return QUILVAR_ERRNO;
    if (info == nullptr || State().readBusy) return UNZ_PARAMERROR;
    unz_global_info64 global;
    const int result = unzGetGlobalInfo64(archive, &global);
    // The caller's record is written only on success. A count beyond 32 bits is reported as the
    // largest value, not wrapped.
    if (result == UNZ_OK) {
        // The records counted at opening, as QuilvarDLL_GetFileCount counts them.
        const uint64_t entries = State().readArchiveEntries;
        info->number_entry = static_cast<uint32_t>(std::min<uint64_t>(entries, std::numeric_limits<uint32_t>::max()));
        info->size_comment = static_cast<uint32_t>(global.size_comment);
    }
    return result;
}

QUILVAR_API const char *QUILVAR_CALL QuilvarDLL_Archive_GlobalComment(void) {
    quilvar::LibraryState &state = State();
    if (state.readBusy) return quilvar::ReturnText("");
    // Cleared up front, so that no archive, no comment and a failure inside the guard all return
    // an empty text.
    state.lastComment.clear();
    quilvar::Guarded<int>(0, [&] {
        unz_global_info64 global;
        if (state.readArchive == nullptr || unzGetGlobalInfo64(state.readArchive, &global) != UNZ_OK ||
            global.size_comment == 0)
            return 0;
        const uLong size = global.size_comment;
        // The spare byte stays zero and ends the text, since minizip is told of size bytes only. A
        // comment with a zero byte inside is cut there by strnlen.
        auto block = std::make_unique<char[]>(size + 1);  // zero-filled
        if (unzGetGlobalComment(state.readArchive, block.get(), size) != 0)
            state.lastComment.assign(block.get(), strnlen(block.get(), size));
        return 0;
    });
    return quilvar::ReturnText(state.lastComment);
}

// Refused while busy, because moving the current entry would pull it from under the call that is
// reading it.
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindFirst(void) {
    unzFile archive = State().readArchive;
    if (archive == nullptr) return QUILVAR_ERRNO;
    return State().readBusy ? UNZ_PARAMERROR : unzGoToFirstFile(archive);
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindNext(void) {
    unzFile archive = State().readArchive;
    if (archive == nullptr) return QUILVAR_ERRNO;
    return State().readBusy ? UNZ_PARAMERROR : unzGoToNextFile(archive);
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Locate(const char *name) {
    unzFile archive = State().readArchive;
    if (archive == nullptr) return QUILVAR_ERRNO;
    if (State().readBusy) return UNZ_PARAMERROR;
    // Exceptions from the search end here as UNZ_INTERNALERROR, after LocateEntry has restored the
    // position.
    return quilvar::Guarded<int32_t>(UNZ_INTERNALERROR,
                                     [&] { return quilvar::LocateEntry(archive, quilvar::TextArgument(name)); });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FileInfo(FileInfo *info) {
    unzFile archive = State().readArchive;
    if (archive == nullptr) return QUILVAR_ERRNO;
    if (info == nullptr || State().readBusy) return UNZ_PARAMERROR;
    const int result = quilvar::Guarded<int>(UNZ_INTERNALERROR, [&] { return quilvar::ReadEntryInfo(archive, *info); });
    // Only a failed read clears the record; the refusals above leave it as the caller passed it.
    if (result != UNZ_OK) quilvar::ClearFileInfo(*info);
    return result;
}

}  // extern "C"
