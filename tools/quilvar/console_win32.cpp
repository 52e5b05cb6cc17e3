/*
 * Gives the tool its Windows console, output and file functions. Paths come in as text in the
 * active code page, pass through Wide to the UTF-16 system calls, and go back through Narrow. Stat
 * and ListFolder share TargetAttributes to see through links, and IsRegular to tell plain files
 * from folders and devices. The console handler records Ctrl+C in two atomics, which AskLine looks
 * at after each character. TakeStandardOutput comes before WriteTakenOutput, which needs the
 * descriptor it returns.
 */
#include "console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <random>

#include "tool.h"

namespace quilvar::tool {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};

// _isatty is true for any character device, NUL included: only a console is a terminal.
bool IsTerminal(std::FILE *stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges lie inside the window, hence the +1: columns 0 to 119 make 120. The window is
        // measured, not the screen buffer, which can be wider.
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 10) return width;
    }
    return 80;
}

bool ReadPassword(const char *prompt, std::string &password) {
    HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool canHide = GetConsoleMode(input, &mode) != 0;
    if (canHide) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    password.clear();
    char c;
    DWORD count = 0;
    while (ReadFile(input, &c, 1, &count, nullptr) && count == 1 && c != '\n') {
        if (c != '\r') password += c;
    }
    // The mode belongs to the console and outlives this handle, so without this echo would stay
    // off.
    if (canHide) SetConsoleMode(input, mode);
    CloseHandle(input);
    std::fputs("\n", stderr);
    return true;
}

bool AskLine(const char *prompt, std::string &answer) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    answer.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (interrupted) return false;
        if (c == '\n') return true;
        // In binary mode Enter arrives as CR LF; without this test "y" would come back with a
        // carriage return and match none of the answers that extract accepts.
        if (c != '\r') answer += static_cast<char>(c);
    }
    return false;
}

bool CallerTextIsUtf8() { return GetACP() == CP_UTF8; }

void UseBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The manifest makes the tool's text UTF-8; the console is told to show it so.
    SetConsoleOutputCP(CP_UTF8);
}

int TakeStandardOutput() {
    std::fflush(stdout);
    const int kept = _dup(_fileno(stdout));
    // Unlike the POSIX call, _dup2 returns 0 for success, not the new descriptor. From here on,
    // text printed to stdout goes to standard error and kept leads to the real output.
    if (kept < 0 || _dup2(_fileno(stderr), _fileno(stdout)) != 0) return -1;
    _setmode(kept, _O_BINARY);
    return kept;
}

bool WriteTakenOutput(int descriptor, const char *data, size_t size) {
    while (size > 0) {
        // _write takes an unsigned count and returns an int, so the data goes out in pieces of at
        // most 1 MiB: 3,000,000 bytes take two of 1,048,576 and one of 902,848 if no write falls
        // short.
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1u << 20));
        const int wrote = _write(descriptor, data, chunk);
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

std::string ShownName(const std::string &callerSideName) { return callerSideName; }

// Goes from the active code page through UTF-16 to UTF-8, calling each conversion once for the
// size and once for the text. In code page 1252 the byte E9 becomes U+00E9 and then C3 A9, so wide
// is 1 and narrow is 2. If a size call fails, the text is returned as it came.
std::string Utf8Text(const std::string &callerSideText) {
    if (callerSideText.empty()) return callerSideText;
    const int size = static_cast<int>(callerSideText.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, callerSideText.data(), size, nullptr, 0);
    if (wide <= 0) return callerSideText;
    std::wstring utf16(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, callerSideText.data(), size, utf16.data(), wide);
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return callerSideText;
    std::string out(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, out.data(), narrow, nullptr, nullptr);
    return out;
}

// ---- Files: through the wide functions only ------------------------------------------------

namespace {

// The tool's text (its code page's: UTF-8 by its manifest) as UTF-16, and back.
std::wstring Wide(const std::string &text) {
    // The conversion calls treat a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
    if (wide > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, out.data(), wide);
    return out;
}

std::string Narrow(const std::wstring &text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int narrow = WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0) WideCharToMultiByte(CP_ACP, 0, text.data(), size, out.data(), narrow, nullptr, nullptr);
    return out;
}

