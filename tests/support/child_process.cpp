/*
 * Runs a test body in a forked child and gathers its exit code and the bytes it sends through a
 * pipe, so that what it does to its own process ends with the child. MountWholeSecondExt4 is to be
 * called inside such a body, since unshare changes the process that calls it.
 */
#include "child_process.h"

#if !defined(_WIN32)

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "peers.h"

namespace quilvar::test {

bool WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write took no bytes, so done still marks where to go on.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

ChildOutcome RunInChild(const std::function<int(int channel)> &body) {
    ChildOutcome outcome;
    int channel[2];
    if (::pipe(channel) != 0) return outcome;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return outcome;
    }
    if (child == 0) {
        ::close(channel[0]);
        // Stays 1 when body throws: the exception must not unwind into the child's copy of the
        // test runner.
        int code = 1;
        try {
            code = body(channel[1]);
        } catch (...) {}
        ::_exit(code);
    }
    ::close(channel[1]);
    // The pipe is drained before waitpid: a child with more output than the pipe holds would block
    // in write and never exit.
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        outcome.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

bool MountWholeSecondExt4(const std::string &image, const std::string &mountPoint, std::string &why) {
    if (::geteuid() != 0) {
        why = "mounting a file system needs root";
        return false;
    }
    // A propagation change ignores source and type; named all the same, since valgrind reads them.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = "no private mount namespace allowed here";
        return false;
    }
    // Comes after the namespace is private, so the mount stays unseen outside it and goes with its
    // last process.
    const CommandResult made = Run({"/bin/sh", "-c",
                                    "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                                        "' && mount -o loop '" + image + "' '" + mountPoint + "'"});
    if (made.status != 0) {
        why = "no ext4 of 128-byte inodes can be loop-mounted here: " + made.output;
        return false;
    }
    return true;
}

}  // namespace quilvar::test

#endif
