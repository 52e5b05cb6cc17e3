// Removing and renaming entries in the write archive (QuilvarDLL_Archive_Remove and
// QuilvarDLL_Archive_Rename): marks on the entries the archive held when the session began,
// which its commit carries out (the entries' bytes are copied as they are).
#pragma once

#include <cstdint>
#include <string_view>

namespace quilvar {

// Marks every kept entry named exactly `name` (either separator, case counting, no
// wildcards) for removal: how many were newly marked; -1 without a session (or when its
// entries cannot be read), -102 while a call works on it.
int32_t ArchiveRemove(std::string_view name);

// Renames the one kept entry named exactly `oldName`: 1; 0 when none or two are so named,
// when `newName` is a name the archive would hold if committed now, or is refused; -1 and
// -102 as ArchiveRemove.
int32_t ArchiveRename(std::string_view oldName, std::string_view newName);

}  // namespace quilvar
