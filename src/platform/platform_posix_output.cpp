// The output tree on POSIX systems: each folder opened from the destination down without
// following links, and every file created, renamed, dated and given its mode through those
// handles. Linux's own calls, each with a portable answer: O_TMPFILE and linkat through
// /proc/self/fd in a folder held open.

#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "failure.h"
#include "fault_seam.h"
#include "posix_common.h"

namespace quilvar::platform {

// ---- Output below a destination ------------------------------------------------------------

struct OutputTree::Folder {
    std::string key;  // the relative folder path, "/"-separated, no trailing separator
    int fd = -1;
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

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
            if (root->fd < 0) return SystemFailure(nullptr);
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
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return SystemFailure(nullptr);
        opened = openFolder();
    }
    made->fd = opened;
    if (opened < 0) {
        const int error = errno;
        const Target there = TargetAt(at, name.c_str());
        failure = there == Target::Missing ? Target::Missing : there == Target::Link ? Target::Link : Target::Other;
        // A folder not there is an answer where none was to be made; a link is refused by the
        // caller; a file where the folder is to be is no folder of that name.
        if (failure == Target::Other) {
            errno = there == Target::Other && (error == ENOTDIR || error == ELOOP) ? ENOTDIR : error;
            NoteSystemFailure();
        }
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
    if (fd < 0) return Refused();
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
    if (!existing.IsOpen()) return SystemFailure(false);
    QUILVAR_COUNT_FILE(1);
    struct stat info;
    if (::fstat(static_cast<int>(existing.handle_), &info) != 0) return SystemFailure(false);
    if (!S_ISREG(info.st_mode)) {
        NoteFailure(Cause::AccessDenied);
        return false;
    }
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
        return SystemFailure(false);
    }
    file.handle_ = fd;
    QUILVAR_COUNT_FILE(1);
    // What the old file let and kept, the new one does: owner, group, access lists, extended
    // attributes, mode bits; never the bits that would run it as someone else.
    if (!CarryOverMetadata(existing, file) || (::fchmod(fd, info.st_mode & 0777) != 0 && SystemFailure(true))) {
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
                return SystemFailure(false);
        }
        if (pending_.empty()) return SystemFailure(false);
    }
    if (::renameat(folder->fd, pending_.c_str(), folder->fd, name.c_str()) != 0) return SystemFailure(false);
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
    } catch (...) {}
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
    return ::futimens(static_cast<int>(file.handle_), times) == 0 || SystemFailure(false);
}

bool OutputTree::SetAttributes(File &file, uint32_t attributes) {
    struct stat info;
    if (!file.IsOpen() || QUILVAR_FAULT()) return false;
    if (::fstat(static_cast<int>(file.handle_), &info) != 0) return SystemFailure(false);
    mode_t mode = info.st_mode & 07777;
    if (attributes & kAttributeReadOnly)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else if (IsReadOnly(info))
        mode |= S_IWUSR;
    return mode == (info.st_mode & 07777) || ::fchmod(static_cast<int>(file.handle_), mode) == 0 ||
           SystemFailure(false);
}

}  // namespace quilvar::platform
