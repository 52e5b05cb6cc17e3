// The exports on the two open archives (slots.h): the functions that open, close, walk
// and inspect them (QuilvarDLL_Archive_Create, _Read, _Close, _GlobalInfo, _GlobalComment,
// _FindFirst, _FindNext, _Locate, _FileInfo).
#pragma once

#include <cstdint>
#include <string_view>

#include "quilvar.h"
#include "unzip.h"

namespace quilvar {

// Makes the first entry whose caller-side name is name current, comparing characters with
// either separator and ignoring the case of A to Z only. UNZ_OK; UNZ_PARAMERROR for a
// name of 256 bytes or more in its stored form; UNZ_END_OF_LIST_OF_FILE when no entry is
// current or none has the name; minizip's code when a header cannot be read. Unless it
// finds the entry, the entry current before stays current.
int LocateEntry(unzFile archive, std::string_view name);

}  // namespace quilvar
