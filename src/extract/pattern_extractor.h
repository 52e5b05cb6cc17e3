// Extracting every entry whose file part matches a wildcard pattern, in one call
// (QuilvarDLL_ExtractFiles), with progress over the whole archive.
#pragma once

#include "quilvar.h"
