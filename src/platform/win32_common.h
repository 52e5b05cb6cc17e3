// What the Windows platform files share: UTF-8 and code pages as UTF-16 and back, paths as
// the wide functions take them, the temporary names, a file's identity and final path.
// Included only by platform_win32*.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"
#include "platform.h"

namespace quilvar::platform {

// True when a part of a path is longer than a file name may be (255 UTF-16 units).
inline bool HasOverlongPart(const std::wstring &path) noexcept {
    size_t start = 0;
    for (size_t at = 0; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != L'\\' && path[at] != L'/') continue;
        if (at - start > 255) return true;
        start = at + 1;
    }
    return false;
}

// Notes the system's error at a path as the call's cause, told as the path and the file
// there tell it: a part longer than a file name may be is "name too long", whatever the
// system said (it may say "not found" or "invalid name"); Windows refuses to write a file
// with the read-only attribute as "access denied", and it is "read-only" then. A name that
// exists is an exclusive create's answer, which its caller judges. Returns false, the
// failure result.
inline bool FailedAt(const std::wstring &path, bool writing = true) noexcept {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    if (HasOverlongPart(path)) {
        NoteFailure(Cause::NameTooLong);
        return false;
    }
    if (writing && error == ERROR_ACCESS_DENIED) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            NoteFailure(Cause::ReadOnly);
            return false;
        }
    }
    ::SetLastError(error);
    NoteSystemFailure();
    return false;
}

// UTF-8 as UTF-16 and back. The library's text is well-formed UTF-8; what the system gives
// may hold a lone surrogate, which becomes U+FFFD.
inline std::wstring Wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide);
    return out;
}

inline std::string Utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int narrow = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), narrow, nullptr, nullptr);
    return out;
}

// Text in a code page as UTF-16 (exact for every code page the system has).
inline std::wstring FromCodePage(UINT codePage, std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int wide = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0) ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), wide);
    return out;
}

// UTF-16 in a code page; `lossy` tells whether a character had to be replaced. Without
// `bestFit` that replacement is "?", never a look-alike ("8" for infinity), and a character
// outside the 16-bit range is one "?", not two.
inline std::string ToCodePage(UINT codePage, std::wstring text, bool bestFit, bool *lossy = nullptr) {
    if (lossy != nullptr) *lossy = false;
    if (text.empty()) return std::string();
    const bool utf8 = codePage == CP_UTF8 || (codePage == CP_ACP && ::GetACP() == CP_UTF8) ||
                      (codePage == CP_OEMCP && ::GetOEMCP() == CP_UTF8);
    if (utf8) return Utf8(text);
    if (!bestFit) {
        std::wstring single;
        single.reserve(text.size());
        for (size_t at = 0; at < text.size(); ++at) {
            const wchar_t c = text[at];
            if (c >= 0xD800 && c <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
                text[at + 1] <= 0xDFFF) {
                single += L'\xFFFD';
                ++at;
            } else {
                single += c;
            }
        }
        text.swap(single);
    }
    const DWORD flags = bestFit ? 0 : WC_NO_BEST_FIT_CHARS;
    const int size = static_cast<int>(text.size());
    BOOL usedDefault = FALSE;
    const int narrow = ::WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, "?", &usedDefault);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0) ::WideCharToMultiByte(codePage, flags, text.data(), size, out.data(), narrow, "?", &usedDefault);
    if (lossy != nullptr) *lossy = usedDefault != FALSE || narrow <= 0;
    return out;
}

inline bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A path as the wide functions take it, zero-terminated. A long one (where the system's
// 260-character limit would refuse it, and a folder's 248 before that) is made absolute in
// the form that has no such limit ("\\?\C:\..." or "\\?\UNC\server\..."); others stay as
// given, so that the system reads them as it always did.
inline std::wstring SystemPath(std::string_view path) {
    std::wstring wide = Wide(path);
    constexpr size_t kShortest = 240;  // with room for the name a folder's file gets
    if (wide.size() < kShortest || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return wide;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path of the library's text as the wide functions take it.
inline std::wstring WidePath(std::string_view path) { return SystemPath(path); }

// The folder part of a path with its last separator ("" for a bare name).
inline std::string FolderWithSeparator(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Sets or clears a file's delete disposition: a file marked is removed by the system when
// its last handle closes.
inline bool MarkForDeletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// 64 bits mixed so that neighbouring inputs give unrelated names (splitmix64's finish).
inline uint64_t Mixed(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// A temporary name in a folder ("" or ending in a separator): a leading "." and a form of
// the library's own (IsTemporaryFileName).
inline std::string TemporaryName(const std::string &folder, uint64_t tag) {
    char name[32];
    wsprintfA(name, ".qv%08lx%08lx.qvtmp", static_cast<unsigned long>(tag >> 32), static_cast<unsigned long>(tag));
    return folder + name;
}

// A tag no other process or thread picks: the process, the clock and a counter.
inline uint64_t UniqueTag() {
    static LONG counter = 0;
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return Mixed((static_cast<uint64_t>(::GetCurrentProcessId()) << 40) ^ static_cast<uint64_t>(now.QuadPart) ^
                 (static_cast<uint64_t>(::InterlockedIncrement(&counter)) << 20));
}

// The identity of the file at a path (volume serial and file index), opened with no access
// so that it works while others hold the file. False when nothing can be opened there;
// `error` then tells why.
inline bool IdentityOf(const std::wstring &path, uint64_t &volume, uint64_t &index, DWORD &error) {
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    error = ok ? ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : 0) : ::GetLastError();
    ::CloseHandle(file);
    if (!ok || error != 0) return false;
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The final path of an open file, for naming its streams.
inline std::wstring FinalPath(HANDLE file) {
    constexpr size_t kLongest = 32768;  // the longest path the system has
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
        if (length > 0 && length < path.size()) {
            path.resize(length);
            return path;
        }
        // wine answers 0, not the length it needs, when the path does not fit.
        if (length == 0 && path.size() >= kLongest) return std::wstring();
        path.resize(length > 0 ? length + 1 : kLongest);
    }
}

}  // namespace quilvar::platform
