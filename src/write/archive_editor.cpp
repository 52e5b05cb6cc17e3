#include "archive_editor.h"

#include <string>

#include "archive_writer.h"
#include "boundary.h"
#include "failure.h"
#include "names.h"
#include "slots.h"

namespace quilvar {
namespace {

// The session's edits, or null (the cause noted) when its entries cannot be read; that
// fails the whole session, as any failure of the archive's own reading does.
ArchiveUpdate::Starting *StartingOf(WriteSlot &slot) {
    ArchiveUpdate::Starting *starting = slot.Update().StartingEntries();
    if (starting == nullptr) slot.Update().Fail();
    return starting;
}

// Runs an edit; out of memory, the session fails whole (and the exception goes on).
template <class Edit>
int32_t Editing(WriteSlot &slot, Edit &&edit) {
    try {
        return edit();
    } catch (...) {
        slot.Update().Fail();
        throw;
    }
}

bool Kept(const ArchiveUpdate::Starting &starting, size_t i) { return !starting.edits[i].removed; }

}  // namespace

int32_t ArchiveRemove(std::string_view name) {
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        return Editing(slot, [&]() -> int32_t {
            ArchiveUpdate::Starting *starting = StartingOf(slot);
            if (starting == nullptr) return QUILVAR_ERRNO;
            const std::string key = EditKey(name);
            int32_t marked = 0;
            for (size_t i = 0; i < starting->names.size(); ++i) {
                if (!Kept(*starting, i) || starting->names[i] != key) continue;
                starting->edits[i].removed = true;
                ++marked;
            }
            return marked;
        });
    });
}

int32_t ArchiveRename(std::string_view oldName, std::string_view newName) {
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        return Editing(slot, [&]() -> int32_t {
            ArchiveUpdate::Starting *starting = StartingOf(slot);
            if (starting == nullptr) return QUILVAR_ERRNO;
            const std::string from = EditKey(oldName);
            // Compared as the archive would show it, as the added names are: a name that
            // meets another only through the text decoding is that name.
            StoredEntryName stored = ToStoredName(newName);
            std::string to = EditKey(ToCallerSideName(stored.bytes, stored.utf8 ? kUtf8NameFlag : 0));
            size_t found = starting->names.size(), count = 0;
            bool taken = false;
            for (size_t i = 0; i < starting->names.size(); ++i) {
                if (!Kept(*starting, i)) continue;
                if (starting->names[i] == from) {
                    found = i;
                    ++count;
                }
                if (starting->names[i] == to) taken = true;
            }
            for (const std::string &added : slot.Update().Added())
                if (added == to) taken = true;
            if (count == 0) {
                NoteFailure(Cause::NoSuchFile);
                return 0;
            }
            // Which of two entries of one name is meant cannot be told.
            if (count > 1 || RefusedEntryName(newName)) {
                NoteFailure(Cause::NameRefused);
                return 0;
            }
            // A file entry stays a file entry, a folder entry a folder entry.
            if (NamesFolder(from) != NamesFolder(to)) {
                NoteFailure(Cause::NameRefused);
                return 0;
            }
            if (taken) {
                NoteFailure(Cause::TargetExists);
                return 0;
            }
            if (!StoredName(newName, stored)) return 0;  // too long for a header
            // Claimed as the writers claim theirs: another spelling of the session that
            // gave the same stored bytes refuses it, and it refuses a later one.
            if (!slot.Update().ClaimName(newName, stored.bytes)) return 0;
            // Moves only: nothing here can fail once the first mark is made.
            starting->edits[found].name = std::move(stored);
            starting->names[found] = std::move(to);
            return 1;
        });
    });
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Remove(const char *name) {
    return quilvar::Reported<int32_t>(
        QUILVAR_ERRNO, [](int32_t result) { return result < 0; },
        [&] { return quilvar::ArchiveRemove(quilvar::CallerText(name)); });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Rename(const char *oldName, const char *newName) {
    return quilvar::Reported<int32_t>(
        QUILVAR_ERRNO, [](int32_t result) { return result != 1; },
        [&] { return quilvar::ArchiveRename(quilvar::CallerText(oldName), quilvar::CallerText(newName)); });
}

}  // extern "C"
