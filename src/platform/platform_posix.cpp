// The platform operations on POSIX systems: stand-ins that behave as the library expects
// the Windows operations to. The caller's code page is UTF-8, the archive's is code page
// 437 (code_pages.cpp); "\\" separates directories as "/" does. POSIX.1-2008 throughout
// (and BSD's flock), but for the calls of Linux's own, each behind a function with a
// portable answer: FICLONE, copy_file_range and /proc/self/maps below, O_TMPFILE, linkat
// through /proc/self/fd, renameat2, open-file-description locks and extended attributes
// beside the new files further down.

#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/file.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include "fault_seam.h"
#include "lifecycle.h"

namespace quilvar::platform {

namespace {

// ---- What only Linux has -----------------------------------------------------------------

// Makes the empty `to` share the data of `from` (the FICLONE ioctl: btrfs, XFS); false
// where the file system or the system cannot.
bool CloneFile(int from, int to) {
#if defined(__linux__)
    return ::ioctl(to, FICLONE, from) == 0;
#else
    (void)from, (void)to;
    return false;
#endif
}

// Copies up to `length` bytes inside the system, as copy_file_range does; elsewhere fails
// with ENOSYS, which sends the caller to read and write.
ssize_t CopyRange(int from, off_t *in, int to, off_t *out, size_t length) {
#if defined(__linux__)
    return ::copy_file_range(from, in, to, out, length, 0);
#else
    (void)from, (void)in, (void)to, (void)out, (void)length;
    errno = ENOSYS;
    return -1;
#endif
}

// How far apart two writes to a file may be and still get the same times, in nanoseconds:
// 2 seconds on file systems whose times are coarse by nature (FAT, exFAT) or set by another
// machine (network file systems), and wherever the kind is not known; 20 ms elsewhere.
int64_t TimeStepOf(int fd) {
    constexpr int64_t kCoarse = 2000000000, kFine = 20000000;
#if defined(__linux__)
    struct statfs info;
    if (::fstatfs(fd, &info) != 0) return kCoarse;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE: whatever lies behind it
    case 0x564c:      // NCP
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
    case 0x00C36400:  // Ceph
        return kCoarse;
    default:
        return kFine;
    }
#else
    (void)fd;
    return kCoarse;
#endif
}

// The process's memory mappings, a line each ("start-end permissions ..." as
// /proc/self/maps gives them), or null where the system lists none.
FILE *OpenMappings() {
#if defined(__linux__)
    return std::fopen("/proc/self/maps", "re");
#else
    return nullptr;
#endif
}

// ---- Files -------------------------------------------------------------------------------

// The path as the system's functions take it: "\\" is a separator too.
std::string SystemPath(std::string_view path) {
    std::string out(path);
    for (char &c : out)
        if (c == '\\') c = '/';
    return out;
}

bool IsReadOnly(const struct stat &info) { return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

int OpenNoInterrupt(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens an existing regular file; for writing, also not a read-only one, even for a user
// whom the system would let write it. Opened without blocking, so that a named pipe or a
// device is refused at once rather than waited on.
int OpenExisting(std::string_view path, int flags) {
    const std::string systemPath = SystemPath(path);
    const int fd = OpenNoInterrupt(systemPath.c_str(), flags | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (writing && IsReadOnly(info)) ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Opens an existing file for reading and writing as it is: a regular file that is not
// read-only (even for a user whom the system would let write it), or a device (an archive
// written to /dev/full fails as a full disk does). Without blocking: a pipe is refused.
int OpenForUpdate(std::string_view path) {
    const int fd = OpenNoInterrupt(SystemPath(path).c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) ||
        (S_ISREG(info.st_mode) && IsReadOnly(info)) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// 64 bits mixed so that neighbouring inputs give unrelated names (splitmix64's finish).
uint64_t Mixed(uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    return value ^ (value >> 31);
}

// The folder part of a system path with its "/" ("" for a bare name).
std::string FolderWithSlash(const std::string &systemPath) {
    const size_t slash = systemPath.rfind('/');
    return slash == std::string::npos ? std::string() : systemPath.substr(0, slash + 1);
}

// A temporary name in a folder ("" or ending in "/"): a leading "." keeps it out of
// listings and patterns, the form says whose it is.
std::string TemporaryName(const std::string &folder, uint64_t tag) {
    char name[32];
    std::snprintf(name, sizeof name, ".qv%016llx.qvtmp", static_cast<unsigned long long>(tag));
    return folder + name;
}

// A tag no other process or thread picks: the process, the clock and a counter.
uint64_t UniqueTag() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<uint64_t> counter{0};  // one-shot calls may run on several threads
    return Mixed((static_cast<uint64_t>(::getpid()) << 40) ^ (counter++ << 20) ^
                 static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 32));
}

// The tag of a file's own temporary name: the same for every holder of its turn.
uint64_t FileTag(const struct stat &info) {
    return Mixed(Mixed(static_cast<uint64_t>(info.st_dev)) ^ static_cast<uint64_t>(info.st_ino));
}

// ---- Times ---------------------------------------------------------------------------

// The range of a Windows file time, in seconds since 1970: 1601-01-01 00:00:00 to
// 30828-09-14 02:48:05, the last whole second below 2^63 ticks of 100 ns.
constexpr int64_t kFirstFileSecond = -11644473600;
constexpr int64_t kLastFileSecond = std::numeric_limits<int64_t>::max() / 10000000 + kFirstFileSecond;

// The offset of local time from UTC now, in seconds: the one offset every conversion uses.
int64_t LocalOffsetNow() {
    const time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

LocalTime FieldsOf(int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds(seconds)};
    const sys_days date = floor<days>(time);
    const year_month_day calendar(date);
    const hh_mm_ss clock(time - date);
    LocalTime fields;
    fields.year = static_cast<int>(calendar.year());
    fields.month = static_cast<int>(static_cast<unsigned>(calendar.month()));
    fields.day = static_cast<int>(static_cast<unsigned>(calendar.day()));
    fields.hour = static_cast<int>(clock.hours().count());
    fields.minute = static_cast<int>(clock.minutes().count());
    fields.second = static_cast<int>(clock.seconds().count());
    return fields;
}

// The seconds since 1970 of fields that name a time of the years a file time holds
// (1601 to 30827, as Windows takes them).
bool SecondsOf(const LocalTime &fields, int64_t &seconds) {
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

pthread_key_t threadKey;
bool threadKeyCreated = false;

void ThreadEnded(void *value) { quilvar::ReleaseResultArea(value); }

}  // namespace

// ---- Times -------------------------------------------------------------------------------

bool ReadLastWriteTime(std::string_view path, std::optional<LocalTime> &time) {
    if (QUILVAR_FAULT()) return false;
    const int fd = OpenExisting(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat info;
    const bool ok = ::fstat(fd, &info) == 0;
    ::close(fd);
    // No file on Windows is older than 1601.
    if (!ok || info.st_mtim.tv_sec < kFirstFileSecond) return false;
    const int64_t local = static_cast<int64_t>(info.st_mtim.tv_sec) + LocalOffsetNow();
    time.reset();
    if (local >= kFirstFileSecond && local <= kLastFileSecond) time = FieldsOf(local);
    return true;
}

bool WriteLastWriteTime(std::string_view path, const LocalTime &time) {
    int64_t local = 0;
    if (!SecondsOf(time, local)) return false;
    const int64_t utc = local - LocalOffsetNow();
    if (utc < kFirstFileSecond || utc > kLastFileSecond) return false;
    if (QUILVAR_FAULT()) return false;
    const int fd = OpenExisting(path, O_WRONLY);
    if (fd < 0) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // last access stays
    times[1].tv_sec = static_cast<time_t>(utc);
    times[1].tv_nsec = 0;
    const bool ok = ::futimens(fd, times) == 0;
    ::close(fd);
    return ok;
}

LocalTime LocalTimeNow() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    LocalTime fields;
    if (::localtime_r(&now.tv_sec, &local) == nullptr) return fields;
    fields.year = local.tm_year + 1900;
    fields.month = local.tm_mon + 1;
    fields.day = local.tm_mday;
    fields.hour = local.tm_hour;
    fields.minute = local.tm_min;
    fields.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    return fields;
}

// ---- Attributes --------------------------------------------------------------------------

uint32_t GetAttributes(std::string_view path) {
    if (QUILVAR_FAULT()) return kInvalidAttributes;
    struct stat info;
    if (path.empty() || ::stat(SystemPath(path).c_str(), &info) != 0) return kInvalidAttributes;
    if (S_ISDIR(info.st_mode)) return kAttributeDirectory;
    return kAttributeArchive | (IsReadOnly(info) ? kAttributeReadOnly : 0);
}

bool SetAttributes(std::string_view path, uint32_t attributes) {
    if (QUILVAR_FAULT()) return false;
    const std::string systemPath = SystemPath(path);
    struct stat info;
    if (path.empty() || ::stat(systemPath.c_str(), &info) != 0) return false;
    // As on Windows, read-only does not stop a directory from being written into.
    if (S_ISDIR(info.st_mode)) return true;
    mode_t mode = info.st_mode & 07777;
    if (attributes & kAttributeReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (IsReadOnly(info))
        mode |= S_IWUSR;
    return mode == (info.st_mode & 07777) || ::chmod(systemPath.c_str(), mode) == 0;
}

uint32_t PosixMode(std::string_view path) {
    if (QUILVAR_FAULT()) return 0;
    struct stat info;
    if (path.empty() || ::stat(SystemPath(path).c_str(), &info) != 0) return 0;
    return static_cast<uint32_t>(info.st_mode) & 0xFFFFu;
}

// ---- Files and directories ---------------------------------------------------------------

bool MakeDirectoryPath(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    const std::string systemPath = SystemPath(path);
    const size_t last = systemPath.rfind('/');
    if (last == std::string::npos) return true;
    // Mostly the whole path is there already: one look instead of a step per part.
    struct stat whole;
    if (last > 0 && ::stat(systemPath.substr(0, last).c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return true;
    for (size_t end = systemPath.find('/', 1); end != std::string::npos && end <= last;
         end = systemPath.find('/', end + 1)) {
        if (systemPath[end - 1] == '/') continue;  // "a//b"
        const std::string directory = systemPath.substr(0, end);
        if (::mkdir(directory.c_str(), 0777) == 0) continue;
        struct stat info;
        if (errno != EEXIST || ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

// Every name is a file name here.
bool IsDeviceName(std::string_view) { return false; }

int64_t FileSize(std::string_view path) {
    if (QUILVAR_FAULT()) return -1;
    struct stat info;
    if (path.empty() || ::stat(SystemPath(path).c_str(), &info) != 0) return -1;
    if (S_ISDIR(info.st_mode)) return -2;
    return info.st_size;
}

bool IsSameFile(std::string_view first, std::string_view second) {
    if (QUILVAR_FAULT()) return false;
    struct stat a, b;
    if (first.empty() || second.empty() || ::stat(SystemPath(first).c_str(), &a) != 0 ||
        ::stat(SystemPath(second).c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    // Non-blocking: a FIFO at the path must not hang the call before it is refused.
    const int fd = OpenNoInterrupt(SystemPath(path).c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    QUILVAR_COUNT_FILE(1);
    struct Closer {
        int fd;
        ~Closer() {
            ::close(fd);
            QUILVAR_COUNT_FILE(-1);
        }
    } closer{fd};  // also when the tail cannot be allocated
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        stamp.volume = static_cast<uint64_t>(info.st_dev);
        stamp.fileIndex = static_cast<uint64_t>(info.st_ino);
        stamp.size = info.st_size;
        stamp.lastWrite = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        stamp.change = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
        stamp.timeStep = TimeStepOf(fd);
        const auto length = static_cast<size_t>(std::min<int64_t>(info.st_size, static_cast<int64_t>(tailLength)));
        tail.resize(length);
        size_t done = 0;
        while (ok && done < length) {
            const ssize_t got = ::pread(fd, tail.data() + done, length - done,
                                        static_cast<off_t>(info.st_size - static_cast<off_t>(length - done)));
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0;
            if (ok) done += static_cast<size_t>(got);
        }
    }
    return ok;
}

int64_t StampNow() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool ListDirectory(std::string_view directory, std::vector<DirectoryEntry> &entries) {
    entries.clear();
    if (QUILVAR_FAULT()) return false;
    const std::string systemPath = directory.empty() ? std::string(".") : SystemPath(directory);
    DIR *listing = ::opendir(systemPath.c_str());
    if (listing == nullptr) return false;
    const int fd = ::dirfd(listing);
    try {
        while (const struct dirent *item = ::readdir(listing)) {
            DirectoryEntry entry;
            entry.name = item->d_name;
            struct stat info;
            if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.isLink = S_ISLNK(info.st_mode);
                if (entry.isLink) {
                    struct stat target;
                    entry.isDirectory = ::fstatat(fd, item->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
                } else {
                    entry.isDirectory = S_ISDIR(info.st_mode);
                }
            }
            entries.push_back(std::move(entry));
        }
    } catch (...) {
        ::closedir(listing);
        throw;
    }
    ::closedir(listing);
    return true;
}

PathKind KindOfPath(std::string_view path) {
    if (QUILVAR_FAULT()) return PathKind::Other;
    struct stat info;
    if (path.empty() || ::lstat(SystemPath(path).c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    if (S_ISLNK(info.st_mode)) return PathKind::Link;
    if (S_ISDIR(info.st_mode)) return PathKind::Directory;
    return S_ISREG(info.st_mode) ? PathKind::File : PathKind::Other;
}

bool CreateFileBeside(std::string_view target, File &file, std::string &created, bool ownerOnly) {
    file.Close();
    const std::string folder = FolderWithSlash(SystemPath(target));
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TemporaryName(folder, UniqueTag());
        errno = 0;
        if (file.Open(name, ownerOnly ? File::Mode::CreateNewOwnerOnly : File::Mode::CreateNew)) {
            created = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool RemoveFile(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    return ::unlink(SystemPath(path).c_str()) == 0 || errno == ENOENT;
}

bool File::Open(std::string_view path, Mode mode) {
    Close();
    if (QUILVAR_FAULT()) return false;
    int fd = -1;
    switch (mode) {
    case Mode::CreateNew:
    case Mode::CreateNewOwnerOnly:
        // A link at the name counts as a name that exists.
        fd = OpenNoInterrupt(SystemPath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                             mode == Mode::CreateNewOwnerOnly ? 0600 : 0666);
        break;
    case Mode::ReadExisting:
        fd = OpenExisting(path, O_RDONLY);
        break;
    case Mode::CreateAlways: {
        const std::string systemPath = SystemPath(path);
        fd = OpenNoInterrupt(systemPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) {
            fd = OpenExisting(path, O_RDWR);
            if (fd >= 0 && ::ftruncate(fd, 0) != 0) ::close(fd), fd = -1;
        }
        break;
    }
    case Mode::TruncateExisting:
        fd = OpenExisting(path, O_WRONLY);
        if (fd >= 0 && ::ftruncate(fd, 0) != 0) ::close(fd), fd = -1;
        break;
    case Mode::ReadArchive:
        fd = OpenExisting(path, O_RDONLY);
        break;
    case Mode::UpdateExisting:
        fd = OpenForUpdate(path);
        break;
    }
    handle_ = fd;
    if (fd >= 0) QUILVAR_COUNT_FILE(1);
    return fd >= 0;
}

int64_t File::Read(void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return -1;
    ssize_t count;
    do {
        count = ::read(static_cast<int>(handle_), buffer, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

bool File::Write(const void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    const char *bytes = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t count = ::write(static_cast<int>(handle_), bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

int64_t File::Size() {
    struct stat info;
    if (!IsOpen() || QUILVAR_FAULT() || ::fstat(static_cast<int>(handle_), &info) != 0) return -1;
    return info.st_size;
}

bool File::Seek(int64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position < 0) return false;
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position);
}

bool File::Truncate(int64_t size) {
    if (!IsOpen() || QUILVAR_FAULT() || size < 0) return false;
    return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool File::Flush() {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    int result;
    do {
        result = ::fsync(static_cast<int>(handle_));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool File::IsRegular() {
    struct stat info;
    return IsOpen() && ::fstat(static_cast<int>(handle_), &info) == 0 && S_ISREG(info.st_mode);
}

void File::Close() noexcept {
    if (IsOpen()) {
        ::close(static_cast<int>(handle_));
        QUILVAR_COUNT_FILE(-1);
    }
    handle_ = kClosed;
}

namespace {

// The folder part of a system path ("." for a bare name), and the name after it.
std::string FolderOf(const std::string &systemPath) {
    const size_t slash = systemPath.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : systemPath.substr(0, slash);
}

// Copies from the current positions to the end with read and write.
bool CopyByBlocks(int from, int to) {
    std::vector<char> block(1 << 20);
    for (;;) {
        ssize_t got;
        do {
            got = ::read(from, block.data(), block.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, block.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

}  // namespace

bool ReplaceByRename(std::string_view from, std::string_view to, bool durable) {
    if (QUILVAR_FAULT()) return false;
    const std::string source = SystemPath(from);
    const std::string target = SystemPath(to);
    // Made first: once the rename is done, nothing may fail for want of memory.
    const std::string folderPath = FolderOf(target);
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
    if (durable) {
        // Flushing the folder makes the rename last through a power loss.
        const int folder = OpenNoInterrupt(folderPath.c_str(), O_RDONLY | O_DIRECTORY);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

std::string FollowLinks(std::string_view path) {
    std::string current = SystemPath(path);
    // As the system does, give up after 40 links.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) return current;
        const std::string next(target.data(), static_cast<size_t>(length));
        current = next[0] == '/' || current.find('/') == std::string::npos ? next : FolderOf(current) + "/" + next;
    }
    return current;
}

bool CopyFileInto(File &source, std::string_view, File &target, std::string_view) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    const int from = static_cast<int>(source.Handle());
    const int to = static_cast<int>(target.Handle());
    // A clone shares the data: nothing is copied on file systems that can.
    if (CloneFile(from, to)) return true;
    struct stat info;
    if (::fstat(from, &info) != 0) return false;
    off_t in = 0, out = 0;
    bool inKernel = true;
    while (in < info.st_size) {
        const ssize_t copied = CopyRange(from, &in, to, &out, static_cast<size_t>(info.st_size - in));
        if (copied > 0) continue;
        if (copied < 0 && errno == EINTR) continue;
        if (copied == 0) break;  // the source became shorter: copy what is there
        if (in == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
            inKernel = false;
            break;
        }
        return false;
    }
    if (inKernel) return true;
    return ::lseek(from, 0, SEEK_SET) == 0 && ::lseek(to, 0, SEEK_SET) == 0 && ::ftruncate(to, 0) == 0 &&
           CopyByBlocks(from, to);
}

namespace {

// ---- What only Linux has, each with a portable answer --------------------------------------

// A file without a name in a folder (O_TMPFILE), which a link can name later: -1 where the
// system or the file system has none.
int OpenUnnamedIn(const std::string &folder, mode_t mode) {
#if defined(__linux__) && defined(O_TMPFILE)
    // It is named through /proc at its commit (AT_EMPTY_PATH needs a privilege on older kernels).
    if (QUILVAR_UNNAMED_REFUSED() || ::access("/proc/self/fd", X_OK) != 0) return -1;
    return OpenNoInterrupt(folder.c_str(), O_TMPFILE | O_RDWR, mode);
#else
    (void)folder;
    (void)mode;
    return -1;
#endif
}

// Gives a file opened by OpenUnnamedIn a name; false, errno EEXIST, when the name is taken.
bool NameUnnamed(int fd, const std::string &name) {
#if defined(__linux__)
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
#else
    (void)fd;
    (void)name;
    errno = ENOSYS;
    return false;
#endif
}

// As OpenUnnamedIn and NameUnnamed, in and into a folder held open.
int OpenUnnamedAt(int folder, mode_t mode) {
#if defined(__linux__) && defined(O_TMPFILE)
    if (QUILVAR_UNNAMED_REFUSED() || ::access("/proc/self/fd", X_OK) != 0) return -1;
    int fd;
    do {
        fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)folder;
    (void)mode;
    return -1;
#endif
}

bool NameUnnamedAt(int fd, int folder, const std::string &name) {
#if defined(__linux__)
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
#else
    (void)fd;
    (void)folder;
    (void)name;
    errno = ENOSYS;
    return false;
#endif
}

// Renames a file to a name only where none is; false, errno EEXIST, when one is.
bool RenameOnlyNew(const std::string &from, const std::string &to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
#if defined(__linux__)
    // A file system without hard links.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#else
    return false;
#endif
}

// Locks an open file for its open file description alone (so that two threads of one
// process exclude each other too), without waiting: 1 locked, 0 held by another, -1 the
// file system has no locks.
int LockDescription(int fd) {
#if defined(F_OFD_SETLK)
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 1;
    if (errno == EAGAIN || errno == EACCES) return 0;
    if (errno != EINVAL) return -1;  // EINVAL: a kernel before 3.15
#endif
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    return errno == EWOULDBLOCK ? 0 : -1;
}

// Reads one extended attribute of an open file; false with errno set when it cannot.
bool ReadAttribute(int fd, const char *name, std::vector<char> &value) {
#if defined(__linux__)
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // it grew meanwhile: again
    }
#else
    (void)fd;
    (void)name;
    (void)value;
    errno = ENOTSUP;
    return false;
#endif
}

// The names of the extended attributes of an open file that the process can list, each
// ending in a zero byte; empty where the file system has none.
bool ListAttributes(int fd, std::vector<char> &names) {
    names.clear();
#if defined(__linux__)
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        names.resize(static_cast<size_t>(size));
        if (size == 0) return true;
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
#else
    (void)fd;
    return true;
#endif
}

// Gives `to` exactly the extended attributes of `from` that the process can list (an ACL
// is one): what `to` has beyond them (an ACL inherited from the folder) goes. False when
// one cannot be carried over or taken away.
bool CarryOverAttributes(int from, int to) {
    std::vector<char> names, present, value, current;
    if (!ListAttributes(from, names) || !ListAttributes(to, present)) return false;
    const auto eachName = [](const std::vector<char> &list, auto &&step) {
        for (size_t at = 0; at < list.size();) {
            const char *name = list.data() + at;
            const size_t length = ::strnlen(name, list.size() - at);
            if (!step(name)) return false;
            at += length + 1;
        }
        return true;
    };
    const auto listed = [](const std::vector<char> &list, const char *wanted) {
        for (size_t at = 0; at < list.size();) {
            const char *name = list.data() + at;
            if (std::strcmp(name, wanted) == 0) return true;
            at += ::strnlen(name, list.size() - at) + 1;
        }
        return false;
    };
#if defined(__linux__)
    const bool taken = eachName(present, [&](const char *name) {
        return listed(names, name) || ::fremovexattr(to, name) == 0 || errno == ENODATA;
    });
    if (!taken) return false;
    return eachName(names, [&](const char *name) {
        if (!ReadAttribute(from, name, value)) return errno == ENODATA;  // removed meanwhile
        // One the new file already has as it is (a security label it was given) needs no
        // privilege to keep.
        if (ReadAttribute(to, name, current) && current == value) return true;
        return ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
    });
#else
    (void)eachName;
    (void)listed;
    return names.empty();
#endif
}

}  // namespace

bool CarryOverMetadata(File &source, File &target) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    const int from = static_cast<int>(source.Handle());
    const int to = static_cast<int>(target.Handle());
    struct stat info;
    if (::fstat(from, &info) != 0) return false;
    // The owner where the system allows it (root), else the group where it can (a member
    // of the group may give it).
    if (::fchown(to, info.st_uid, info.st_gid) != 0) (void)!::fchown(to, static_cast<uid_t>(-1), info.st_gid);
    struct stat made;
    if (::fstat(to, &made) != 0) return false;
    // The old group's access would go to the new file's group: refused where that group
    // would gain what everyone else lacks.
    const mode_t groupOnly = (info.st_mode >> 3) & 7 & ~info.st_mode;
    if (made.st_gid != info.st_gid && groupOnly != 0) return false;
    // The attributes before the mode: an ACL set later would change the group bits again.
    if (!CarryOverAttributes(from, to)) return false;
    return ::fchmod(to, info.st_mode & 07777) == 0;
}

const std::string ReplacementFile::kNoPath;

bool ReplacementFile::Create(std::string_view target, bool ownerOnly, Naming naming) {
    Discard();
    if (QUILVAR_FAULT()) return false;
    const std::string systemTarget = SystemPath(target);
    const std::string prefix = FolderWithSlash(systemTarget);
    folder_ = FolderOf(systemTarget);
    perTarget_ = naming == Naming::PerTarget;
    uint64_t tag = 0;
    if (perTarget_) {
        struct stat info;
        if (::stat(systemTarget.c_str(), &info) != 0) return false;
        tag = FileTag(info);
    } else {
        tag = UniqueTag();
    }
    path_ = TemporaryName(prefix, tag);
    const mode_t mode = ownerOnly ? 0600 : 0666;
    int fd = OpenUnnamedIn(folder_, mode);
    named_ = fd < 0;
    if (named_) {
        // Only a holder of the target's turn makes this name: a file under it is a leftover.
        if (perTarget_) ::unlink(path_.c_str());
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            fd = OpenNoInterrupt(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
            if (fd >= 0 || errno != EEXIST || perTarget_) break;
            path_ = TemporaryName(prefix, UniqueTag());
        }
        if (fd < 0) {
            named_ = false;
            return false;
        }
    }
    file_.handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    return true;
}

bool ReplacementFile::Commit(std::string_view target, Placement placement, bool durable) {
    if (!file_.IsOpen() || QUILVAR_FAULT()) return false;
    const std::string systemTarget = SystemPath(target);
    if (durable && !file_.Flush()) return false;
    bool placed = false;
    if (named_) {
        placed = placement == Placement::Replace ? ::rename(path_.c_str(), systemTarget.c_str()) == 0
                                                 : RenameOnlyNew(path_, systemTarget);
    } else if (placement == Placement::OnlyNew) {
        placed = NameUnnamed(static_cast<int>(file_.Handle()), systemTarget);
    } else {
        // Only a rename replaces a file in one step, and a rename needs a name.
        if (perTarget_) ::unlink(path_.c_str());
        if (!NameUnnamed(static_cast<int>(file_.Handle()), path_)) return false;
        named_ = true;  // from here on it is removed if it does not take the target's place
        placed = ::rename(path_.c_str(), systemTarget.c_str()) == 0;
    }
    if (!placed) return false;
    named_ = false;
    file_.Close();
    if (durable) {
        // Flushing the folder makes the new entry last through a power loss.
        const int folder = OpenNoInterrupt(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    return true;
}

void ReplacementFile::Discard() noexcept {
    file_.Close();
    if (named_) ::unlink(path_.c_str());
    named_ = false;
}

FileTurn::Outcome FileTurn::Take(std::string_view path, uint32_t milliseconds) {
    Release();
    if (QUILVAR_FAULT()) return Outcome::Failed;
    const std::string systemPath = SystemPath(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUILVAR_TURN_WAIT(milliseconds));
    long pause = 10;
    for (;;) {
        // For writing, as the lock needs; without blocking, so that a pipe is not waited on.
        const int fd = OpenNoInterrupt(systemPath.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) return errno == ENOENT ? Outcome::NoFile : Outcome::Failed;
        struct stat held;
        if (::fstat(fd, &held) != 0) {
            ::close(fd);
            return Outcome::Failed;
        }
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            return Outcome::Taken;  // a device is written where it is: no file replaces it
        }
        int locked;
        while ((locked = LockDescription(fd)) == 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                ::close(fd);
                return Outcome::Busy;
            }
            // Such locks have no timed wait: polled, more slowly the longer it lasts.
            const long wait = std::min<long>(
                pause, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
            struct timespec nap {wait / 1000, (wait % 1000) * 1000000};
            while (::nanosleep(&nap, &nap) != 0 && errno == EINTR) {
            }
            pause = std::min<long>(pause * 3 / 2, 50);
        }
        // Held now, unless the holder before put a new file in the path's place meanwhile:
        // that file's turn is the one to take. (A file system without locks: held all the
        // same, which only keeps the check at the commit.)
        struct stat named;
        if (::stat(systemPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            handle_ = fd;
            volume_ = static_cast<uint64_t>(held.st_dev);
            fileIndex_ = static_cast<uint64_t>(held.st_ino);
            return Outcome::Taken;
        }
        ::close(fd);
    }
}

bool FileTurn::StillNames(std::string_view path) const {
    if (handle_ < 0) return true;
    struct stat info;
    return ::stat(SystemPath(path).c_str(), &info) == 0 && static_cast<uint64_t>(info.st_dev) == volume_ &&
           static_cast<uint64_t>(info.st_ino) == fileIndex_;
}

void FileTurn::Release() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // which ends the lock
    handle_ = -1;
    volume_ = fileIndex_ = 0;
}

std::string AbsolutePath(std::string_view path) {
    const std::string systemPath = SystemPath(path);
    const size_t slash = systemPath.rfind('/');
    const std::string name = slash == std::string::npos ? systemPath : systemPath.substr(slash + 1);
    // Into a buffer of ours: what the C library allocates inside itself it would not count
    // as the library's own allocations, which the tests do.
    std::vector<char> folder(PATH_MAX + 1);
    if (::realpath(FolderOf(systemPath).c_str(), folder.data()) == nullptr) return systemPath;
    std::string out(folder.data());
    if (out.back() != '/') out += '/';
    return out + name;
}

// ---- Output below a destination ------------------------------------------------------------

struct OutputTree::Folder {
    std::string key;  // the relative folder path, "/"-separated, no trailing separator
    int fd = -1;
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// What stands under a name in a folder, a link not followed.
OutputTree::Target TargetAt(int folder, const char *name) {
    struct stat info;
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? OutputTree::Target::Missing : OutputTree::Target::Other;
    if (S_ISLNK(info.st_mode)) return OutputTree::Target::Link;
    if (!S_ISREG(info.st_mode)) return OutputTree::Target::Other;
    return IsReadOnly(info) ? OutputTree::Target::ReadOnly : OutputTree::Target::File;
}

}  // namespace

// Room for every folder at the start: holding one more never fails for want of memory.
OutputTree::OutputTree(std::string destination) : destination_(std::move(destination)) {
    folders_.reserve(kOutputFolders);
}

OutputTree::~OutputTree() {
    for (Folder *folder : folders_) delete folder;
    delete root_;
}

OutputTree::Folder *OutputTree::Open(std::string_view folders, bool make, Target &failure) {
    failure = Target::Other;
    if (folders.empty()) {
        if (root_ == nullptr) {
            // The destination is the caller's: followed if it is a link.
            const std::string path = destination_.empty() ? std::string(".") : SystemPath(destination_);
            auto root = std::make_unique<Folder>();
            root->fd = OpenNoInterrupt(path.c_str(), O_RDONLY | O_DIRECTORY);
            if (root->fd < 0) return nullptr;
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
    // A folder just below the destination is reached by its path: only its own name lies
    // below the destination, and O_NOFOLLOW holds for it. One open fewer for a call that
    // writes one file (QuilvarDLL_Archive_Extract), whose destination nothing else needs.
    Folder *parent = nullptr;
    std::string name(slash == std::string_view::npos ? folders : folders.substr(slash + 1));
    if (slash != std::string_view::npos || root_ != nullptr) {
        parent = Open(slash == std::string_view::npos ? std::string_view() : folders.substr(0, slash), make, failure);
        if (parent == nullptr) return nullptr;
    } else {
        std::string path = destination_.empty() ? std::string(".") : SystemPath(destination_);
        if (path.back() != '/') path += '/';
        name = path + name;
    }
    const int at = parent != nullptr ? parent->fd : AT_FDCWD;
    auto made = std::make_unique<Folder>();
    made->key = folders;
    if (make && QUILVAR_FAULT()) return nullptr;
    const auto openFolder = [&] {
        int fd;
        do {
            fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    // Opened first: most folders exist by the time an entry needs them.
    int opened = openFolder();
    if (opened < 0 && errno == ENOENT && make) {
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return nullptr;
        opened = openFolder();
    }
    made->fd = opened;
    if (opened < 0) {
        const Target there = TargetAt(at, name.c_str());
        failure = there == Target::Missing ? Target::Missing : there == Target::Link ? Target::Link : Target::Other;
        return nullptr;
    }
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
    if (name.empty()) return Target::Other;  // the folder itself
    if (QUILVAR_FAULT()) return Target::Other;
    return TargetAt(folder->fd, name.c_str());
}

bool OutputTree::CreateNew(std::string_view path, File &file, uint32_t permissions) {
    file.Close();
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr || name.empty() || QUILVAR_FAULT()) return false;
    int fd;
    do {
        fd = ::openat(folder->fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(permissions & 0777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    file.handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    return true;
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
    do {
        existing.handle_ = ::openat(folder->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (existing.handle_ < 0 && errno == EINTR);
    if (!existing.IsOpen()) return false;
    QUILVAR_COUNT_FILE(1);
    struct stat info;
    if (::fstat(static_cast<int>(existing.handle_), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // Without a name it dies with the process; where the file system has no such files,
    // one of the library's own names, which the tree walk leaves out.
    int fd = OpenUnnamedAt(folder->fd, 0600);
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        pending_ = TemporaryName("", UniqueTag());
        fd = ::openat(folder->fd, pending_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        pending_.clear();
        return false;
    }
    file.handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    // What the old file let and kept, the new one does: owner, group, access lists, extended
    // attributes, mode bits; never the bits that would run it as someone else.
    if (!CarryOverMetadata(existing, file) || ::fchmod(fd, info.st_mode & 0777) != 0) {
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
    if (pending_.empty()) {
        // A nameless file gets a name of the library's own first: a link cannot replace.
        for (unsigned attempt = 0; pending_.empty() && attempt < 100; ++attempt) {
            std::string candidate = TemporaryName("", UniqueTag());
            if (NameUnnamedAt(static_cast<int>(file.handle_), folder->fd, candidate))
                pending_ = std::move(candidate);
            else if (errno != EEXIST)
                return false;
        }
        if (pending_.empty()) return false;
    }
    if (::renameat(folder->fd, pending_.c_str(), folder->fd, name.c_str()) != 0) return false;
    pending_.clear();
    return true;
}

void OutputTree::Discard(std::string_view path, File &file) noexcept {
    try {
        std::string key, name;
        Split(path, key, name);
        const std::string &gone = pending_.empty() ? name : pending_;
        Target failure;
        const Folder *folder = Open(key, false, failure);
        if (folder != nullptr && !gone.empty()) {
            // Only the file made here: whatever took its name meanwhile stays.
            struct stat ours, there;
            const bool nameless = pending_.empty() && file.IsOpen() &&
                                  ::fstat(static_cast<int>(file.handle_), &ours) == 0 && ours.st_nlink == 0;
            if (!nameless && file.IsOpen() && ::fstat(static_cast<int>(file.handle_), &ours) == 0 &&
                ::fstatat(folder->fd, gone.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ours.st_dev == there.st_dev &&
                ours.st_ino == there.st_ino)
                ::unlinkat(folder->fd, gone.c_str(), 0);
        }
    } catch (...) {
    }
    pending_.clear();
    file.Close();
}

bool OutputTree::SetLastWriteTime(File &file, const LocalTime &time) {
    int64_t local = 0;
    if (!SecondsOf(time, local)) return false;
    const int64_t utc = local - LocalOffsetNow();
    if (utc < kFirstFileSecond || utc > kLastFileSecond || !file.IsOpen() || QUILVAR_FAULT()) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // last access stays
    times[1].tv_sec = static_cast<time_t>(utc);
    times[1].tv_nsec = 0;
    return ::futimens(static_cast<int>(file.handle_), times) == 0;
}

bool OutputTree::SetAttributes(File &file, uint32_t attributes) {
    struct stat info;
    if (!file.IsOpen() || QUILVAR_FAULT() || ::fstat(static_cast<int>(file.handle_), &info) != 0) return false;
    mode_t mode = info.st_mode & 07777;
    if (attributes & kAttributeReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (IsReadOnly(info))
        mode |= S_IWUSR;
    return mode == (info.st_mode & 07777) || ::fchmod(static_cast<int>(file.handle_), mode) == 0;
}

// ---- Process -----------------------------------------------------------------------------

bool IsCodeAddress(const void *address) {
    if (address == nullptr) return false;
    // Any readable mapping will do: callbacks may live in memory that a scripting
    // language's foreign-function library wrote, not only in a program's code.
    FILE *maps = OpenMappings();
    if (maps == nullptr) return true;  // no way to tell: only null is refused
    const auto where = reinterpret_cast<uintptr_t>(address);
    bool readable = false;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long start = 0, end = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s", &start, &end, permissions) == 3 && where >= start && where < end) {
            readable = permissions[0] == 'r';
            break;
        }
        // A line longer than the buffer: skip the rest of it.
        while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
        }
    }
    std::fclose(maps);
    return readable;
}

void Sleep(uint32_t milliseconds) {
    milliseconds = QUILVAR_PAUSE(milliseconds);
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void *ThreadValue() noexcept { return threadKeyCreated ? ::pthread_getspecific(threadKey) : nullptr; }

bool SetThreadValue(void *value) noexcept {
    return threadKeyCreated && ::pthread_setspecific(threadKey, value) == 0;
}

}  // namespace quilvar::platform

// Loading and unloading the library (or the program it is linked into).
namespace {

__attribute__((constructor)) void OnLoad() {
    using namespace quilvar::platform;
    threadKeyCreated = ::pthread_key_create(&threadKey, ThreadEnded) == 0;
    quilvar::LibraryLoad();
}

__attribute__((destructor)) void OnUnload() {
    using namespace quilvar::platform;
    quilvar::LibraryUnload();
    if (threadKeyCreated) {
        ::pthread_key_delete(threadKey);
        threadKeyCreated = false;
    }
}

}  // namespace
