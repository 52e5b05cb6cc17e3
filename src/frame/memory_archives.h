// Archives held in memory under a path, for the fuzz builds alone: the fuzz targets hand
// each input to the library this way instead of writing a file for it, so that an input
// costs no system call and the archive file layer reads it at memory speed. Only the fuzz
// builds define QUILVAR_MEMORY_ARCHIVES (and compile fuzz/memory_archives.cpp); everywhere
// else nothing is ever found here and every archive is a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"
#include "unzip.h"

namespace quilvar::memory_archives {

#if defined(QUILVAR_MEMORY_ARCHIVES)
// Holds a copy of size bytes as the archive at path, in place of what was there before.
void Put(std::string_view path, const void *bytes, size_t size);
// Forgets every archive held.
void Clear();
// minizip's file functions for reading the archive held at path; false when there is none.
bool ReadFunctions(std::string_view path, zlib_filefunc64_def &functions);
// As platform::ReadFileStamp, for the archive held at path: every Put gives a new identity.
bool ReadStamp(std::string_view path, size_t tailLength, platform::FileStamp &stamp, std::string &tail);
#else
inline bool ReadFunctions(std::string_view, zlib_filefunc64_def &) { return false; }
inline bool ReadStamp(std::string_view, size_t, platform::FileStamp &, std::string &) { return false; }
#endif

}  // namespace quilvar::memory_archives
