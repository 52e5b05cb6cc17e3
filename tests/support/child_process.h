// POSIX only: a test body run in a child process (a fork that the library must survive, a
// private mount, another user), and a file system of whole-second times mounted for it.
#pragma once

#if !defined(_WIN32)

#include <functional>
#include <string>

namespace quilvar::test {

struct ChildOutcome {
    int status = -1;     // the child's exit code; -1 when it did not exit (a signal)
    std::string output;  // what the body wrote to its channel
};

// Forks; the child runs body(channel), where channel is a descriptor its results go to,
// then exits with body's value. The parent waits and collects.
ChildOutcome RunInChild(const std::function<int(int channel)> &body);

// Writes a whole string to a descriptor; false when it could not.
bool WriteAll(int fd, const std::string &bytes);

// In a child: gives it a private mount namespace and mounts at mountPoint (which exists) a
// new ext4 of 128-byte inodes, whose times are whole seconds, from an image file at image.
// False with the reason in why where this system or user cannot (no privilege, no loop
// device, no mkfs.ext4).
bool MountWholeSecondExt4(const std::string &image, const std::string &mountPoint, std::string &why);

// The exit code a child gives when its body cannot run here; its output is the reason.
inline constexpr int kChildSkipped = 77;

}  // namespace quilvar::test

#endif
