// The platform operations on Windows: the system's own, always in their wide form. The
// library's text is UTF-8 here, turned into the system's UTF-16 one to one, so that every
// name the system can hold is written, read and listed exactly; only the caller's side
// knows a code page. This file: times, attributes, files and directories, the process and
// the load hooks; the text is in platform_win32_text.cpp, the update primitives in
// platform_win32_update.cpp, the output tree in platform_win32_output.cpp, what they share
// in win32_common.h.

#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "failure.h"
#include "hand_over.h"

#include "fault_seam.h"
#include "utf8.h"
#include "win32_common.h"  // with <windows.h>

namespace quilvar::platform {

namespace {

uint64_t FromFiletime(const FILETIME &time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Windows file functions take at most DWORD-sized transfers.
constexpr size_t kLargestTransfer = 0x40000000;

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

// A file time as local time; empty where it has no calendar form.
std::optional<LocalTime> LocalOf(const FILETIME &written) {
    FILETIME local;
    SYSTEMTIME fields;
    if (::FileTimeToLocalFileTime(&written, &local) && ::FileTimeToSystemTime(&local, &fields))
        return FromSystemTime(fields);
    return std::nullopt;
}

DWORD threadIndex = TLS_OUT_OF_INDEXES;

}  // namespace

// ---- Times -------------------------------------------------------------------------------

// The system's own conversions between UTC and local file times use the offset in effect
// now, as the library wants.

bool ReadLastWriteTime(std::string_view path, std::optional<LocalTime> &time) {
    if (QUILVAR_FAULT()) return false;
    const HANDLE file = OpenForTime(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return FailedAt(SystemPath(path), false);
    FILETIME written;
    const bool ok = ::GetFileTime(file, nullptr, nullptr, &written) != 0 || SystemFailure(false);
    ::CloseHandle(file);
    if (!ok) return false;
    time = LocalOf(written);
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
    if (file == INVALID_HANDLE_VALUE) return FailedAt(SystemPath(path));
    const bool ok = ::SetFileTime(file, nullptr, nullptr, &written) != 0 || SystemFailure(false);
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
    return ::SetFileAttributesW(SystemPath(path).c_str(), attributes) != 0 || SystemFailure(false);
}

// Windows keeps no POSIX mode: entries keep their MS-DOS attributes only.
uint32_t PosixMode(std::string_view) { return 0; }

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
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ::SetLastError(error);
            return FailedAt(folder);
        }
        // A file where a folder is to be: no folder of that name is there.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            ::SetLastError(ERROR_PATH_NOT_FOUND);
            return SystemFailure(false);
        }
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
    if (base.size() < 4 ||
        !(equalsIgnoringCase(base.substr(0, 3), "COM") || equalsIgnoringCase(base.substr(0, 3), "LPT")))
        return false;
    const std::string_view number = base.substr(3);
    // A digit, or the superscript one, two or three (U+00B9, U+00B2, U+00B3), which name
    // the same ports.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

int64_t FileSize(std::string_view path) {
    if (path.empty() || QUILVAR_FAULT()) return -1;
    const std::wstring terminated = SystemPath(path);
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileExW(terminated.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // A drive or a path ending in a separator is no match for a search, but a directory.
        const DWORD attributes = ::GetFileAttributesW(terminated.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? -2 : -1;
    }
    ::FindClose(search);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
    return static_cast<int64_t>((static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
}

namespace {

bool IdentityOf(std::string_view path, uint64_t &volume, uint64_t &fileIndex) {
    if (path.empty()) return false;
    // No access asked for: this works while another handle keeps the file to itself.
    const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!ok) return false;
    volume = info.dwVolumeSerialNumber;
    fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

}  // namespace

bool IsSameFile(std::string_view first, std::string_view second) {
    if (QUILVAR_FAULT()) return false;
    uint64_t volumeA = 0, indexA = 0, volumeB = 0, indexB = 0;
    return IdentityOf(first, volumeA, indexA) && IdentityOf(second, volumeB, indexB) && volumeA == volumeB &&
           indexA == indexB;
}

bool FileIdentity(std::string_view path, uint64_t &volume, uint64_t &fileIndex) {
    return !QUILVAR_FAULT() && IdentityOf(path, volume, fileIndex);
}

namespace {

// Identity, size and times through an open handle (no type query: under wine it touches the
// file's times, and a device has no file information to give).
bool StampOfHandle(HANDLE file, FileStamp &stamp, bool noting) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(file, &info) == 0) return noting ? SystemFailure(false) : false;
    // A folder is no archive to read.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (noting) NoteFailure(Cause::AccessDenied);
        return false;
    }
    stamp.volume = info.dwVolumeSerialNumber;
    stamp.fileIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamp.lastWrite = static_cast<int64_t>(FromFiletime(info.ftLastWriteTime));
    FILE_BASIC_INFO basic;
    stamp.change = ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0
                       ? basic.ChangeTime.QuadPart
                       : 0;
    return true;
}

// Ticks of 100 ns: NTFS and ReFS keep fine times; FAT, exFAT, network shares and the unknown
// get the coarse step.
int64_t TimeStepOf(HANDLE file) {
    wchar_t system[MAX_PATH + 1] = {};
    const bool fine = ::GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, system,
                                                      MAX_PATH + 1) != 0 &&
                      (::lstrcmpiW(system, L"NTFS") == 0 || ::lstrcmpiW(system, L"ReFS") == 0);
    return fine ? 200000 : 20000000;
}

}  // namespace

