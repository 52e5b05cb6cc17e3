// The update primitives on POSIX systems: a file's turn (an open-file-description lock, or
// flock where there is none), the replacement file and its commit, the metadata carried
// over to it, and AbsolutePath. Linux's own calls, each behind a function with a portable
// answer: O_TMPFILE and linkat through /proc/self/fd, renameat2, open-file-description
// locks and extended attributes.

#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sys/file.h>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <ctime>
#include <vector>

#include "fault_seam.h"
#include "posix_common.h"

namespace quilvar::platform {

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
    if (QUILVAR_LOCKS_REFUSED()) return -1;  // the tests' file system without locks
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

// This host as a lock file names it: its boot id (Linux; "" elsewhere) and its name.
std::string HostIdentity() {
    std::string boot;
#if defined(__linux__)
    if (std::FILE *file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, file) != nullptr) boot = line;
        std::fclose(file);
    }
#endif
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return (boot.empty() ? std::string("-") : boot) + " " + (name[0] != '\0' ? name : "-");
}

// When a process started, in the system's ticks since the boot (Linux /proc/PID/stat);
// 0 where it cannot be told, which no lock file's start time is compared against.
uint64_t ProcessStart(long pid) {
#if defined(__linux__)
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return 0;
    // After the command's name in parentheses (which may hold anything), the 20th field.
    const char *at = std::strrchr(line, ')');
    for (int field = 2; at != nullptr && field < 22; ++field) at = std::strchr(at + 1, ' ');
    return at != nullptr ? std::strtoull(at + 1, nullptr, 10) : 0;
#else
    (void)pid;
    return 0;
#endif
}

// What a lock file says: "BOOT HOST PID START".
std::string LockFileText() {
    const long pid = static_cast<long>(::getpid());
    return HostIdentity() + " " + std::to_string(pid) + " " + std::to_string(ProcessStart(pid)) + "\n";
}

// True when the lock file's holder is gone for sure: this host's, and its process is no
// longer there or the pid is another process's now. An empty or torn file (a holder killed
// between its creation and its writing) counts as gone once it is 10 seconds old.
bool HolderGone(const std::string &text, const struct stat &info) {
    char boot[128] = {}, host[300] = {};
    long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(text.c_str(), "%127s %299s %ld %llu", boot, host, &pid, &start) != 4 || pid <= 0) {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - info.st_mtim.tv_sec > 10;
    }
    if (std::string(boot) + " " + host != HostIdentity()) return false;  // another host's: waited for
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    const uint64_t now = ProcessStart(pid);
    return now != 0 && start != 0 && now != start;
}

// One try at the lock file at `path`: 1 taken (its identity in index), 0 held by another,
// -1 it cannot be made.
int TryLockFile(const std::string &path, uint64_t &index) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = OpenNoInterrupt(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string text = LockFileText();
            struct stat info;
            const bool made = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                              ::fstat(fd, &info) == 0;
            ::close(fd);
            if (!made) {
                ::unlink(path.c_str());
                return -1;
            }
            index = static_cast<uint64_t>(info.st_ino);
            return 1;
        }
        if (errno != EEXIST) return -1;
        // Held: by whom, and is that one gone?
        const int held = OpenNoInterrupt(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (held < 0) continue;  // gone meanwhile: try again
        struct stat info;
        char text[512] = {};
        const bool read = ::fstat(held, &info) == 0 && ::read(held, text, sizeof text - 1) >= 0;
        ::close(held);
        if (!read || !HolderGone(text, info)) return 0;
        // Taken over: moved aside first, and removed only if it is still the one judged,
        // so that a lock file another taker made meanwhile is put back, not lost.
        const std::string aside = TemporaryName(path.substr(0, path.rfind('/') + 1), UniqueTag());
        if (::rename(path.c_str(), aside.c_str()) != 0) continue;
        struct stat moved;
        if (::stat(aside.c_str(), &moved) == 0 && moved.st_ino != info.st_ino) {
            if (::link(aside.c_str(), path.c_str()) != 0) {}  // another's: back in its place
        }
        ::unlink(aside.c_str());
    }
    return 0;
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

// Whether this process is a member of the group, as the system's access check sees it.
bool InGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int listed = ::getgroups(count, groups.data());
    return listed > 0 && std::find(groups.begin(), groups.begin() + listed, gid) != groups.begin() + listed;
}

}  // namespace

