/*
 * Gives the tool its POSIX terminal, output and file functions, with descriptor and termios calls
 * for the terminal and std::filesystem for much of the file work. A failed file call shows in the
 * return value, such as false, an empty string or -1. The signal handler only records the signal
 * in two shared atomics; AskLine and WriteTakenOutput check the flag and give up early.
 * TakeStandardOutput comes before WriteTakenOutput, which writes to the descriptor it hands back.
 */
#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <system_error>

#include "tool.h"

namespace quilvar::tool {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};

bool IsTerminal(std::FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalWidth() {
    struct winsize size {};
    // Standard error is asked because AskLine prompts there, so the answer holds even when
    // standard output is redirected.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10) return size.ws_col;
    return 80;
}

bool ReadPassword(const char *prompt, std::string &password) {
    // The controlling terminal is opened directly, so a password can be typed while standard input
    // is a pipe or a file. Without one the result is false and password is untouched.
    FILE *terminal = std::fopen("/dev/tty", "r+");
    if (terminal == nullptr) return false;
    const int fd = ::fileno(terminal);
    struct termios saved {};
    const bool canHide = ::tcgetattr(fd, &saved) == 0;
    if (canHide) {
        struct termios hidden = saved;
        hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSADRAIN, &hidden);
    }
    std::fputs(prompt, terminal);
    std::fflush(terminal);
    password.clear();
    for (int c; (c = std::fgetc(terminal)) != EOF && c != '\n' && c != '\r';) password += static_cast<char>(c);
    // The settings belong to the terminal, not to this stream, so without this the shell would be
    // left with echo off.
    if (canHide) ::tcsetattr(fd, TCSADRAIN, &saved);
    std::fputs("\n", terminal);
    std::fclose(terminal);
    return true;
}

bool AskLine(const char *prompt, std::string &answer) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    answer.clear();
    // Read by bytes from the descriptor: an interrupt ends the read (no restart).
    for (char c;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        // One test covers end of input, an error and a read cut short by a signal. Text without a
        // final newline therefore counts as no answer, though answer holds it.
        if (got != 1 || interrupted) return false;
        if (c == '\n') return true;
        if (c != '\r') answer += c;
    }
}

bool CallerTextIsUtf8() { return true; }

void UseBinaryStandardStreams() {}

int TakeStandardOutput() {
    // Text still buffered must reach the real output before descriptor 1 is pointed at standard
    // error; later prints then cannot mix with the data written to the kept descriptor.
    std::fflush(stdout);
    const int kept = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
    return kept;
}

bool WriteTakenOutput(int descriptor, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(descriptor, data, size);
        // A write broken off by a signal is tried again unless the handler has set the flag. A
        // short write just moves on: 4 of 10 bytes written leaves 6.
        if (wrote < 0 && errno == EINTR && !interrupted) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

std::string ShownName(const std::string &callerSideName) {
    std::string name = callerSideName;
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

std::string Utf8Text(const std::string &callerSideText) { return callerSideText; }

// ---- Files: a POSIX path is its bytes -------------------------------------------------------

namespace fs = std::filesystem;

FileState Stat(const std::string &path, bool ownLink) {
    FileState state;
    std::error_code error;
    // A link whose target is gone exists with ownLink, as neither a folder nor a regular file, and
    // does not exist without it.
    const fs::file_status status = ownLink ? fs::symlink_status(path, error) : fs::status(path, error);
    if (error || !fs::exists(status)) return state;
    state.exists = true;
    state.directory = fs::is_directory(status);
    state.regular = fs::is_regular_file(status);
    if (state.regular) state.size = static_cast<long long>(fs::file_size(path, error));
    return state;
}

std::FILE *OpenFile(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

uint32_t FileEntryDate(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return 0;
    // Local time by the offset in force now, as the library takes it.
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) return 0;
    // Shifting first lets gmtime_r give local fields: 13:30 UTC at an offset of 3600 seconds is
    // read as 14:30.
    const time_t shifted = info.st_mtime + local.tm_gmtoff;
    struct tm fields {};
    if (::gmtime_r(&shifted, &fields) == nullptr) return 0;
    if (fields.tm_year < 80) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    if (fields.tm_year > 207) return 0xFF9FBF7Du;             // 2107-12-31 23:59:58
    // Packs the year from 1980, month, day, hour, minute and two-second steps from the top bit
    // down. 2024-03-05 14:30:10 gives 44, 3, 5, 14, 30 and 5, or 0x586573C5; tm_mon counts from 0,
    // hence the +1.
    return static_cast<uint32_t>(fields.tm_year - 80) << 25 | static_cast<uint32_t>(fields.tm_mon + 1) << 21 |
           static_cast<uint32_t>(fields.tm_mday) << 16 | static_cast<uint32_t>(fields.tm_hour) << 11 |
           static_cast<uint32_t>(fields.tm_min) << 5 | static_cast<uint32_t>(fields.tm_sec / 2);
}

std::string AbsolutePath(const std::string &path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return error ? std::string() : absolute.string();
}

std::string CurrentFolder() {
    std::error_code error;
    const fs::path folder = fs::current_path(error);
    return error ? std::string() : folder.string();
}

bool ChangeFolder(const std::string &path) {
    std::error_code error;
    fs::current_path(path, error);
    return !error;
}

bool ListFolder(const std::string &folder, std::vector<FolderItem> &items) {
    items.clear();
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return false;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // Kept apart from error, so a link that leads nowhere is still listed and does not end the
        // walk.
        std::error_code statError;
        const fs::file_status own = fs::symlink_status(it->path(), statError);
        const fs::file_status target = fs::status(it->path(), statError);
        items.push_back({it->path().filename().string(), fs::is_symlink(own), fs::is_directory(target),
                         fs::is_regular_file(target)});
    }
    return !error;
}

bool SameFile(const std::string &one, const std::string &other) {
    std::error_code error;
    return fs::equivalent(one, other, error) && !error;
}

std::string MakeScratchFolder() {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return std::string();
    std::random_device random;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const fs::path candidate = base / ("quilvar-" + std::to_string(random()));
        // create_directory is false for a folder that already exists, so a name is accepted only
        // if this call made it.
        if (fs::create_directory(candidate, error) && !error) return candidate.string();
    }
    return std::string();
}

void RemoveScratchFolder(const std::string &folder) {
    std::error_code error;
    // An entry's attributes may have made its file read-only.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, error);
    fs::remove_all(folder, error);
}

long long AvailableBytes(const std::string &path) {
    std::error_code error;
    const fs::space_info space = fs::space(path, error);
    return error ? -1 : static_cast<long long>(space.available);
}

namespace {
void OnInterrupt(int signal) {
    // Stored before the flag, so whoever sees interrupted true also finds the signal number.
    interruptSignal = signal;
    interrupted = true;
}
}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // No restart: a read waiting on the terminal returns. The handler is used once: a
    // second signal of the kind ends the process, for a call that cannot be stopped.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // Each signal has its own one-time handler: SIGTERM after a first SIGINT is still recorded,
    // while a second SIGINT ends the process.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quilvar::tool
