#include "names.h"

#include <zlib.h>

#include <algorithm>

#include "paths.h"
#include "platform.h"
#include "utf8.h"

namespace quilvar {
namespace {

constexpr uint32_t kUnixHost = 3;  // "version made by", high byte
constexpr uint32_t kUnicodePathField = 0x7075;

uint32_t Little(std::string_view bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t k = width; k-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
    return value;
}

// Whether a stored name is UTF-8: marked so by its writer, or written on a Unix-like host
// (whose tools store the names they are given, UTF-8 nowadays, without the mark).
bool StoredAsUtf8(std::string_view name, uint32_t flag, uint32_t versionMadeBy) {
    if ((flag & kUtf8NameFlag) == 0 && ((versionMadeBy >> 8) & 0xFF) != kUnixHost) return false;
    return IsUtf8(name);
}

}  // namespace

bool IsUtf8(std::string_view text) { return utf8::IsValid(text); }

std::string ToEntryName(std::string_view callerSideName) {
    // The separators are found in the caller's text, by characters: in the OEM text a byte
    // "\\" may be the second half of a double-byte character.
    std::string name(callerSideName);
    for (size_t at = FindSeparator(name); at != std::string::npos; at = FindSeparator(name, at + 1)) name[at] = '/';
    return platform::ToOemText(name);
}

StoredEntryName ToStoredName(std::string_view callerSideName) {
    StoredEntryName stored;
    if (platform::KeepsOemForm(callerSideName)) {
        stored.bytes = ToEntryName(callerSideName);
    } else {
        stored.bytes = platform::TextToUtf8(callerSideName);
        std::replace(stored.bytes.begin(), stored.bytes.end(), '\\', '/');
        stored.utf8 = true;
    }
    return stored;
}

std::optional<std::string> UnicodePathName(std::string_view extraField, std::string_view storedName) {
    std::optional<uLong> crc;  // of the stored name, once a field asks for it
    for (size_t at = 0; extraField.size() - at >= 4;) {
        const uint32_t id = Little(extraField, at, 2);
        const size_t size = Little(extraField, at + 2, 2);
        at += 4;
        // A field that claims more than is left: nothing after it can be trusted.
        if (size > extraField.size() - at) return std::nullopt;
        const std::string_view field = extraField.substr(at, size);
        at += size;
        // Writers leave stale or foreign fields in front of the good one: each is judged
        // on its own, and the first that holds names the entry.
        if (id != kUnicodePathField || field.size() < 5 || field[0] != 1) continue;
        if (!crc)
            crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(storedName.data()),
                        static_cast<uInt>(storedName.size()));
        const std::string_view name = field.substr(5);
        if (Little(field, 1, 4) == static_cast<uint32_t>(*crc) && !name.empty() &&
            name.find('\0') == std::string_view::npos && IsUtf8(name))
            return std::string(name);
    }
    return std::nullopt;
}

std::string ToCallerSideName(std::string_view storedName, uint32_t flag, uint32_t versionMadeBy) {
    storedName = storedName.substr(0, storedName.find('\0'));
    std::string name = StoredAsUtf8(storedName, flag, versionMadeBy) ? platform::Utf8ToText(storedName)
                                                                     : platform::OemToText(storedName);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

std::string ShownName(std::string_view name) { return platform::FromCallerText(platform::ToCallerText(name)); }

}  // namespace quilvar
