// The caller's and the archive's text where the system converts none of it (the POSIX
// build): the caller's side is UTF-8, with a stray byte read as its code page 1252
// character; the archive's is code page 437. Only tables and UTF-8: nothing here knows the
// system, so that the stand-ins are tested alike wherever they build.

#include <string>
#include <string_view>

#include "platform.h"
#include "utf8.h"

namespace quilvar::platform {

namespace {

// ---- Code pages --------------------------------------------------------------------------

// Code page 437, bytes 0x80 to 0xFF. Bytes below 0x80 are ASCII.
constexpr char32_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Code page 1252, bytes 0x80 to 0x9F; 0xA0 to 0xFF are Latin-1. The five bytes 1252 leaves
// open stand for the C1 controls of the same number, as on Windows.
constexpr char32_t kCodePage1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// The unaccented base letter of U+00C0 to U+017F, "?" where there is none.
constexpr char kBaseLetters[] = "AAAAAA?CEEEEIIII?NOOOOO??UUUUY??"   // U+00C0
                                "aaaaaa?ceeeeiiii?nooooo??uuuuy?y"   // U+00E0
                                "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGg"   // U+0100
                                "GgGgHhHhIiIiIiIiIi??JjKk?LlLlLlL"   // U+0120
                                "lLlNnNnNnn??OoOoOo??RrRrRrSsSsSs"   // U+0140
                                "SsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";  // U+0160
static_assert(sizeof(kBaseLetters) == 0x180 - 0xC0 + 1);

char32_t FromCodePage1252(unsigned char byte) {
    if (byte >= 0x80 && byte < 0xA0) return kCodePage1252[byte - 0x80];
    return byte;
}

// The byte of a character in code page 1252, or -1.
int ToCodePage1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (kCodePage1252[i] == c) return 0x80 + i;
    return -1;
}

// One character of caller-side text: a valid UTF-8 sequence, or else a single byte read
// as its code page 1252 character.
struct Character {
    char32_t code;
    size_t length;
    bool valid;  // false when the byte was not valid UTF-8
};

Character Decode(std::string_view text, size_t at) {
    const utf8::Character utf8 = utf8::Decode(text, at);
    if (utf8.length != 0) return {utf8.code, utf8.length, true};
    return {FromCodePage1252(static_cast<unsigned char>(text[at])), 1, false};
}

void Encode(char32_t c, std::string &out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char ToCodePage437(char32_t c) {
    if (c < 0x80) return static_cast<char>(c);
    for (int i = 0; i < 128; ++i)
        if (kCodePage437[i] == c) return static_cast<char>(0x80 + i);
    if (c >= 0xC0 && c < 0x180) return kBaseLetters[c - 0xC0];
    return '?';
}

// Case mapping of one character: ASCII, Latin-1, Latin Extended-A, basic Greek and
// Cyrillic. Dotted and dotless i keep their case, as the Windows code pages have neither.
char32_t Lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
    if (c >= 0x100 && c <= 0x137) return (c % 2 == 0 && c != 0x130) ? c + 1 : c;
    if (c >= 0x139 && c <= 0x148) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177) return c % 2 == 0 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x179 && c <= 0x17E) return c % 2 == 1 ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

char32_t Upper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c >= 0x101 && c <= 0x137) return (c % 2 == 1 && c != 0x131) ? c - 1 : c;
    if (c >= 0x13A && c <= 0x148) return c % 2 == 0 ? c - 1 : c;
    if (c >= 0x14B && c <= 0x177) return c % 2 == 1 ? c - 1 : c;
    if (c >= 0x17A && c <= 0x17E) return c % 2 == 0 ? c - 1 : c;
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

template <class Map>
std::string MapCase(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Character ch = Decode(text, at);
        const char32_t mapped = map(ch.code);
        if (ch.valid) {
            Encode(mapped, out);
        } else {
            // A stray byte stays a single byte, mapped within code page 1252.
            const int byte = ToCodePage1252(mapped);
            out += byte >= 0 ? static_cast<char>(byte) : text[at];
        }
        at += ch.length;
    }
    return out;
}

}  // namespace

// ---- Text --------------------------------------------------------------------------------

std::string ToOemText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Character ch = Decode(text, at);
        out += ToCodePage437(ch.code);
        at += ch.length;
    }
    return out;
}

std::string OemToText(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char byte : text) {
        const auto b = static_cast<unsigned char>(byte);
        if (b < 0x80)
            out += byte;
        else
            Encode(kCodePage437[b - 0x80], out);
    }
    return out;
}

namespace {
int32_t callerCodePage = 0;
}  // namespace

// Both settings are UTF-8 here, stray bytes as their 1252 characters: caller text is the
// library's text already, and goes back as it came.
bool SetCallerCodePage(int32_t codePage) {
    if (codePage != 0 && codePage != 65001) return false;
    callerCodePage = codePage;
    return true;
}

int32_t CallerCodePage() { return callerCodePage; }

std::string FromCallerText(std::string_view text) { return std::string(text); }

std::string ToCallerText(std::string_view text) { return std::string(text); }

std::string Utf8ToText(std::string_view utf8) { return std::string(utf8); }

std::string TextToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Character ch = Decode(text, at);
        Encode(ch.code, out);
        at += ch.length;
    }
    return out;
}

bool KeepsOemForm(std::string_view text) {
    for (const char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80) return false;
    return true;
}

// ":" and the rest are ordinary characters of a POSIX file name.
std::string ToFileNameCharacters(std::string_view relativePath) { return std::string(relativePath); }

std::string LowerText(std::string_view text) { return MapCase(text, Lower); }

std::string UpperText(std::string_view text) { return MapCase(text, Upper); }

size_t CharacterLength(std::string_view text, size_t at) { return at < text.size() ? Decode(text, at).length : 0; }

}  // namespace quilvar::platform