// A probe: a call that goes on when it fails (to open the file itself) notes nothing here.
bool StampOfPath(std::string_view path, FileStamp &stamp) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    // For its attributes alone and sharing everything: another program may replace, write
    // or delete the file meanwhile, and this handle never stands in its way.
    const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    QUILVAR_COUNT_FILE(1);
    const bool ok = StampOfHandle(file, stamp, false);
    ::CloseHandle(file);
    QUILVAR_COUNT_FILE(-1);
    return ok;
}

bool KeepsFilesOpen() { return false; }

bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FailedAt(SystemPath(path), false);
    QUILVAR_COUNT_FILE(1);
    struct Closer {
        HANDLE file;
        ~Closer() {
            ::CloseHandle(file);
            QUILVAR_COUNT_FILE(-1);
        }
    } closer{file};  // also when the tail cannot be allocated
    bool ok = StampOfHandle(file, stamp, true);
    if (ok) {
        stamp.timeStep = TimeStepOf(file);
        const auto length = static_cast<size_t>(std::min<int64_t>(stamp.size, static_cast<int64_t>(tailLength)));
        tail.resize(length);
        LARGE_INTEGER at;
        at.QuadPart = stamp.size - static_cast<int64_t>(length);
        ok = ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0 || SystemFailure(false);
        size_t done = 0;
        while (ok && done < length) {
            DWORD got = 0;
            ok = (::ReadFile(file, tail.data() + done, static_cast<DWORD>(std::min(length - done, kLargestTransfer)),
                             &got, nullptr) != 0 ||
                  SystemFailure(false)) &&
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
    const HANDLE search = ::FindFirstFileExW(SystemPath(mask).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                             nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return FailedAt(SystemPath(mask), false);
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
    return SystemFailure(false);
}

bool ReplaceByRename(std::string_view from, std::string_view to, bool durable) {
    if (QUILVAR_FAULT()) return false;
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    return ::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), flags) != 0 || SystemFailure(false);
}

bool RemoveFile(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    const std::wstring terminated = SystemPath(path);
    if (::DeleteFileW(terminated.c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || FailedAt(terminated);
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
        file = ::CreateFileW(terminated.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (IsOpen()) {
        QUILVAR_COUNT_FILE(1);
        return true;
    }
    return FailedAt(terminated, mode != Mode::ReadExisting && mode != Mode::ReadArchive);
}

int64_t File::Read(void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return -1;
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &count, nullptr)) return SystemFailure(-1);
    return count;
}

int64_t File::ReadAt(void *buffer, size_t size, uint64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD count = 0;
    const DWORD wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &count, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : SystemFailure(-1);
    return count;
}

bool File::Stamp(FileStamp &stamp) {
    if (!IsOpen() || QUILVAR_FAULT() || !StampOfHandle(reinterpret_cast<HANDLE>(handle_), stamp, true)) return false;
    stamp.timeStep = TimeStepOf(reinterpret_cast<HANDLE>(handle_));
    return true;
}

bool File::Write(const void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    const char *bytes = static_cast<const char *>(buffer);
    while (size > 0) {
        DWORD count = 0;
        const DWORD wanted = static_cast<DWORD>(size < kLargestTransfer ? size : kLargestTransfer);
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, wanted, &count, nullptr))
            return SystemFailure(false);
        // A write of nothing is a full disk that says nothing.
        if (count == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return SystemFailure(false);
        }
        bytes += count;
        size -= count;
    }
    return true;
}

