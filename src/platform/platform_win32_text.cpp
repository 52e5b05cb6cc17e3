// The library's text on Windows: the caller's code page and the archive's OEM one, each
// through the system's UTF-16, the names the system keeps as given, and case mapping.

#include "platform.h"

#include <string>

#include "utf8.h"
#include "win32_common.h"

namespace quilvar::platform {

namespace {

int32_t callerCodePage = 0;

// Whether the caller's text is UTF-8: asked for, or the process's code page (a manifest's).
bool CallerUsesUtf8() { return callerCodePage == 65001 || ::GetACP() == CP_UTF8; }

// UTF-8 caller text, each byte that is no part of a well-formed character read as its code
// page 1252 character, as on POSIX.
std::string Utf8Leniently(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = utf8::Decode(text, at).length;
        if (length != 0) {
            out.append(text.substr(at, length));
            at += length;
        } else {
            out += Utf8(FromCodePage(1252, text.substr(at, 1)));
            ++at;
        }
    }
    return out;
}

// The page unmarked names are read in. Under a UTF-8 process code page GetOEMCP() is 65001
// too, and reading them as UTF-8 would turn the OEM bytes of every other writer into U+FFFD:
// the OEM page of the system's locale stands for it there, 437 where it cannot be told or is
// UTF-8 itself. wine 8 answers nothing for LOCALE_NAME_SYSTEM_DEFAULT; the locale named by
// GetSystemDefaultLocaleName (which follows LC_ALL there) is asked next.
UINT NameCodePage() {
    if (::GetOEMCP() != CP_UTF8) return CP_OEMCP;
    static const UINT page = [] {
        DWORD number = 0;
        const auto ask = [&number](const wchar_t *locale) {
            return ::GetLocaleInfoEx(locale, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                                     reinterpret_cast<wchar_t *>(&number), sizeof number / sizeof(wchar_t)) > 0;
        };
        wchar_t name[LOCALE_NAME_MAX_LENGTH];
        if (!ask(LOCALE_NAME_SYSTEM_DEFAULT) &&
            !(::GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0 && ask(name)))
            number = 0;
        return number == 0 || number == CP_UTF8 || !::IsValidCodePage(number) ? 437u : static_cast<UINT>(number);
    }();
    return page;
}

}  // namespace

bool SetCallerCodePage(int32_t codePage) {
    if (codePage != 0 && codePage != 65001) return false;
    callerCodePage = codePage;
    return true;
}

int32_t CallerCodePage() { return callerCodePage; }

std::string FromCallerText(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    if (CallerUsesUtf8()) return Utf8Leniently(text);
    return Utf8(FromCodePage(CP_ACP, text));
}

std::string ToCallerText(std::string_view text) {
    if (IsAscii(text) || CallerUsesUtf8()) return std::string(text);
    return ToCodePage(CP_ACP, Wide(text), false);
}

std::string ToOemText(std::string_view text) {
    if (IsAscii(text)) return std::string(text);
    return ToCodePage(CP_OEMCP, Wide(text), true);
}

std::string OemToText(std::string_view oemText) {
    if (IsAscii(oemText)) return std::string(oemText);
    return Utf8(FromCodePage(NameCodePage(), oemText));
}

std::string TextToUtf8(std::string_view text) { return std::string(text); }

std::string Utf8ToText(std::string_view utf8) { return std::string(utf8); }

bool KeepsOemForm(std::string_view text) {
    if (IsAscii(text)) return true;
    // Under a UTF-8 process code page the "OEM form" would be UTF-8 without its mark.
    if (::GetACP() == CP_UTF8 || ::GetOEMCP() == CP_UTF8) return false;
    bool lossy = false;
    const std::wstring wide = Wide(text);
    const std::string oem = ToCodePage(CP_OEMCP, wide, false, &lossy);
    return !lossy && FromCodePage(CP_OEMCP, oem) == wide;
}

std::string ToFileNameCharacters(std::string_view relativePath) {
    std::string out;
    out.reserve(relativePath.size() + 4);
    for (size_t start = 0;;) {
        const size_t separator = relativePath.find_first_of("\\/", start);
        const size_t end = separator == std::string_view::npos ? relativePath.size() : separator;
        // UTF-8: every byte below 0x80 is a character of its own.
        std::string part(relativePath.substr(start, end - start));
        for (char &c : part)
            if ((c >= 1 && c <= 31) || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
        if (IsDeviceName(part)) part.insert(std::min(part.find('.'), part.size()), "_");
        const bool dotsOnly = part == "." || part == "..";
        if (!part.empty() && !dotsOnly && (part.back() == '.' || part.back() == ' ')) part += '_';
        out += part;
        if (separator == std::string_view::npos) return out;
        out += relativePath[separator];
        start = separator + 1;
    }
}

namespace {

std::string MapCase(std::string_view text, bool upper) {
    std::wstring wide = Wide(text);
    if (wide.empty()) return std::string(text);
    if (upper)
        ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    else
        ::CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return Utf8(wide);
}

}  // namespace

std::string LowerText(std::string_view text) { return MapCase(text, false); }

std::string UpperText(std::string_view text) { return MapCase(text, true); }

size_t CharacterLength(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    const size_t length = utf8::Decode(text, at).length;
    return length != 0 ? length : 1;
}

}  // namespace quilvar::platform
