#include "names.h"

#include <algorithm>

#include "platform.h"

namespace quilvar {
namespace {

constexpr uint32_t kUtf8NameFlag = 1u << 11;  // the language encoding flag
constexpr uint32_t kUnixHost = 3;             // "version made by", high byte

// Whether a stored name is UTF-8: marked so by its writer, or written on a Unix-like host
// (whose tools store the names they are given, UTF-8 nowadays, without the mark).
bool StoredAsUtf8(std::string_view name, uint32_t flag, uint32_t versionMadeBy) {
    if ((flag & kUtf8NameFlag) == 0 && ((versionMadeBy >> 8) & 0xFF) != kUnixHost) return false;
    return IsUtf8(name);
}

}  // namespace

bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length;
        uint32_t code;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07u;
        } else {
            return false;
        }
        if (at + length > text.size()) return false;
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at += length;
    }
    return true;
}

std::string ToEntryName(std::string_view callerSideName) {
    std::string name = platform::ToOemText(callerSideName);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string ToCallerSideName(std::string_view storedName, uint32_t flag, uint32_t versionMadeBy) {
    storedName = storedName.substr(0, storedName.find('\0'));
    std::string name = StoredAsUtf8(storedName, flag, versionMadeBy) ? platform::Utf8ToAnsiText(storedName)
                                                                    : platform::ToAnsiText(storedName);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

}  // namespace quilvar
