// What the POSIX platform files share: paths as the system takes them, opening without
// interruption, the temporary names, and the time range and conversions. Included only by
// platform_posix*.cpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "failure.h"
#include "platform.h"

namespace quilvar::platform {

// The path as the system's functions take it: "\\" is a separator too.
inline std::string SystemPath(std::string_view path) {
    std::string out(path);
    for (char &c : out)
        if (c == '\\') c = '/';
    return out;
}

inline bool IsReadOnly(const struct stat &info) { return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Notes errno as the call's cause, except EEXIST: that is an exclusive create's answer,
// which its caller judges. Returns false, the failure result.
inline bool Refused() noexcept {
    if (errno != EEXIST) NoteSystemFailure();
    return false;
}

// Notes why opening an existing file failed: a write refused to a regular file without
// write permission is "read-only", as the file's own bits say.
inline void NoteOpenFailure(const char *systemPath, bool writing) noexcept {
    const int error = errno;
    struct stat info;
    if (writing && (error == EACCES || error == EPERM) && ::stat(systemPath, &info) == 0 && S_ISREG(info.st_mode) &&
        IsReadOnly(info)) {
        NoteFailure(Cause::ReadOnly);
        return;
    }
    errno = error;
    NoteSystemFailure();
}

inline int OpenNoInterrupt(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// 64 bits mixed so that neighbouring inputs give unrelated names (splitmix64's finish).
inline uint64_t Mixed(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// The folder part of a system path with its "/" ("" for a bare name).
inline std::string FolderWithSlash(const std::string &systemPath) {
    const size_t slash = systemPath.rfind('/');
    return slash == std::string::npos ? std::string() : systemPath.substr(0, slash + 1);
}

// A temporary name in a folder ("" or ending in "/"): a leading "." keeps it out of
// listings and patterns, the form says whose it is.
inline std::string TemporaryName(const std::string &folder, uint64_t tag) {
    char name[32];
    std::snprintf(name, sizeof name, ".qv%016llx.qvtmp", static_cast<unsigned long long>(tag));
    return folder + name;
}

// A tag no other process or thread picks: the process, the clock and a counter.
inline uint64_t UniqueTag() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<uint64_t> counter{0};  // one-shot calls may run on several threads
    return Mixed((static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ << 20) ^ static_cast<uint64_t>(now.tv_nsec) ^
                 (static_cast<uint64_t>(now.tv_sec) << 32));
}

// The tag of a file's own temporary name: the same for every holder of its turn.
inline uint64_t FileTag(const struct stat &info) {
    return Mixed(Mixed(static_cast<uint64_t>(info.st_dev)) ^ static_cast<uint64_t>(info.st_ino));
}

// The range of a Windows file time, in seconds since 1970: 1601-01-01 00:00:00 to
// 30828-09-14 02:48:05, the last whole second below 2^63 ticks of 100 ns.
inline constexpr int64_t kFirstFileSecond = -11644473600;
inline constexpr int64_t kLastFileSecond = std::numeric_limits<int64_t>::max() / 10000000 + kFirstFileSecond;

// The offset of local time from UTC now, in seconds: the one offset every conversion uses.
inline int64_t LocalOffsetNow() {
    const time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// The seconds since 1970 of fields that name a time of the years a file time holds
// (1601 to 30827, as Windows takes them).
inline bool SecondsOf(const LocalTime &fields, int64_t &seconds) {
    using namespace std::chrono;
    if (fields.year < 1601 || fields.year > 30827 || fields.month < 1 || fields.month > 12 || fields.day < 1 ||
        fields.day > 31 || fields.hour < 0 || fields.hour > 23 || fields.minute < 0 || fields.minute > 59 ||
        fields.second < 0 || fields.second > 59)
        return false;
    const year_month_day date{year(fields.year), month(static_cast<unsigned>(fields.month)),
                              day(static_cast<unsigned>(fields.day))};
    if (!date.ok()) return false;  // April 31, February 29 outside a leap year
    seconds = duration_cast<std::chrono::seconds>(sys_days(date).time_since_epoch()).count() + fields.hour * 3600 +
              fields.minute * 60 + fields.second;
    return true;
}

// The folder part of a system path ("." for a bare name), and the name after it.
inline std::string FolderOf(const std::string &systemPath) {
    const size_t slash = systemPath.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : systemPath.substr(0, slash);
}

}  // namespace quilvar::platform
