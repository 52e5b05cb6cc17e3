// The two forms of an entry's name: the caller-side name (the caller's code page, "\\" as
// separator) and the entry name as the archive stores it (the OEM code page, "/" as
// separator).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilvar {

// The entry name of a caller-side name: converted to the OEM code page, every "\\" made "/".
std::string ToEntryName(std::string_view callerSideName);

// The caller-side name of a stored name, given with the entry's general-purpose flag and
// "version made by": converted to the caller's code page, every "/" made "\\". A name that
// its writer marked as UTF-8 (flag bit 11), or that a Unix-like host wrote as valid UTF-8,
// is read as UTF-8; every other name as the OEM code page. The name ends at its first
// zero byte.
std::string ToCallerSideName(std::string_view storedName, uint32_t flag = 0, uint32_t versionMadeBy = 0);

// True when text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace quilvar
