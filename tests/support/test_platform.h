// What the tests need to know or do that differs between Windows and POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quilvar::test {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
// "é" in the caller's code page: the ANSI code page, 1252 under wine.
inline const std::string kEAcute = "\xE9";
#else
inline constexpr bool kWindows = false;
inline const std::string kEAcute = "\xC3\xA9";
#endif

// "é" in the library's own text, which the internal operations take: UTF-8 on both builds.
inline const std::string kEAcuteText = "\xC3\xA9";

// "é" as the writers store it: code page 437 on Windows, where it comes back exactly; UTF-8
// on POSIX, whose tools read unmarked names as UTF-8. kEAcuteFlag is the entry's flag bit.
inline const std::string kEAcuteStored = kWindows ? "\x82" : "\xC3\xA9";
inline constexpr uint32_t kEAcuteFlag = kWindows ? 0 : 1u << 11;

// A path as the system's own functions (and minizip's, used directly) take it: "\\" is a
// separator to the library, and only there.
std::string SystemPath(const std::string &path);

// A file's last-access time in whole seconds since 1970, and setting it.
int64_t AccessTime(const std::string &path);
bool SetAccessTime(const std::string &path, int64_t seconds);

// A file's last-write time in seconds since 1970 (UTC) and the nanoseconds past them, and
// setting it, false when it cannot be read
// or set.
bool WriteTime(const std::string &path, int64_t &seconds, int64_t &nanoseconds);
bool SetWriteTime(const std::string &path, int64_t seconds, int64_t nanoseconds = 0);

// An address in the process that cannot be read (a page reserved without access).
const void *InaccessibleAddress();

// Switches the process's time zone; false where the tests cannot (Windows takes it from
// the system).
bool SetTimeZone(const char *zone);

// A symbolic link to a directory; false where the tests cannot make one.
bool MakeDirectoryLink(const std::string &target, const std::string &link);

// A symbolic link to a file or a directory (on Windows a reparse point); false where the
// tests cannot make one.
bool MakeLink(const std::string &target, const std::string &link, bool directory);

// A path as the system the files live on names it: the path itself on POSIX, its Unix name
// under wine; "" on Windows itself.
std::string HostPath(const std::string &path);

// Runs a program of that system (an absolute path, such as /usr/bin/python3) with its
// arguments; false where none can be run (Windows itself) or, on POSIX, when it fails.
// Under wine it is only started, since wine gives no handle to wait on: the caller waits
// for what the program makes.
bool StartHostProgram(const std::string &program, const std::vector<std::string> &arguments);

// A symbolic link made by the system the files live on: POSIX's symlink, and under wine
// (whose own CreateSymbolicLink makes none) the ln of the system below it, which wine then
// meets as any other program would plant it. False where neither can be made.
bool MakeHostLink(const std::string &target, const std::string &link);

// A named pipe (FIFO); false where the system has none in its file system.
bool MakeNamedPipe(const std::string &path);

// Sets the process's umask and returns the one before (POSIX; elsewhere nothing changes).
unsigned SetUmask(unsigned mask);

// Removes a file or a whole tree, read-only items included, without following links. It
// walks by names joined as text, so that a name the system cannot parse back (a directory
// "C:." that wine makes for "C:..") is never taken for another place: what cannot be
// named again stays. False when anything stayed.
bool RemoveTree(const std::string &path);

// The process's open file descriptors: /proc/self/fd, on Windows the C runtime's
// descriptors (what fopen holds; handles the library opens itself are counted by its
// fault seam). -1 where they cannot be counted.
long OpenDescriptors();

// While it lives, files of the process cannot grow past bytes (0: no limit): a full disk
// as far as the process can tell. Only where the system has such a limit (POSIX): Active()
// says whether it holds.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool Active() const { return active_; }

private:
    bool active_ = false;
    uint64_t saved_ = 0;
    void (*handler_)(int) = nullptr;
};

}  // namespace quilvar::test
