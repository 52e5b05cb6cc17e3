// Packing and unpacking raw memory blocks as zlib streams: QuilvarDLL_PackMemory and
// QuilvarDLL_UnpackMemory (declared in quilvar.h). They use none of the library's state.
#pragma once

#include "quilvar.h"
