#include "console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace quilvar::tool {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};

bool IsTerminal(std::FILE *stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalWidth() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10) return size.ws_col;
    return 80;
}

bool ReadPassword(const char *prompt, std::string &password) {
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
        if (got != 1 || interrupted) return false;
        if (c == '\n') return true;
        if (c != '\r') answer += c;
    }
}

bool CallerTextIsUtf8() { return true; }

void UseBinaryStandardStreams() {}

std::string ShownName(const std::string &callerSideName) {
    std::string name = callerSideName;
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

std::string Utf8Text(const std::string &callerSideText) { return callerSideText; }

namespace {
void OnInterrupt(int signal) {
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
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quilvar::tool
