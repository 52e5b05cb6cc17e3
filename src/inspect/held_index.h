// The index of a held archive (held_archives.h): made once for each version of its bytes
// and kept beside them, outside the cache of file indexes, for as long as they are held.
#pragma once

#include <memory>
#include <string_view>

#include "archive_index.h"
#include "entry_header.h"

namespace quilvar {

// The index of the archive held under name; null when nothing is held or it is no archive.
// The index holds the very bytes it describes (its bytes' tail is all of them), so that a
// commit on another thread meanwhile cannot put other bytes under it.
std::shared_ptr<const ArchiveIndex> HeldIndexOf(std::string_view name);

}  // namespace quilvar
