// The two forms of an entry's name: the caller-side name ("\\" as separator, held in the
// library's text, which names every file exactly) and the entry name as the archive stores
// it (the OEM code page or UTF-8, "/" as separator). The caller's code page meets them only
// at the interface.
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

// The UTF-8 name of the first Info-ZIP Unicode Path field (0x7075) in an entry's extra
// field that holds: version 1, the CRC-32 of the stored name, a non-empty UTF-8 name.
// Stale or malformed fields before it are passed over; nothing when none holds. The extra
// field is never read past its end.
std::optional<std::string> UnicodePathName(std::string_view extraField, std::string_view storedName);

// The caller-side name of a stored name, given with the entry's general-purpose flag and
// "version made by": decoded into the library's text, every "/" made "\\". A name that
// its writer marked as UTF-8 (flag bit 11), or that a Unix-like host wrote as valid UTF-8,
// is read as UTF-8; every other name as the OEM code page. The name ends at its first
// zero byte.
std::string ToCallerSideName(std::string_view storedName, uint32_t flag = 0, uint32_t versionMadeBy = 0);

// A name as the caller's code page shows it (FileInfo, the callbacks), in the library's
// text: "?" for each character the page lacks. The lookups and the pattern matcher compare
// this form with the caller's text, so that a name the caller was shown finds its entry.
std::string ShownName(std::string_view name);

// True when text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace quilvar