// A path's file opened for nothing but its information (links followed, folders too).
HANDLE OpenForInformation(const std::wstring &path) {
    // Access 0 asks for metadata only, and full sharing keeps this handle out of the way of
    // others. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened.
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The attributes of what a path names, links followed; false when nothing is there.
bool TargetAttributes(const std::wstring &path, DWORD &attributes, long long &size) {
    const HANDLE file = OpenForInformation(path);
    if (file == INVALID_HANDLE_VALUE) {
        // Held open without sharing (or a device): what the folder says of it.
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
        attributes = data.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
        size = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Anything but a disk file, such as a pipe or a console, is reported as a device of size 0,
    // which IsRegular turns away.
    const bool disk = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    attributes = disk ? info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT)
                      : FILE_ATTRIBUTE_DEVICE;
    size = disk ? (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
    return true;
}

bool IsRegular(DWORD attributes) { return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0; }

}  // namespace

FileState Stat(const std::string &path, bool ownLink) {
    FileState state;
    const std::wstring wide = Wide(path);
    DWORD attributes = 0;
    long long size = 0;
    WIN32_FILE_ATTRIBUTE_DATA own;
    // With ownLink a link is judged without opening its target, so one that leads nowhere still
    // exists. Other paths go on to TargetAttributes.
    if (ownLink && GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &own) &&
        (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        state.exists = true;  // a link itself: neither a folder nor a regular file
        return state;
    }
    if (!TargetAttributes(wide, attributes, size)) return state;
    state.exists = true;
    state.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    state.regular = IsRegular(attributes);
    if (state.regular) state.size = size;
    return state;
}

uint32_t FileEntryDate(const std::string &path) {
    const HANDLE file = OpenForInformation(Wide(path));
    if (file == INVALID_HANDLE_VALUE) return 0;
    FILETIME written, local;
    SYSTEMTIME fields;
    const bool read = GetFileTime(file, nullptr, nullptr, &written) != 0;
    CloseHandle(file);
    // FileTimeToLocalFileTime applies the offset in force now, not the one at the file's date, as
    // the POSIX side does. A failure gives 0, which no packed date equals, since month and day are
    // at least 1.
    if (!read || !FileTimeToLocalFileTime(&written, &local) || !FileTimeToSystemTime(&local, &fields)) return 0;
    if (fields.wYear < 1980) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    if (fields.wYear > 2107) return 0xFF9FBF7Du;              // 2107-12-31 23:59:58
    // wMonth already counts from 1, so nothing is added. Seconds are halved to fit five bits: 59
    // is stored as 29 and reads back as 58.
    return static_cast<uint32_t>(fields.wYear - 1980) << 25 | static_cast<uint32_t>(fields.wMonth) << 21 |
           static_cast<uint32_t>(fields.wDay) << 16 | static_cast<uint32_t>(fields.wHour) << 11 |
           static_cast<uint32_t>(fields.wMinute) << 5 | static_cast<uint32_t>(fields.wSecond / 2);
}

std::FILE *OpenFile(const std::string &path, const char *mode) {
    return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

std::string AbsolutePath(const std::string &path) {
    const std::wstring wide = Wide(path.empty() ? std::string(".") : path);
    // With no buffer the call returns the size including the terminator, and then the length
    // without it: 8 and 7 for C:\work. A length not below the size means the path did not fit
    // after all, and the result is empty.
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
    const DWORD length = full.empty()
                             ? 0
                             : GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return std::string();
    full.resize(length);
    return Narrow(full);
}

std::string CurrentFolder() {
    std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
    const DWORD length = folder.empty() ? 0 : GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) return std::string();
    folder.resize(length);
    return Narrow(folder);
}

bool ChangeFolder(const std::string &path) { return SetCurrentDirectoryW(Wide(path).c_str()) != 0; }

bool ListFolder(const std::string &folder, std::vector<FolderItem> &items) {
    items.clear();
    std::wstring base = Wide(folder.empty() ? std::string(".") : folder);
    // base serves both the search pattern and the path of each link below, so it has to end in a
    // separator.
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW((base + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderItem item;
        item.name = Narrow(name);
        item.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        DWORD attributes = found.dwFileAttributes;
        long long size = 0;
        // A link is judged by its target. One that leads nowhere is still listed, marked as a
        // device so that it is neither a folder nor a regular file.
        if (item.link && !TargetAttributes(base + name, attributes, size)) attributes = FILE_ATTRIBUTE_DEVICE;
        item.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        item.regular = IsRegular(attributes);
        items.push_back(item);
    } while (FindNextFileW(search, &found));
    // Read before FindClose, which could replace the error. An end other than running out of
    // entries means a partial list, and the result is false.
    const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return whole;
}

bool SameFile(const std::string &one, const std::string &other) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string *paths[2] = {&one, &other};
    for (int k = 0; k < 2; ++k) {
        const HANDLE file = OpenForInformation(Wide(*paths[k]));
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(file, &info[k]) != 0;
        CloseHandle(file);
        if (!ok) return false;
    }
    // Volume serial number and file index together identify a file, so two hard links to it, or a
    // link and its target, compare as the same.
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

std::string MakeScratchFolder() {
    std::wstring base(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(base.size()), base.data());
    if (length == 0 || length >= base.size()) return std::string();
    base.resize(length);
    std::random_device random;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::wstring candidate = base + L"quilvar-" + std::to_wstring(random());
        // Fails when the name is taken, so a returned folder is one this call made.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return Narrow(candidate);
    }
    return std::string();
}

void RemoveScratchFolder(const std::string &folder) {
    std::vector<FolderItem> items;
    const std::wstring base = Wide(folder) + L"\\";
    ListFolder(folder, items);
    for (const FolderItem &item : items) {
        const std::wstring path = base + Wide(item.name);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // the entry may have made it read-only
        DeleteFileW(path.c_str());
    }
    // RemoveDirectoryW takes only an empty folder, so the files have to go first.
    RemoveDirectoryW(Wide(folder).c_str());
}

long long AvailableBytes(const std::string &path) {
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(Wide(path).c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<long long>(available.QuadPart);
}

namespace {
// The system calls this on a thread of its own, hence the atomics. FALSE passes other events, such
// as closing the console, to the next handler; TRUE keeps the default one from ending the process.
BOOL WINAPI OnInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interruptSignal = 2;  // as SIGINT: exit status 130
    interrupted = true;
    return TRUE;
}
}  // namespace

// The handler stays in place, so unlike on POSIX a second Ctrl+C is recorded too and does not end
// the process.
void InstallInterruptHandler() { SetConsoleCtrlHandler(OnInterrupt, TRUE); }

}  // namespace quilvar::tool
