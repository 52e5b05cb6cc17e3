#include "test_platform.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#endif

namespace quilvar::test {

#if defined(_WIN32)

namespace {
constexpr int64_t kEpochTicks = 116444736000000000LL;
}

int64_t AccessTime(const std::string &path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    FILETIME accessed;
    const BOOL ok = GetFileTime(file, nullptr, &accessed, nullptr);
    CloseHandle(file);
    if (!ok) return -1;
    const int64_t ticks = (static_cast<int64_t>(accessed.dwHighDateTime) << 32) | accessed.dwLowDateTime;
    return (ticks - kEpochTicks) / 10000000;
}

bool SetAccessTime(const std::string &path, int64_t seconds) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const int64_t ticks = seconds * 10000000 + kEpochTicks;
    FILETIME accessed;
    accessed.dwLowDateTime = static_cast<DWORD>(ticks);
    accessed.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    const BOOL ok = SetFileTime(file, nullptr, &accessed, nullptr);
    CloseHandle(file);
    return ok != 0;
}

const void *InaccessibleAddress() {
    static void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    return page;
}

bool SetTimeZone(const char *) { return false; }

bool MakeDirectoryLink(const std::string &, const std::string &) { return false; }

#else

int64_t AccessTime(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_atim.tv_sec) : -1;
}

bool SetAccessTime(const std::string &path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

const void *InaccessibleAddress() {
    static void *page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

bool SetTimeZone(const char *zone) {
    if (::setenv("TZ", zone, 1) != 0) return false;
    ::tzset();
    return true;
}

bool MakeDirectoryLink(const std::string &target, const std::string &link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

#endif

}  // namespace quilvar::test
