// The two open archives: the current write archive and the current read archive, held in
// the library's state from one call to the next, and the functions that open, close, walk
// and inspect them (QuilvarDLL_Archive_Create, _Read, _Close, _GlobalInfo, _GlobalComment,
// _FindFirst, _FindNext, _Locate, _FileInfo).
#pragma once

#include <cstdint>
#include <string_view>

#include "quilvar.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

// The longest archive comment an archive can hold; longer ones are cut to it.
inline constexpr size_t kLongestComment = 0xFFFF;

// Closes the write archive, with a comment (none when empty), and empties the slot. True
// when the archive on disk is the complete new one; otherwise it is as it was before the
// session (or, written in place, as far as it got).
bool CloseWriteArchive(std::string_view comment);

// Makes the first entry whose caller-side name is name current, comparing characters with
// either separator and ignoring the case of A to Z only. UNZ_OK; UNZ_PARAMERROR for a
// name of 256 bytes or more in its stored form; UNZ_END_OF_LIST_OF_FILE when no entry is
// current or none has the name; minizip's code when a header cannot be read. Unless it
// finds the entry, the entry current before stays current.
int LocateEntry(unzFile archive, std::string_view name);

}  // namespace quilvar
