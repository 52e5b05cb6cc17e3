// The one-shot inspection exports: counting the entries of an archive named by its path,
// describing one by its index in a FileInfo, finding one by name (QuilvarDLL_GetFileCount,
// QuilvarDLL_GetFileInfo, QuilvarDLL_FindFile, QuilvarDLL_FindFile2), all through the index.
#pragma once

#include <cstdint>
#include <string_view>

namespace quilvar {

// The entries of the archive at path as QuilvarDLL_GetFileCount counts them; -1 when it
// cannot be opened as an archive (or no memory could be had).
int32_t EntryCount(std::string_view path) noexcept;

}  // namespace quilvar
