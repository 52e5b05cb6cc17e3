/*
 * Talks to the Windows console through Win32 calls and turns the caller's ANSI text into UTF-8.
 * Questions go to standard error, so standard output carries only data. Ctrl-C arrives on a thread
 * that Windows starts for the handler, which only sets two atomics; AskLine looks at the flag
 * after each byte it gets.
 */
#include "console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace quilvar::tool {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};

// _isatty is true for any character device, NUL included: only a console is a terminal.
bool IsTerminal(std::FILE *stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

int TerminalWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        // Both edges are inclusive: Left 0 and Right 119 give 120 columns. A width of 10 or less
        // falls through to 80.
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 10) return width;
    }
    return 80;
}

bool ReadPassword(const char *prompt, std::string &password) {
    // CONIN$ is the console itself, so the password can be typed even while standard input is
    // redirected.
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    const bool canHide = GetConsoleMode(input, &mode) != 0;
    // Only the echo bit is cleared; the saved mode must be put back before the handle closes, or
    // the console stays silent.
    if (canHide) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    password.clear();
    char c;
    DWORD count = 0;
    while (ReadFile(input, &c, 1, &count, nullptr) && count == 1 && c != '\n') {
        if (c != '\r') password += c;
    }
    if (canHide) SetConsoleMode(input, mode);
    CloseHandle(input);
    std::fputs("\n", stderr);
    return true;
}

bool AskLine(const char *prompt, std::string &answer) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    answer.clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (interrupted) return false;
        if (c == '\n') return true;
        if (c != '\r') answer += static_cast<char>(c);
    }
    return false;
}

bool CallerTextIsUtf8() { return GetACP() == CP_UTF8; }

void UseBinaryStandardStreams() {
    // In text mode a written "\n" would become "\r\n" and damage binary output.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The manifest makes the tool's text UTF-8; the console is told to show it so.
    SetConsoleOutputCP(CP_UTF8);
}

std::string ShownName(const std::string &callerSideName) { return callerSideName; }

std::string Utf8Text(const std::string &callerSideText) {
    if (callerSideText.empty()) return callerSideText;
    const int size = static_cast<int>(callerSideText.size());
    // Each conversion runs twice, first for the length, then for the text. In code page 1252, the
    // byte E9 becomes one UTF-16 unit, then the two bytes C3 A9.
    const int wide = MultiByteToWideChar(CP_ACP, 0, callerSideText.data(), size, nullptr, 0);
    if (wide <= 0) return callerSideText;
    std::wstring utf16(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, callerSideText.data(), size, utf16.data(), wide);
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow <= 0) return callerSideText;
    std::string out(static_cast<size_t>(narrow), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, out.data(), narrow, nullptr, nullptr);
    return out;
}

namespace {
BOOL WINAPI OnInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The number is stored before the flag, so whoever sees the flag finds the number set.
    interruptSignal = 2;  // as SIGINT: exit status 130
    interrupted = true;
    return TRUE;
}
}  // namespace

void InstallInterruptHandler() { SetConsoleCtrlHandler(OnInterrupt, TRUE); }

}  // namespace quilvar::tool
