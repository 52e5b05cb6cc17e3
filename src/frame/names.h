// The two forms of an entry's name: the caller-side name (the caller's code page, "\\" as
// separator) and the entry name as the archive stores it (the OEM code page, "/" as
// separator).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilvar {

// General-purpose flag bit 11, the language encoding flag: the entry's name is UTF-8.
inline constexpr uint32_t kUtf8NameFlag = 1u << 11;

// The entry name of a caller-side name: converted to the OEM code page, every "\\" made "/".
std::string ToEntryName(std::string_view callerSideName);

// A name as the writers store it: its bytes, "/" between folders, and whether they are
// UTF-8 (the entry then gets kUtf8NameFlag).
struct StoredEntryName {
    std::string bytes;
    bool utf8 = false;
};

// The stored form of a caller-side name: the entry name where the OEM code page gives the
// name back exactly, else its UTF-8, so that no name is ever lost.
StoredEntryName ToStoredName(std::string_view callerSideName);

// The UTF-8 name of an Info-ZIP Unicode Path field (0x7075, version 1) in an entry's
// extra field, when the field's CRC-32 is that of the stored name. Nothing for a missing,
// stale or malformed field; the extra field is never read past its end.
std::optional<std::string> UnicodePathName(std::string_view extraField, std::string_view storedName);

// The caller-side name of a stored name, given with the entry's general-purpose flag and
// "version made by": converted to the caller's code page, every "/" made "\\". A name that
// its writer marked as UTF-8 (flag bit 11), or that a Unix-like host wrote as valid UTF-8,
// is read as UTF-8; every other name as the OEM code page. The name ends at its first
// zero byte.
std::string ToCallerSideName(std::string_view storedName, uint32_t flag = 0, uint32_t versionMadeBy = 0);

// True when text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace quilvar