bool CarryOverMetadata(File &source, File &target) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    const int from = static_cast<int>(source.Handle());
    const int to = static_cast<int>(target.Handle());
    struct stat info;
    if (::fstat(from, &info) != 0) return SystemFailure(false);
    // The owner where the system allows it (root), else the group where it can (a member
    // of the group may give it).
    if (::fchown(to, info.st_uid, info.st_gid) != 0) (void)!::fchown(to, static_cast<uid_t>(-1), info.st_gid);
    struct stat made;
    if (::fstat(to, &made) != 0) return SystemFailure(false);
    // An owner or group that stays behind moves people between the mode's classes: refused
    // where anyone would gain what they lacked.
    const mode_t owner = (info.st_mode >> 6) & 7;
    const mode_t group = (info.st_mode >> 3) & 7;
    const mode_t other = info.st_mode & 7;
    bool widens = false;
    if (made.st_uid != info.st_uid) {
        // The old owner falls to the group's or everyone's bits; this process rises to the
        // owner's from the ones it had.
        const mode_t had = InGroup(info.st_gid) ? group : other;
        widens = ((group | other) & ~owner) != 0 || (owner & ~had) != 0;
    }
    // The old group's members fall to everyone's bits, the new group's rise to the group's.
    if (made.st_gid != info.st_gid && group != other) widens = true;
    if (widens) {
        NoteFailure(Cause::AccessDenied);
        return false;
    }
    // The attributes before the mode: an ACL set later would change the group bits again.
    if (!CarryOverAttributes(from, to)) {
        // A restriction that cannot be given is the system's refusal, whatever it said.
        NoteFailure(errno == ENOTSUP || errno == EPERM || errno == EACCES ? Cause::AccessDenied : CauseOfSystemError());
        return false;
    }
    return ::fchmod(to, info.st_mode & 07777) == 0 || SystemFailure(false);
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
        if (::stat(systemTarget.c_str(), &info) != 0) return SystemFailure(false);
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
            return SystemFailure(false);
        }
    }
    file_.handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    return true;
}

bool ReplacementFile::Commit(std::string_view target, Placement placement, bool durable,
                             const std::function<bool()> &stillWanted) {
    if (!file_.IsOpen() || QUILVAR_FAULT()) return false;
    const std::string systemTarget = SystemPath(target);
    if (durable && !file_.Flush()) return false;
    // Right before the step, after the flush that takes the longest: what is checked holds
    // until the rename but for the instant between.
    if (stillWanted && !stillWanted()) return false;
    bool placed = false;
    if (named_) {
        placed = placement == Placement::Replace ? ::rename(path_.c_str(), systemTarget.c_str()) == 0
                                                 : RenameOnlyNew(path_, systemTarget);
    } else if (placement == Placement::OnlyNew) {
        placed = NameUnnamed(static_cast<int>(file_.Handle()), systemTarget);
    } else {
        // Only a rename replaces a file in one step, and a rename needs a name.
        if (perTarget_) ::unlink(path_.c_str());
        if (!NameUnnamed(static_cast<int>(file_.Handle()), path_)) return Refused();
        named_ = true;  // from here on it is removed if it does not take the target's place
        placed = ::rename(path_.c_str(), systemTarget.c_str()) == 0;
    }
    // A file made meanwhile where only a new one may go (EEXIST) is the caller's to judge.
    if (!placed) return Refused();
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
        if (fd < 0) {
            if (errno == ENOENT) return Outcome::NoFile;
            NoteOpenFailure(systemPath.c_str(), true);
            return Outcome::Failed;
        }
        struct stat held;
        if (::fstat(fd, &held) != 0) {
            NoteSystemFailure();
            ::close(fd);
            return Outcome::Failed;
        }
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            return Outcome::Taken;  // a device is written where it is: no file replaces it
        }
        // Where the file system has no locks, a lock file beside the file, named after it.
        const bool noLocks = LockDescription(fd) < 0;
        const std::string lockFile = noLocks ? TemporaryName(FolderOf(systemPath) + "/",
                                                             Mixed(FileTag(held) ^ 0x6c6f636b66696c65ull))
                                             : "";
        int locked;
        while ((locked = noLocks ? TryLockFile(lockFile, lockFileIndex_) : LockDescription(fd)) == 0) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                ::close(fd);
                return Outcome::Busy;
            }
            // Such locks have no timed wait: polled, more slowly the longer it lasts.
            const long wait = std::min<long>(
                pause, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
            struct timespec nap {
                wait / 1000, (wait % 1000) * 1000000
            };
            while (::nanosleep(&nap, &nap) != 0 && errno == EINTR) {}
            pause = std::min<long>(pause * 3 / 2, 50);
        }
        if (locked < 0) {  // a lock file cannot be made there either
            ::close(fd);
            return Outcome::Failed;
        }
        if (noLocks) lockFile_ = lockFile;
        // Held now, unless the holder before put a new file in the path's place meanwhile:
        // that file's turn is the one to take.
        struct stat named;
        if (::stat(systemPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            handle_ = fd;
            volume_ = static_cast<uint64_t>(held.st_dev);
            fileIndex_ = static_cast<uint64_t>(held.st_ino);
            return Outcome::Taken;
        }
        ::close(fd);
        Release();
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
    if (!lockFile_.empty()) {
        // Only the lock file this turn made: one that took its place is another's.
        struct stat info;
        if (::stat(lockFile_.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_ino) == lockFileIndex_)
            ::unlink(lockFile_.c_str());
        lockFile_.clear();
        lockFileIndex_ = 0;
    }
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

}  // namespace quilvar::platform
