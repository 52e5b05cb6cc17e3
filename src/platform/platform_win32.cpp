// The platform operations on Windows: the system's own, always in their wide form. The
// library's text is UTF-8 here, turned into the system's UTF-16 one to one, so that every
// name the system can hold is written, read and listed exactly; only the caller's side
// knows a code page.


#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "lifecycle.h"

#include "fault_seam.h"
#include "utf8.h"

namespace quilvar::platform {

namespace {

uint64_t FromFiletime(const FILETIME &time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Windows file functions take at most DWORD-sized transfers.
constexpr size_t kLargestTransfer = 0x40000000;

// UTF-8 as UTF-16 and back. The library's text is well-formed UTF-8; what the system gives
// may hold a lone surrogate, which becomes U+FFFD.
std::wstring Wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), wide);
    return out;
}

std::string Utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int narrow = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), narrow, nullptr, nullptr);
    return out;
}

// Text in a code page as UTF-16 (exact for every code page the system has).
std::wstring FromCodePage(UINT codePage, std::string_view text) {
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
std::string ToCodePage(UINT codePage, std::wstring text, bool bestFit, bool *lossy = nullptr) {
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
            if (c >= 0xD800 && c <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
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

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A path as the wide functions take it, zero-terminated. A long one (where the system's
// 260-character limit would refuse it, and a folder's 248 before that) is made absolute in
// the form that has no such limit ("\\?\C:\..." or "\\?\UNC\server\..."); others stay as
// given, so that the system reads them as it always did.
std::wstring SystemPath(std::string_view path) {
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

// A handle to something other than a file on a disk (a pipe, a console, a device) is
// closed and refused: reading one could wait for ever.
HANDLE OnlyDiskFile(HANDLE file) {
    if (file != INVALID_HANDLE_VALUE && ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

HANDLE OpenForTime(std::string_view path, DWORD access) {
    // Not asked of OnlyDiskFile: the type query touches the last-access time under wine. A
    // device's time is harmless; its content is what must not be read.
    return ::CreateFileW(SystemPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A path of the library's text as the wide functions take it.
std::wstring WidePath(std::string_view path) { return SystemPath(path); }

// The folder part of a path with its last separator ("" for a bare name).
std::string FolderWithSeparator(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Sets or clears a file's delete disposition: a file marked is removed by the system when
// its last handle closes.
bool MarkForDeletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// 64 bits mixed so that neighbouring inputs give unrelated names (splitmix64's finish).
uint64_t Mixed(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// A temporary name in a folder ("" or ending in a separator): a leading "." and a form of
// the library's own (IsTemporaryFileName).
std::string TemporaryName(const std::string &folder, uint64_t tag) {
    char name[32];
    wsprintfA(name, ".qv%08lx%08lx.qvtmp", static_cast<unsigned long>(tag >> 32), static_cast<unsigned long>(tag));
    return folder + name;
}

// A tag no other process or thread picks: the process, the clock and a counter.
uint64_t UniqueTag() {
    static LONG counter = 0;
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return Mixed((static_cast<uint64_t>(::GetCurrentProcessId()) << 40) ^ static_cast<uint64_t>(now.QuadPart) ^
                 (static_cast<uint64_t>(::InterlockedIncrement(&counter)) << 20));
}

// The identity of the file at a path (volume serial and file index), opened with no access
// so that it works while others hold the file. False when nothing can be opened there;
// `error` then tells why.
bool IdentityOf(const std::wstring &path, uint64_t &volume, uint64_t &index, DWORD &error) {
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

LocalTime FromSystemTime(const SYSTEMTIME &time) {
    LocalTime fields;
    fields.year = time.wYear;
    fields.month = time.wMonth;
    fields.day = time.wDay;
    fields.hour = time.wHour;
    fields.minute = time.wMinute;
    fields.second = time.wSecond;
    return fields;
}

DWORD threadIndex = TLS_OUT_OF_INDEXES;

}  // namespace

// ---- Times -------------------------------------------------------------------------------

// The system's own conversions between UTC and local file times use the offset in effect
// now, as the library wants.

bool ReadLastWriteTime(std::string_view path, std::optional<LocalTime> &time) {
    if (QUILVAR_FAULT()) return false;
    const HANDLE file = OpenForTime(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME written;
    const bool ok = ::GetFileTime(file, nullptr, nullptr, &written) != 0;
    ::CloseHandle(file);
    if (!ok) return false;
    time.reset();
    FILETIME local;
    SYSTEMTIME fields;
    if (::FileTimeToLocalFileTime(&written, &local) && ::FileTimeToSystemTime(&local, &fields))
        time = FromSystemTime(fields);
    return true;
}

bool WriteLastWriteTime(std::string_view path, const LocalTime &time) {
    // The system's limit, which wine does not keep.
    if (time.year > 30827) return false;
    const auto word = [](int value) { return static_cast<WORD>(value < 0 || value > 0xFFFF ? 0xFFFF : value); };
    SYSTEMTIME fields;
    fields.wYear = word(time.year);
    fields.wMonth = word(time.month);
    fields.wDayOfWeek = 0;
    fields.wDay = word(time.day);
    fields.wHour = word(time.hour);
    fields.wMinute = word(time.minute);
    fields.wSecond = word(time.second);
    fields.wMilliseconds = 0;
    FILETIME local, written;
    if (!::SystemTimeToFileTime(&fields, &local) || !::LocalFileTimeToFileTime(&local, &written)) return false;
    if (QUILVAR_FAULT()) return false;
    const HANDLE file = OpenForTime(path, GENERIC_WRITE);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool ok = ::SetFileTime(file, nullptr, nullptr, &written) != 0;
    ::CloseHandle(file);
    return ok;
}

LocalTime LocalTimeNow() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    return FromSystemTime(now);
}

// ---- Attributes --------------------------------------------------------------------------

uint32_t GetAttributes(std::string_view path) {
    if (QUILVAR_FAULT()) return kInvalidAttributes;
    return ::GetFileAttributesW(SystemPath(path).c_str());
}

bool SetAttributes(std::string_view path, uint32_t attributes) {
    if (QUILVAR_FAULT()) return false;
    return ::SetFileAttributesW(SystemPath(path).c_str(), attributes) != 0;
}

// Windows keeps no POSIX mode: entries keep their MS-DOS attributes only.
uint32_t PosixMode(std::string_view) { return 0; }

// ---- Text --------------------------------------------------------------------------------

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
    return Utf8(FromCodePage(CP_OEMCP, oemText));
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

// ---- Files and directories ---------------------------------------------------------------

bool MakeDirectoryPath(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    const std::string copy(path);
    const size_t last = copy.find_last_of("\\/");
    if (last == std::string::npos) return true;
    // A network share's server and share name are no folders to make.
    size_t from = 0;
    if (copy.size() > 2 && (copy[0] == '\\' || copy[0] == '/') && (copy[1] == '\\' || copy[1] == '/')) {
        from = copy.find_first_of("\\/", 2);
        if (from != std::string::npos) from = copy.find_first_of("\\/", from + 1);
        if (from == std::string::npos || from >= last) return true;
    }
    // Each folder from the top down, up to the last separator; one that exists is passed.
    for (size_t end = copy.find_first_of("\\/", from); end != std::string::npos && end <= last;
         end = copy.find_first_of("\\/", end + 1)) {
        if (end == 0 || copy[end - 1] == '\\' || copy[end - 1] == '/' || copy[end - 1] == ':') continue;
        const std::wstring folder = SystemPath(copy.substr(0, end));
        if (::CreateDirectoryW(folder.c_str(), nullptr)) continue;
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    }
    return true;
}

bool IsDeviceName(std::string_view part) {
    const auto equalsIgnoringCase = [](std::string_view text, std::string_view upper) {
        if (text.size() != upper.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
            if (c != upper[i]) return false;
        }
        return true;
    };
    // The device is named by the text before any extension or stream, trailing spaces dropped.
    std::string_view base = part.substr(0, part.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equalsIgnoringCase(base, device)) return true;
    return base.size() == 4 && (equalsIgnoringCase(base.substr(0, 3), "COM") || equalsIgnoringCase(base.substr(0, 3), "LPT")) &&
           base[3] >= '0' && base[3] <= '9';
}

int64_t FileSize(std::string_view path) {
    if (path.empty() || QUILVAR_FAULT()) return -1;
    const std::wstring terminated = SystemPath(path);
    WIN32_FIND_DATAW found;
    const HANDLE search =
        ::FindFirstFileExW(terminated.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // A drive or a path ending in a separator is no match for a search, but a directory.
        const DWORD attributes = ::GetFileAttributesW(terminated.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? -2 : -1;
    }
    ::FindClose(search);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
    return static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
}

bool IsSameFile(std::string_view first, std::string_view second) {
    if (QUILVAR_FAULT()) return false;
    const auto identify = [](std::string_view path, BY_HANDLE_FILE_INFORMATION &info) {
        // No access asked for: this works while another handle keeps the file to itself.
        const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
        ::CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION a, b;
    if (first.empty() || second.empty() || !identify(first, a) || !identify(second, b)) return false;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    QUILVAR_COUNT_FILE(1);
    struct Closer {
        HANDLE file;
        ~Closer() {
            ::CloseHandle(file);
            QUILVAR_COUNT_FILE(-1);
        }
    } closer{file};  // also when the tail cannot be allocated
    BY_HANDLE_FILE_INFORMATION info;
    // No type query (under wine it touches the file's times): a device has no file
    // information to give.
    bool ok = ::GetFileInformationByHandle(file, &info) != 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (ok) {
        stamp.volume = info.dwVolumeSerialNumber;
        stamp.fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        stamp.lastWrite = static_cast<int64_t>(FromFiletime(info.ftLastWriteTime));
        FILE_BASIC_INFO basic;
        stamp.change = ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0
                           ? basic.ChangeTime.QuadPart
                           : 0;
        // Ticks of 100 ns: NTFS and ReFS keep fine times; FAT, exFAT, network shares and the
        // unknown get the coarse step.
        wchar_t system[MAX_PATH + 1] = {};
        const bool fine = ::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, system,
                                                          MAX_PATH + 1) != 0 &&
                          (::lstrcmpiW(system, L"NTFS") == 0 || ::lstrcmpiW(system, L"ReFS") == 0);
        stamp.timeStep = fine ? 200000 : 20000000;
        const auto length = static_cast<size_t>(std::min<int64_t>(stamp.size, static_cast<int64_t>(tailLength)));
        tail.resize(length);
        LARGE_INTEGER at;
        at.QuadPart = stamp.size - static_cast<int64_t>(length);
        ok = ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
        size_t done = 0;
        while (ok && done < length) {
            DWORD got = 0;
            ok = ::ReadFile(file, tail.data() + done, static_cast<DWORD>(std::min(length - done, kLargestTransfer)), &got,
                            nullptr) != 0 &&
                 got > 0;
            done += got;
        }
    }
    return ok;
}

int64_t StampNow() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>(FromFiletime(now));
}

bool ListDirectory(std::string_view directory, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    if (QUILVAR_FAULT()) return false;
    std::string mask(directory);
    if (!mask.empty() && mask.back() != '\\' && mask.back() != '/') mask += '\\';
    mask += "*";
    WIN32_FIND_DATAW found;
    const HANDLE search =
        ::FindFirstFileExW(SystemPath(mask).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    try {
        do {
            DirectoryEntry entry;
            entry.name = Utf8(found.cFileName);
            entry.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entry.isLink = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            entries.push_back(std::move(entry));
        } while (::FindNextFileW(search, &found));
    } catch (...) {
        ::FindClose(search);
        throw;
    }
    ::FindClose(search);
    return true;
}

PathKind KindOfPath(std::string_view path) {
    if (QUILVAR_FAULT()) return PathKind::Other;
    if (path.empty()) return PathKind::Missing;
    const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathKind::Missing : PathKind::Other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    return attributes & FILE_ATTRIBUTE_DEVICE ? PathKind::Other : PathKind::File;
}

bool CreateFileBeside(std::string_view target, File &file, std::string &created, bool) {
    file.Close();
    const std::string folder = FolderWithSeparator(target);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(folder, UniqueTag());
        ::SetLastError(0);
        if (file.Open(name, File::Mode::CreateNew)) {
            created = name;
            return true;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

bool ReplaceByRename(std::string_view from, std::string_view to, bool durable) {
    if (QUILVAR_FAULT()) return false;
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    return ::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), flags) != 0;
}

bool RemoveFile(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    const std::wstring terminated = SystemPath(path);
    if (::DeleteFileW(terminated.c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool File::Open(std::string_view path, Mode mode) {
    Close();
    if (QUILVAR_FAULT()) return false;
    const std::wstring terminated = SystemPath(path);
    HANDLE file = INVALID_HANDLE_VALUE;
    switch (mode) {
    case Mode::ReadExisting:
        file = OnlyDiskFile(::CreateFileW(terminated.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        break;
    case Mode::CreateNew:
    case Mode::CreateNewOwnerOnly:
        // With the rights to be given the security descriptor of a file it replaces.
        file = ::CreateFileW(terminated.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER,
                             FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        break;
    case Mode::CreateAlways:
        file = ::CreateFileW(terminated.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        break;
    case Mode::TruncateExisting:
        file = ::CreateFileW(terminated.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING, 0,
                             nullptr);
        break;
    case Mode::ReadArchive:
        // Sharing writing too, as C stdio did: an update of the archive must still be able
        // to open it for writing while it is read.
        file = OnlyDiskFile(::CreateFileW(terminated.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        break;
    case Mode::UpdateExisting:
        file = ::CreateFileW(terminated.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        break;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    if (IsOpen()) QUILVAR_COUNT_FILE(1);
    return IsOpen();
}

int64_t File::Read(void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return -1;
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &count, nullptr)) return -1;
    return count;
}

bool File::Write(const void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    const char *bytes = static_cast<const char *>(buffer);
    while (size > 0) {
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, wanted, &count, nullptr) || count == 0)
            return false;
        bytes += count;
        size -= count;
    }
    return true;
}

int64_t File::Size() {
    LARGE_INTEGER size;
    if (!IsOpen() || QUILVAR_FAULT() || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return -1;
    return size.QuadPart;
}

bool File::Seek(int64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = position;
    return ::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN) != 0;
}

bool File::Truncate(int64_t size) {
    if (!IsOpen() || QUILVAR_FAULT() || size < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = size;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    return ::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(file) != 0;
}

bool File::Flush() {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0;
}

bool File::IsRegular() { return IsOpen() && ::GetFileType(reinterpret_cast<HANDLE>(handle_)) == FILE_TYPE_DISK; }

void File::Close() noexcept {
    if (IsOpen()) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        QUILVAR_COUNT_FILE(-1);
    }
    handle_ = kClosed;
}

// Links to archives are left to the system here.
std::string FollowLinks(std::string_view path) { return std::string(path); }

bool CopyFileInto(File &source, std::string_view, File &target, std::string_view) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    // Through the open handles: the new file keeps its own (reopened by name, it would lose
    // the rights to be given the archive's security descriptor).
    if (!source.Seek(0) || !target.Seek(0) || !target.Truncate(0)) return false;
    std::vector<char> block(1 << 20);
    for (;;) {
        const int64_t got = source.Read(block.data(), block.size());
        if (got < 0) return false;
        if (got == 0) return true;
        if (!target.Write(block.data(), static_cast<size_t>(got))) return false;
    }
}

namespace {

bool CopyStreams(HANDLE from, HANDLE to);

// Gives `to` the security descriptor of `from`: the access list (and its protection from
// the folder's) and the integrity label must go over, the owner and group where permitted.
bool CarryOverSecurity(HANDLE from, HANDLE to) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr, sacl = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          &group, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION protection =
        (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    bool ok = ::SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl,
                                nullptr) == ERROR_SUCCESS;
    // Another owner needs a privilege: best effort, as the process becomes the owner else.
    ::SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    ::SetSecurityInfo(to, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, group, nullptr, nullptr);
    ::LocalFree(descriptor);
    if (!ok) return false;
    // An integrity label is a restriction: carried over, or the call fails.
    descriptor = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                          &descriptor) == ERROR_SUCCESS) {
        if (sacl != nullptr && sacl->AceCount > 0)
            ok = ::SetSecurityInfo(to, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl) ==
                 ERROR_SUCCESS;
        ::LocalFree(descriptor);
    }
    return ok;
}

// The final path of an open file, for naming its streams.
std::wstring FinalPath(HANDLE file) {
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

// Copies one stream by name, whole.
bool CopyStream(const std::wstring &from, const std::wstring &to) {
    const HANDLE in = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    const HANDLE out =
        ::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    std::vector<char> block(64 * 1024);
    while (ok) {
        DWORD got = 0, put = 0;
        if (!::ReadFile(in, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        ok = ::WriteFile(out, block.data(), got, &put, nullptr) && put == got;
    }
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    ::CloseHandle(in);
    return ok;
}

// Copies the alternate data streams of `from` to `to`; a `to` marked for deletion is
// unmarked meanwhile, since its streams are opened by name.
bool CarryOverStreams(HANDLE from, HANDLE to) {
    FILE_STANDARD_INFO standard{};
    const bool dying = ::GetFileInformationByHandleEx(to, FileStandardInfo, &standard, sizeof standard) &&
                       standard.DeletePending;
    if (dying && !MarkForDeletion(to, false)) return false;
    const bool copied = CopyStreams(from, to);
    return (!dying || MarkForDeletion(to, true)) && copied;
}

bool CopyStreams(HANDLE from, HANDLE to) {
    std::vector<char> info(64 * 1024);
    if (!::GetFileInformationByHandleEx(from, FileStreamInfo, info.data(), static_cast<DWORD>(info.size()))) {
        const DWORD error = ::GetLastError();
        // A file system without streams, or a file with no stream at all.
        return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
               error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION;
    }
    const std::wstring fromPath = FinalPath(from), toPath = FinalPath(to);
    for (size_t at = 0;;) {
        const auto *stream = reinterpret_cast<const FILE_STREAM_INFO *>(info.data() + at);
        const std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (name != L"::$DATA") {
            if (fromPath.empty() || toPath.empty() || !CopyStream(fromPath + name, toPath + name)) return false;
        }
        if (stream->NextEntryOffset == 0) return true;
        at += stream->NextEntryOffset;
    }
}

}  // namespace

bool CarryOverMetadata(File &source, File &target) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    const HANDLE from = reinterpret_cast<HANDLE>(source.Handle());
    const HANDLE to = reinterpret_cast<HANDLE>(target.Handle());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(from, &info)) return false;
    if (!CarryOverSecurity(from, to) || !CarryOverStreams(from, to)) return false;
    FILE_BASIC_INFO basic{};  // times 0: unchanged
    // Read-only would keep the new file from being written; the archive had it not.
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return ::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0;
}

const std::string ReplacementFile::kNoPath;

bool ReplacementFile::Create(std::string_view target, bool ownerOnly, Naming naming) {
    (void)ownerOnly;  // a new file takes the folder's access, and keeps it until given another
    Discard();
    if (QUILVAR_FAULT()) return false;
    const std::string folder = FolderWithSeparator(target);
    perTarget_ = naming == Naming::PerTarget;
    uint64_t tag = UniqueTag();
    if (perTarget_) {
        uint64_t volume = 0, index = 0;
        DWORD error = 0;
        if (!IdentityOf(WidePath(target), volume, index, error)) return false;
        tag = Mixed(Mixed(volume) ^ index);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        path_ = TemporaryName(folder, tag);
        const std::wstring wide = WidePath(path_);
        // Only a holder of the target's turn makes this name: a file under it is a leftover.
        if (perTarget_) ::DeleteFileW(wide.c_str());
        const HANDLE file =
            ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE,
                          FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            file_.handle_ = reinterpret_cast<intptr_t>(file);
            QUILVAR_COUNT_FILE(1);
            named_ = true;
            // Deleted by the system when the handle closes, also when the process is killed.
            dying_ = !QUILVAR_UNNAMED_REFUSED() && MarkForDeletion(file, true);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (perTarget_ || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) return false;
        tag = UniqueTag();
    }
    return false;
}

bool ReplacementFile::Commit(std::string_view target, Placement placement, bool durable) {
    if (!file_.IsOpen() || QUILVAR_FAULT()) return false;
    if (dying_ && !MarkForDeletion(reinterpret_cast<HANDLE>(file_.Handle()), false)) return false;
    dying_ = false;
    if (durable && !file_.Flush()) return false;
    const std::wstring from = WidePath(path_), to = WidePath(target);
    file_.Close();  // no open handle may stay on a file that is renamed
    const DWORD flags =
        (placement == Placement::Replace ? MOVEFILE_REPLACE_EXISTING : 0) | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    // A file that any handle holds open cannot be replaced: one that another writer's turn
    // opens for an instant (to learn its identity) is tried again shortly; one a reader
    // keeps open fails the commit.
    for (DWORD pause = 1; !::MoveFileExW(from.c_str(), to.c_str(), flags); pause *= 2) {
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || pause > 256) return false;
        ::Sleep(pause);
    }
    named_ = false;
    return true;
}

void ReplacementFile::Discard() noexcept {
    file_.Close();  // which removes a file marked for deletion
    dying_ = false;
    if (named_) {
        try {
            ::DeleteFileW(WidePath(path_).c_str());
        } catch (...) {
            // No memory for the name: the file stays, and the next holder of the turn removes it.
        }
    }
    named_ = false;
}

FileTurn::Outcome FileTurn::Take(std::string_view path, uint32_t milliseconds) {
    Release();
    if (QUILVAR_FAULT()) return Outcome::Failed;
    const std::wstring wide = WidePath(path);
    const ULONGLONG deadline = ::GetTickCount64() + QUILVAR_TURN_WAIT(milliseconds);
    for (;;) {
        uint64_t volume = 0, index = 0;
        DWORD error = 0;
        if (!IdentityOf(wide, volume, index, error)) {
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Outcome::NoFile;
            // A device has no file index: it is written where it is.
            return error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ? Outcome::Taken
                                                                                         : Outcome::Failed;
        }
        // A mutex, not a handle of the file: none may stay open while the file is replaced.
        wchar_t name[96];
        wsprintfW(name, L"Global\\Quilvar-turn-%08lx-%08lx%08lx", static_cast<unsigned long>(volume),
                  static_cast<unsigned long>(index >> 32), static_cast<unsigned long>(index));
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
        if (mutex == nullptr) mutex = ::CreateMutexW(nullptr, FALSE, name + 7);  // "Quilvar-turn-...": this session's
        if (mutex == nullptr) return Outcome::Failed;
        const ULONGLONG now = ::GetTickCount64();
        const DWORD waited = ::WaitForSingleObject(mutex, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
        if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED) {
            ::CloseHandle(mutex);
            return waited == WAIT_TIMEOUT ? Outcome::Busy : Outcome::Failed;
        }
        // WAIT_ABANDONED: the holder died, its turn is over. The holder before may have put a
        // new file in the path's place meanwhile: that file's turn is the one to take.
        uint64_t nowVolume = 0, nowIndex = 0;
        if (IdentityOf(wide, nowVolume, nowIndex, error) && nowVolume == volume && nowIndex == index) {
            handle_ = reinterpret_cast<intptr_t>(mutex);
            volume_ = volume;
            fileIndex_ = index;
            return Outcome::Taken;
        }
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
}

bool FileTurn::StillNames(std::string_view path) const {
    if (handle_ == -1) return true;
    uint64_t volume = 0, index = 0;
    DWORD error = 0;
    return IdentityOf(WidePath(path), volume, index, error) && volume == volume_ && index == fileIndex_;
}

void FileTurn::Release() noexcept {
    if (handle_ != -1) {
        const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
        // A mutex belongs to the thread that took it: a session closed on another thread
        // keeps it until that thread ends (then it is abandoned, which frees it).
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
    handle_ = -1;
    volume_ = fileIndex_ = 0;
}

std::string AbsolutePath(std::string_view path) {
    const std::wstring wide = WidePath(path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size()) return std::string(path);
    full.resize(length);
    // Names differ only by case on Windows: one spelling for all.
    ::CharUpperBuffW(full.data(), length);
    const int narrow = ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0) ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(length), out.data(), narrow, nullptr, nullptr);
    return out;
}

// ---- Output below a destination ------------------------------------------------------------

struct OutputTree::Folder {
    std::string key;    // the relative folder path, "/"-separated, no trailing separator
    std::wstring path;  // its path, with a trailing separator
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Folder() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

namespace {

// True when `inner` lies below `outer` (final paths, in the one form the system gives
// them; letter case does not count).
bool LiesBelow(const std::wstring &inner, const std::wstring &outer) {
    if (outer.empty() || inner.size() <= outer.size() + 1) return false;
    std::wstring prefix = inner.substr(0, outer.size());
    if (::CompareStringOrdinal(prefix.c_str(), static_cast<int>(prefix.size()), outer.c_str(),
                               static_cast<int>(outer.size()), TRUE) != CSTR_EQUAL)
        return false;
    return outer.back() == L'\\' || inner[outer.size()] == L'\\';
}

OutputTree::Target TargetOfAttributes(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OutputTree::Target::Missing
                                                                             : OutputTree::Target::Other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return OutputTree::Target::Link;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return OutputTree::Target::Other;
    return attributes & FILE_ATTRIBUTE_READONLY ? OutputTree::Target::ReadOnly : OutputTree::Target::File;
}

bool SetDeleteDisposition(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}


}  // namespace

OutputTree::OutputTree(std::string destination) : destination_(std::move(destination)) {
    folders_.reserve(kOutputFolders);
}

OutputTree::~OutputTree() {
    for (Folder *folder : folders_) delete folder;
    delete root_;
}

// Each folder is held open without delete sharing: while the tree lives it cannot be
// renamed, moved or replaced by a link, so the paths below it stay what was checked.
OutputTree::Folder *OutputTree::Open(std::string_view folders, bool make, Target &failure) {
    failure = Target::Other;
    constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (folders.empty()) {
        if (root_ == nullptr) {
            auto root = std::make_unique<Folder>();
            // The whole path, in the form without a length limit, since the names below it
            // are joined to it as they are.
            const std::wstring given = WidePath(destination_.empty() ? std::string_view(".") : destination_);
            std::wstring full(::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
            const DWORD length = full.empty() ? 0 : ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()),
                                                                         full.data(), nullptr);
            if (length == 0 || length >= full.size()) return nullptr;
            full.resize(length);
            root->path = full.rfind(L"\\\\?\\", 0) == 0 ? full
                         : full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2)
                                                        : L"\\\\?\\" + full;
            if (root->path.back() != L'\\') root->path += L'\\';
            // The destination is the caller's: followed if it is a link.
            root->handle = ::CreateFileW(root->path.c_str(), kAccess, kSharing, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (root->handle == INVALID_HANDLE_VALUE) return nullptr;
            root->key = std::string();
            rootFinal_ = FinalPath(root->handle);
            if (rootFinal_.empty()) return nullptr;
            root_ = root.release();
        }
        return root_;
    }
    for (size_t i = folders_.size(); i-- > 0;) {
        if (folders_[i]->key != folders) continue;
        Folder *found = folders_[i];
        folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(i));
        folders_.push_back(found);
        return found;
    }
    const size_t slash = folders.rfind('/');
    Folder *parent = Open(slash == std::string_view::npos ? std::string_view() : folders.substr(0, slash), make, failure);
    if (parent == nullptr) return nullptr;
    auto made = std::make_unique<Folder>();
    made->key = folders;
    made->path = parent->path + WidePath(slash == std::string_view::npos ? folders : folders.substr(slash + 1));
    if (make && QUILVAR_FAULT()) return nullptr;
    if (make && !::CreateDirectoryW(made->path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return nullptr;
    made->handle = ::CreateFileW(made->path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (made->handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(made->handle, &info)) {
        failure = TargetOfAttributes(::GetFileAttributesW(made->path.c_str()));
        return nullptr;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure = Target::Link;
        return nullptr;
    }
    // Its parent, held without delete sharing, cannot have been moved or replaced: the
    // folder is below the destination as long as it is no reparse point itself.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    made->path += L'\\';
    if (folders_.size() >= kOutputFolders) {
        delete folders_.front();
        folders_.erase(folders_.begin());
    }
    folders_.push_back(made.release());
    return folders_.back();
}

OutputTree::Target OutputTree::Examine(std::string_view path) {
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr) return failure == Target::Missing ? Target::Other : failure;
    if (name.empty() || QUILVAR_FAULT()) return Target::Other;
    return TargetOfAttributes(::GetFileAttributesW((folder->path + WidePath(name)).c_str()));
}

// A file just made: refused (removed) when the system put it outside the destination,
// through a link that no check by name could see. Where the system cannot tell a file's
// final path (wine, past 260 characters), the folders held open on the way stand for it.
bool OutputTree::KeptBelow(std::string_view path, File &file) {
    const std::wstring final = FinalPath(reinterpret_cast<HANDLE>(file.handle_));
    if (final.empty() || LiesBelow(final, rootFinal_)) return true;
    Discard(path, file);
    return false;
}

bool OutputTree::CreateNew(std::string_view path, File &file, uint32_t) {
    file.Close();
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr || name.empty() || QUILVAR_FAULT()) return false;
    const HANDLE made = ::CreateFileW((folder->path + WidePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) return false;
    file.handle_ = reinterpret_cast<intptr_t>(made);
    QUILVAR_COUNT_FILE(1);
    return KeptBelow(path, file);
}

bool OutputTree::CreateBeside(std::string_view path, File &file) {
    file.Close();
    pending_.clear();
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr || name.empty() || QUILVAR_FAULT()) return false;
    File existing;
    existing.handle_ = reinterpret_cast<intptr_t>(
        ::CreateFileW((folder->path + WidePath(name)).c_str(), GENERIC_READ | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!existing.IsOpen()) return false;
    QUILVAR_COUNT_FILE(1);
    HANDLE made = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; made == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        const std::string beside = TemporaryName("", UniqueTag());
        made = ::CreateFileW((folder->path + WidePath(beside)).c_str(),
                             GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    if (made == INVALID_HANDLE_VALUE) return false;
    file.handle_ = reinterpret_cast<intptr_t>(made);
    QUILVAR_COUNT_FILE(1);
    pending_ = "beside";
    if (!KeptBelow(path, file)) return false;
    if (!CarryOverMetadata(existing, file)) {
        Discard(path, file);
        return false;
    }
    return true;
}

bool OutputTree::Replace(std::string_view path, File &file) {
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, false, failure);
    if (folder == nullptr || !file.IsOpen() || QUILVAR_FAULT()) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(file.handle_);
    const std::wstring target = folder->path + WidePath(name);
    std::vector<char> block(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(block.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(block.size()))) return false;
    pending_.clear();
    return true;
}

void OutputTree::Discard(std::string_view, File &file) noexcept {
    if (file.IsOpen()) SetDeleteDisposition(reinterpret_cast<HANDLE>(file.handle_), true);
    pending_.clear();
    file.Close();
}

bool OutputTree::SetLastWriteTime(File &file, const LocalTime &time) {
    if (time.year > 30827 || !file.IsOpen()) return false;
    const auto word = [](int value) { return static_cast<WORD>(value < 0 || value > 0xFFFF ? 0xFFFF : value); };
    SYSTEMTIME fields{};
    fields.wYear = word(time.year);
    fields.wMonth = word(time.month);
    fields.wDay = word(time.day);
    fields.wHour = word(time.hour);
    fields.wMinute = word(time.minute);
    fields.wSecond = word(time.second);
    FILETIME local, written;
    if (!::SystemTimeToFileTime(&fields, &local) || !::LocalFileTimeToFileTime(&local, &written)) return false;
    if (QUILVAR_FAULT()) return false;
    return ::SetFileTime(reinterpret_cast<HANDLE>(file.handle_), nullptr, nullptr, &written) != 0;
}

bool OutputTree::SetAttributes(File &file, uint32_t attributes) {
    if (!file.IsOpen() || QUILVAR_FAULT()) return false;
    // The bits a file may be given; the rest of an entry's word (a directory bit, a POSIX
    // mode above) would make the system refuse the whole word.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};  // times 0: unchanged
    basic.FileAttributes = attributes & kSettable;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(reinterpret_cast<HANDLE>(file.handle_), FileBasicInfo, &basic,
                                        sizeof basic) != 0;
}

// ---- Process -----------------------------------------------------------------------------

bool IsCodeAddress(const void *address) {
    return address != nullptr && !::IsBadCodePtr(reinterpret_cast<FARPROC>(const_cast<void *>(address)));
}

void Sleep(uint32_t milliseconds) { ::Sleep(QUILVAR_PAUSE(milliseconds)); }

void *ThreadValue() noexcept { return threadIndex != TLS_OUT_OF_INDEXES ? ::TlsGetValue(threadIndex) : nullptr; }

// SetThreadValue is defined with the load hooks below: how a thread's end is noticed
// depends on whether this is the DLL.

}  // namespace quilvar::platform

// Loading and unloading.
namespace {

void Load() {
    quilvar::platform::threadIndex = ::TlsAlloc();
    quilvar::LibraryLoad();
}

void Unload() {
    quilvar::LibraryUnload();
    if (quilvar::platform::threadIndex != TLS_OUT_OF_INDEXES) {
        ::TlsFree(quilvar::platform::threadIndex);
        quilvar::platform::threadIndex = TLS_OUT_OF_INDEXES;
    }
}

void ThreadEnded() {
    void *value = quilvar::platform::ThreadValue();
    if (value == nullptr) return;
    ::TlsSetValue(quilvar::platform::threadIndex, nullptr);
    quilvar::ReleaseResultArea(value);
}

}  // namespace

#ifdef QUILVAR_BUILDING_DLL

bool quilvar::platform::SetThreadValue(void *value) noexcept {
    return threadIndex != TLS_OUT_OF_INDEXES && ::TlsSetValue(threadIndex, value) != 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        Load();
        break;
    case DLL_THREAD_DETACH:
        ThreadEnded();
        break;
    case DLL_PROCESS_DETACH:
        Unload();
        break;
    default:
        break;
    }
    return TRUE;
}

#else

// Linked into a program rather than built as the DLL (the tests do this): the library is
// loaded with the program, and a thread's result area goes when the thread ends.
namespace {

struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        if (armed) ThreadEnded();
    }
};
thread_local ThreadEnd threadEnd;

struct ProgramLoad {
    ProgramLoad() { Load(); }
    ~ProgramLoad() { Unload(); }
} programLoad;

}  // namespace

bool quilvar::platform::SetThreadValue(void *value) noexcept {
    if (threadIndex == TLS_OUT_OF_INDEXES || !::TlsSetValue(threadIndex, value)) return false;
    threadEnd.armed = true;
    return true;
}

#endif