int64_t File::Size() {
    LARGE_INTEGER size;
    if (!IsOpen() || QUILVAR_FAULT()) return -1;
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return SystemFailure(-1);
    return size.QuadPart;
}

bool File::Describe(Facts &facts) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    if (::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &info) == 0) return SystemFailure(false);
    facts.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    facts.dated = true;
    facts.lastWrite = LocalOf(info.ftLastWriteTime);
    facts.attributes = info.dwFileAttributes;
    facts.posixMode = 0;  // Windows keeps no POSIX mode
    return true;
}

bool File::OpenToRead(std::string_view path, Facts &facts) {
    if (!Open(path, Mode::ReadExisting)) return false;
    if (Describe(facts)) return true;
    Close();
    return false;
}

bool File::Seek(int64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = position;
    return ::SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN) != 0 || SystemFailure(false);
}

bool File::Truncate(int64_t size) {
    if (!IsOpen() || QUILVAR_FAULT() || size < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = size;
    const HANDLE file = reinterpret_cast<HANDLE>(handle_);
    return (::SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0 && ::SetEndOfFile(file) != 0) ||
           SystemFailure(false);
}

bool File::Flush() {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    return ::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0 || SystemFailure(false);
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

bool CopyFileRange(File &source, int64_t from, File &target, int64_t to, int64_t length) {
    if (!source.IsOpen() || !target.IsOpen() || from < 0 || to < 0 || length < 0 || QUILVAR_FAULT()) return false;
    if (!source.Seek(from) || !target.Seek(to)) return false;
    std::vector<char> block(1 << 20);
    while (length > 0) {
        const int64_t got = source.Read(block.data(), static_cast<size_t>(std::min<int64_t>(length, block.size())));
        if (got <= 0) return false;
        if (!target.Write(block.data(), static_cast<size_t>(got))) return false;
        length -= got;
    }
    return true;
}

// ---- Process -----------------------------------------------------------------------------

bool IsCodeAddress(const void *address) {
    return address != nullptr && !::IsBadCodePtr(reinterpret_cast<FARPROC>(const_cast<void *>(address)));
}

void Sleep(uint32_t milliseconds) { ::Sleep(QUILVAR_PAUSE(milliseconds)); }

void WatchForks(const ForkHooks &) noexcept {}  // Windows has no fork

Cause CauseOfSystemError() noexcept {
    switch (::GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return Cause::AccessDenied;
    case ERROR_WRITE_PROTECT:
        return Cause::ReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which mingw's headers lack
        return Cause::NoSpace;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return Cause::NameTooLong;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return Cause::NoSuchFile;
    case ERROR_TOO_MANY_OPEN_FILES:
        return Cause::TooManyOpenFiles;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return Cause::OutOfMemory;
    default:
        return Cause::SystemError;
    }
}

void *ThreadValue() noexcept { return threadIndex != TLS_OUT_OF_INDEXES ? ::TlsGetValue(threadIndex) : nullptr; }

// SetThreadValue is defined with the load hooks below: how a thread's end is noticed
// depends on whether this is the DLL.

}  // namespace quilvar::platform

// Loading and unloading.
namespace {

void Load() {
    quilvar::platform::threadIndex = ::TlsAlloc();
    quilvar::platform::SystemLoaded();
}

void Unload() {
    quilvar::platform::SystemUnloading();
    if (quilvar::platform::threadIndex != TLS_OUT_OF_INDEXES) {
        ::TlsFree(quilvar::platform::threadIndex);
        quilvar::platform::threadIndex = TLS_OUT_OF_INDEXES;
    }
}

void ThreadEnded() {
    void *value = quilvar::platform::ThreadValue();
    if (value == nullptr) return;
    ::TlsSetValue(quilvar::platform::threadIndex, nullptr);
    quilvar::platform::ThreadValueEnded(value);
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
