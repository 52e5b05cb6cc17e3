// The platform operations on POSIX systems: stand-ins that behave as the library expects
// the Windows operations to. The caller's code page is UTF-8, the archive's is code page
// 437 (code_pages.cpp); "\\" separates directories as "/" does. This file: times,
// attributes, files and directories, the process; the update primitives are in
// platform_posix_update.cpp, the output tree in platform_posix_output.cpp, what they share
// in posix_common.h. POSIX.1-2008 throughout (and BSD's flock), but for the calls of
// Linux's own, each behind a function with a portable answer: here
// copy_file_range, fstatfs, statx and /proc/self/maps.

#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/file.h>

#if defined(__linux__)
#include <sys/sysmacros.h>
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

#include "failure.h"
#include "fault_seam.h"
#include "hand_over.h"
#include "posix_common.h"

namespace quilvar::platform {

namespace {

// ---- What only Linux has -----------------------------------------------------------------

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
// machine (network file systems), and wherever the kind is not known; 20 ms elsewhere. A
// change time without a fraction tells whole-second times whatever the kind (ext4 of
// 128-byte inodes shares ext4's magic number); the change time, as the system alone sets
// it: extractors, touch and cp -p give whole-second modification times on any file system.
int64_t TimeStepOf(int fd, const struct timespec &change) {
    constexpr int64_t kCoarse = 2000000000, kFine = 20000000;
    if (change.tv_nsec == 0) return kCoarse;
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

// Opens an existing regular file; for writing, also not a read-only one, even for a user
// whom the system would let write it. Opened without blocking, so that a named pipe or a
// device is refused at once rather than waited on.
int OpenExisting(std::string_view path, int flags, struct stat *seen = nullptr) {
    const std::string systemPath = SystemPath(path);
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const int fd = OpenNoInterrupt(systemPath.c_str(), flags | O_NONBLOCK);
    if (fd < 0) {
        // A file whose own name holds "\\": no path of the library's names it.
        struct stat named;
        if ((errno == ENOENT || errno == ENOTDIR) && path.find('\\') != std::string_view::npos &&
            ::lstat(std::string(path).c_str(), &named) == 0) {
            NoteFailure(Cause::NameRefused);
            errno = ENOENT;
            return -1;
        }
        NoteOpenFailure(systemPath.c_str(), writing);
        return -1;
    }
    struct stat info;
    // F_SETFL changes only the status flags it may (O_NONBLOCK among them; the access mode
    // and O_LARGEFILE stay): the flags asked for are those to set, with no F_GETFL.
    if (::fstat(fd, &info) != 0 || ::fcntl(fd, F_SETFL, flags & ~O_ACCMODE) != 0) {
        NoteSystemFailure();
        ::close(fd);
        return -1;
    }
    // A folder, a pipe or a device is refused as Windows refuses it.
    if (!S_ISREG(info.st_mode) || (writing && IsReadOnly(info))) {
        NoteFailure(S_ISREG(info.st_mode) ? Cause::ReadOnly : Cause::AccessDenied);
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    if (seen != nullptr) *seen = info;
    return fd;
}

// Opens an existing file for reading and writing as it is: a regular file that is not
// read-only (even for a user whom the system would let write it), or a device (an archive
// written to /dev/full fails as a full disk does). Without blocking: a pipe is refused.
int OpenForUpdate(std::string_view path) {
    const std::string systemPath = SystemPath(path);
    const int fd = OpenNoInterrupt(systemPath.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        NoteOpenFailure(systemPath.c_str(), true);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        NoteSystemFailure();
        ::close(fd);
        return -1;
    }
    if (!(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) || (S_ISREG(info.st_mode) && IsReadOnly(info))) {
        NoteFailure(S_ISREG(info.st_mode) ? Cause::ReadOnly : Cause::AccessDenied);
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// ---- Times ---------------------------------------------------------------------------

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

pthread_key_t threadKey;
bool threadKeyCreated = false;

}  // namespace

// ---- Times -------------------------------------------------------------------------------

namespace {

// A file's last-write time as local time; false for one before 1601 (no file on Windows is
// older).
bool LastWriteOf(const struct stat &info, std::optional<LocalTime> &time) {
    if (info.st_mtim.tv_sec < kFirstFileSecond) return false;
    const int64_t local = static_cast<int64_t>(info.st_mtim.tv_sec) + LocalOffsetNow();
    time.reset();
    if (local >= kFirstFileSecond && local <= kLastFileSecond) time = FieldsOf(local);
    return true;
}

uint32_t AttributesOf(const struct stat &info) {
    if (S_ISDIR(info.st_mode)) return kAttributeDirectory;
    return kAttributeArchive | (IsReadOnly(info) ? kAttributeReadOnly : 0);
}

}  // namespace

bool ReadLastWriteTime(std::string_view path, std::optional<LocalTime> &time) {
    if (QUILVAR_FAULT()) return false;
    const int fd = OpenExisting(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat info;
    const bool ok = ::fstat(fd, &info) == 0 || SystemFailure(false);
    ::close(fd);
    return ok && LastWriteOf(info, time);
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
    const bool ok = ::futimens(fd, times) == 0 || SystemFailure(false);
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
    return AttributesOf(info);
}

bool SetAttributes(std::string_view path, uint32_t attributes) {
    if (QUILVAR_FAULT()) return false;
    const std::string systemPath = SystemPath(path);
    struct stat info;
    if (path.empty()) return false;
    if (::stat(systemPath.c_str(), &info) != 0) return SystemFailure(false);
    // As on Windows, read-only does not stop a directory from being written into.
    if (S_ISDIR(info.st_mode)) return true;
    mode_t mode = info.st_mode & 07777;
    if (attributes & kAttributeReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (IsReadOnly(info))
        mode |= S_IWUSR;
    return mode == (info.st_mode & 07777) || ::chmod(systemPath.c_str(), mode) == 0 || SystemFailure(false);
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
        if (errno != EEXIST) return SystemFailure(false);
        struct stat info;
        if (::stat(directory.c_str(), &info) != 0) return SystemFailure(false);
        // A file where a folder is to be: no folder of that name is there.
        if (!S_ISDIR(info.st_mode)) return errno = ENOTDIR, SystemFailure(false);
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

namespace {

bool IdentityOf(std::string_view path, uint64_t &volume, uint64_t &fileIndex) {
    struct stat info;
    if (path.empty() || ::stat(SystemPath(path).c_str(), &info) != 0) return false;
    volume = static_cast<uint64_t>(info.st_dev);
    fileIndex = static_cast<uint64_t>(info.st_ino);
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

void StampFrom(const struct stat &info, FileStamp &stamp) {
    stamp.volume = static_cast<uint64_t>(info.st_dev);
    stamp.fileIndex = static_cast<uint64_t>(info.st_ino);
    stamp.size = info.st_size;
    stamp.lastWrite = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.change = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

}  // namespace

// A probe: a call that goes on when it fails (to open the file itself) notes nothing here.
bool StampOfPath(std::string_view path, FileStamp &stamp) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    // Every warm call comes here: a path of ordinary length is converted on the stack.
    char shortPath[512];
    std::string longPath;
    const char *systemPath = shortPath;
    if (path.size() < sizeof shortPath) {
        for (size_t i = 0; i < path.size(); ++i) shortPath[i] = path[i] == '\\' ? '/' : path[i];
        shortPath[path.size()] = '\0';
    } else {
        longPath = SystemPath(path);
        systemPath = longPath.c_str();
    }
#if defined(STATX_BASIC_STATS)
    // One system call, asking for no more than the stamp holds.
    struct statx info;
    if (::statx(AT_FDCWD, systemPath, AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &info) != 0 ||
        !S_ISREG(info.stx_mode))
        return false;
    stamp.volume = static_cast<uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor));
    stamp.fileIndex = static_cast<uint64_t>(info.stx_ino);
    stamp.size = static_cast<int64_t>(info.stx_size);
    stamp.lastWrite = static_cast<int64_t>(info.stx_mtime.tv_sec) * 1000000000 + info.stx_mtime.tv_nsec;
    stamp.change = static_cast<int64_t>(info.stx_ctime.tv_sec) * 1000000000 + info.stx_ctime.tv_nsec;
#else
    struct stat info;
    if (::stat(systemPath, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    StampFrom(info, stamp);
#endif
    return true;
}

bool KeepsFilesOpen() { return true; }

bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail) {
    if (QUILVAR_FAULT() || path.empty()) return false;
    // Non-blocking: a FIFO at the path must not hang the call before it is refused.
    const int fd = OpenNoInterrupt(SystemPath(path).c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return SystemFailure(false);
    QUILVAR_COUNT_FILE(1);
    struct Closer {
        int fd;
        ~Closer() {
            ::close(fd);
            QUILVAR_COUNT_FILE(-1);
        }
    } closer{fd};  // also when the tail cannot be allocated
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 || SystemFailure(false);
    // A folder, a pipe or a device is no archive to read.
    if (ok && !S_ISREG(info.st_mode)) {
        NoteFailure(Cause::AccessDenied);
        ok = false;
    }
    if (ok) {
        StampFrom(info, stamp);
        stamp.timeStep = TimeStepOf(fd, info.st_ctim);
        const auto length = static_cast<size_t>(std::min<int64_t>(info.st_size, static_cast<int64_t>(tailLength)));
        tail.resize(length);
        size_t done = 0;
        while (ok && done < length) {
            const ssize_t got = ::pread(fd, tail.data() + done, length - done,
                                        static_cast<off_t>(info.st_size - static_cast<off_t>(length - done)));
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0 || (got < 0 && SystemFailure(false));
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
    if (listing == nullptr) return SystemFailure(false);
    const int fd = ::dirfd(listing);
    try {
        while (const struct dirent *item = ::readdir(listing)) {
            DirectoryEntry entry;
            entry.name = item->d_name;
            struct stat info;
            // The listing's own word on the type where it gives one: no look at each entry.
            if (item->d_type != DT_UNKNOWN) {
                entry.isLink = item->d_type == DT_LNK;
                if (entry.isLink) {
                    struct stat target;
                    entry.isDirectory = ::fstatat(fd, item->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode);
                } else {
                    entry.isDirectory = item->d_type == DT_DIR;
                }
            } else if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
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
    return SystemFailure(false);
}

bool RemoveFile(std::string_view path) {
    if (QUILVAR_FAULT()) return false;
    return ::unlink(SystemPath(path).c_str()) == 0 || errno == ENOENT || SystemFailure(false);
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
        if (fd < 0) Refused();
        break;
    case Mode::ReadExisting:
        fd = OpenExisting(path, O_RDONLY);
        break;
    case Mode::CreateAlways: {
        const std::string systemPath = SystemPath(path);
        fd = OpenNoInterrupt(systemPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) {
            fd = OpenExisting(path, O_RDWR);
            if (fd >= 0 && ::ftruncate(fd, 0) != 0) NoteSystemFailure(), ::close(fd), fd = -1;
        } else if (fd < 0) {
            NoteSystemFailure();
        }
        break;
    }
    case Mode::TruncateExisting:
        fd = OpenExisting(path, O_WRONLY);
        if (fd >= 0 && ::ftruncate(fd, 0) != 0) NoteSystemFailure(), ::close(fd), fd = -1;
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
    return count >= 0 ? count : SystemFailure(count);
}

int64_t File::ReadAt(void *buffer, size_t size, uint64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return -1;
    ssize_t count;
    do {
        count = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(position));
    } while (count < 0 && errno == EINTR);
    return count >= 0 ? count : SystemFailure(count);
}

bool File::Stamp(FileStamp &stamp) {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    struct stat info;
    if (::fstat(static_cast<int>(handle_), &info) != 0) return SystemFailure(false);
    // A folder, a pipe or a device is no archive to read.
    if (!S_ISREG(info.st_mode)) return NoteFailure(Cause::AccessDenied), false;
    StampFrom(info, stamp);
    stamp.timeStep = TimeStepOf(static_cast<int>(handle_), info.st_ctim);
    return true;
}

bool File::Write(const void *buffer, size_t size) {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    const char *bytes = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t count = ::write(static_cast<int>(handle_), bytes, size);
        if (count < 0 && errno == EINTR) continue;
        // A write of nothing is a full disk that says nothing.
        if (count == 0) errno = ENOSPC;
        if (count <= 0) return SystemFailure(false);
        bytes += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

int64_t File::Size() {
    struct stat info;
    if (!IsOpen() || QUILVAR_FAULT()) return -1;
    if (::fstat(static_cast<int>(handle_), &info) != 0) return SystemFailure(-1);
    return info.st_size;
}

namespace {

void FactsOf(const struct stat &info, File::Facts &facts) {
    facts.size = info.st_size;
    facts.dated = LastWriteOf(info, facts.lastWrite);
    facts.attributes = AttributesOf(info);
    facts.posixMode = static_cast<uint32_t>(info.st_mode) & 0xFFFFu;
}

}  // namespace

bool File::Describe(Facts &facts) {
    struct stat info;
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    if (::fstat(static_cast<int>(handle_), &info) != 0) return SystemFailure(false);
    FactsOf(info, facts);
    return true;
}

bool File::OpenToRead(std::string_view path, Facts &facts) {
    Close();
    if (QUILVAR_FAULT()) return false;
    struct stat info;
    const int fd = OpenExisting(path, O_RDONLY, &info);
    if (fd < 0) return false;
    handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    FactsOf(info, facts);
    return true;
}

bool File::Seek(int64_t position) {
    if (!IsOpen() || QUILVAR_FAULT() || position < 0) return false;
    return ::lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) == static_cast<off_t>(position) ||
           SystemFailure(false);
}

bool File::Truncate(int64_t size) {
    if (!IsOpen() || QUILVAR_FAULT() || size < 0) return false;
    return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0 || SystemFailure(false);
}

bool File::Flush() {
    if (!IsOpen() || QUILVAR_FAULT()) return false;
    int result;
    do {
        result = ::fsync(static_cast<int>(handle_));
    } while (result != 0 && errno == EINTR);
    return result == 0 || SystemFailure(false);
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

bool ReplaceByRename(std::string_view from, std::string_view to, bool durable) {
    if (QUILVAR_FAULT()) return false;
    const std::string source = SystemPath(from);
    const std::string target = SystemPath(to);
    // Made first: once the rename is done, nothing may fail for want of memory.
    const std::string folderPath = FolderOf(target);
    if (::rename(source.c_str(), target.c_str()) != 0) return SystemFailure(false);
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
    // As the system does, give up after 40 links: a 41st is a chain too long (or a loop),
    // which no file ends.
    for (int hop = 0;; ++hop) {
        struct stat info;
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (hop == 40) {
            errno = ELOOP;
            return {};
        }
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) return current;
        const std::string next(target.data(), static_cast<size_t>(length));
        current = next[0] == '/' || current.find('/') == std::string::npos ? next : FolderOf(current) + "/" + next;
    }
}

bool CopyFileRange(File &source, int64_t from, File &target, int64_t to, int64_t length) {
    if (!source.IsOpen() || !target.IsOpen() || from < 0 || to < 0 || length < 0 || QUILVAR_FAULT()) return false;
    const int in = static_cast<int>(source.Handle());
    const int out = static_cast<int>(target.Handle());
    off_t inAt = static_cast<off_t>(from), outAt = static_cast<off_t>(to);
    const off_t end = static_cast<off_t>(from + length);
    while (inAt < end) {
        const ssize_t copied = CopyRange(in, &inAt, out, &outAt, static_cast<size_t>(end - inAt));
        if (copied > 0) continue;
        if (copied < 0 && errno == EINTR) continue;
        if (copied == 0) return false;  // the source ends short of the range
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return false;
        // No copy inside the system here: the rest by blocks.
        std::vector<char> block(1 << 20);
        while (inAt < end) {
            const size_t want = static_cast<size_t>(std::min<off_t>(end - inAt, static_cast<off_t>(block.size())));
            const ssize_t got = ::pread(in, block.data(), want, inAt);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(out, block.data() + done, static_cast<size_t>(got - done), outAt);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) return false;
                done += put;
                outAt += put;
            }
            inAt += got;
        }
    }
    return true;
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
        while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {}
    }
    std::fclose(maps);
    return readable;
}

void Sleep(uint32_t milliseconds) {
    milliseconds = QUILVAR_PAUSE(milliseconds);
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

}  // namespace quilvar::platform

quilvar::Cause quilvar::platform::CauseOfSystemError() noexcept {
    switch (errno) {
    case EACCES:
    case EPERM:
        return Cause::AccessDenied;
    case EROFS:
        return Cause::ReadOnly;
    case ENOSPC:
    case EDQUOT:
        return Cause::NoSpace;
    case ENAMETOOLONG:
        return Cause::NameTooLong;
    case ENOENT:
    case ENOTDIR:
        return Cause::NoSuchFile;
    case EMFILE:
    case ENFILE:
        return Cause::TooManyOpenFiles;
    case ENOMEM:
        return Cause::OutOfMemory;
    default:
        return Cause::SystemError;
    }
}

namespace {

// Filled at load, before any thread can fork: a fixed table, zero before any constructor.
quilvar::platform::ForkHooks forkHooks[8];
int forkHookCount = 0;

void BeforeFork() {
    for (int i = forkHookCount; i-- > 0;)
        if (forkHooks[i].before != nullptr) forkHooks[i].before();
}

void AfterForkInParent() {
    for (int i = 0; i < forkHookCount; ++i)
        if (forkHooks[i].parent != nullptr) forkHooks[i].parent();
}

void AfterForkInChild() {
    for (int i = 0; i < forkHookCount; ++i)
        if (forkHooks[i].child != nullptr) forkHooks[i].child();
}

}  // namespace

namespace quilvar::platform {

void WatchForks(const ForkHooks &hooks) noexcept {
    if (forkHookCount == 0 && ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0) return;
    if (forkHookCount < static_cast<int>(sizeof forkHooks / sizeof forkHooks[0])) forkHooks[forkHookCount++] = hooks;
}

void *ThreadValue() noexcept { return threadKeyCreated ? ::pthread_getspecific(threadKey) : nullptr; }

bool SetThreadValue(void *value) noexcept { return threadKeyCreated && ::pthread_setspecific(threadKey, value) == 0; }

}  // namespace quilvar::platform

// Loading and unloading the library (or the program it is linked into).
namespace {

__attribute__((constructor)) void OnLoad() {
    using namespace quilvar::platform;
    threadKeyCreated = ::pthread_key_create(&threadKey, ThreadValueEnded) == 0;
    SystemLoaded();
}

__attribute__((destructor)) void OnUnload() {
    using namespace quilvar::platform;
    SystemUnloading();
    if (threadKeyCreated) {
        ::pthread_key_delete(threadKey);
        threadKeyCreated = false;
    }
}

}  // namespace
