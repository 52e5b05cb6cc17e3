// Unpacking one entry into a caller's memory block: by index from an archive named by
// its path (QuilvarDLL_ExtractMemory), or the current entry of the read archive
// (QuilvarDLL_Archive_ExtractMem).
#pragma once

#include "quilvar.h"
