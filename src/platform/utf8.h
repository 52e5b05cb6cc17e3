// UTF-8, one character at a time: how the POSIX stand-ins read the caller's text, and how
// the name readers tell a UTF-8 name. Nothing in it depends on the system, so that both
// builds decode alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace quilvar::utf8 {

struct Character {
    char32_t code = 0;
    size_t length = 0;  // 0 where the bytes are no well-formed UTF-8 character
};

// The character that starts at byte `at` (before the end of text). Overlong forms,
// surrogates, code points past U+10FFFF and sequences cut short are no characters.
constexpr Character Decode(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size()) return {};
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {};
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

// True when the whole text is well-formed UTF-8.
constexpr bool IsValid(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = Decode(text, at).length;
        if (length == 0) return false;
        at += length;
    }
    return true;
}

static_assert(IsValid("\xE2\x82\xAC") && !IsValid("\xC0\xAF") && !IsValid("\xED\xA0\x80"));

}  // namespace quilvar::utf8
