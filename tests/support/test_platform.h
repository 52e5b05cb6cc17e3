// What the tests need to know or do that differs between Windows and POSIX.
#pragma once

#include <cstdint>
#include <string>

namespace quilvar::test {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
// "é" in the caller's code page: the ANSI code page, 1252 under wine.
inline const std::string kEAcute = "\xE9";
#else
inline constexpr bool kWindows = false;
inline const std::string kEAcute = "\xC3\xA9";
#endif

// A file's last-access time in whole seconds since 1970, and setting it.
int64_t AccessTime(const std::string &path);
bool SetAccessTime(const std::string &path, int64_t seconds);

// An address in the process that cannot be read (a page reserved without access).
const void *InaccessibleAddress();

// Switches the process's time zone; false where the tests cannot (Windows takes it from
// the system).
bool SetTimeZone(const char *zone);

// A symbolic link to a directory; false where the tests cannot make one.
bool MakeDirectoryLink(const std::string &target, const std::string &link);

}  // namespace quilvar::test
