// What the tool needs from the terminal and the process, per system.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace quilvar::tool {

// True when the stream is a terminal.
bool IsTerminal(std::FILE *stream);

// Columns of the terminal on standard error (80 when it cannot be told).
int TerminalWidth();

// Asks for a password on the terminal without echoing it; false when there is no
// terminal to ask on.
bool ReadPassword(const char *prompt, std::string &password);

// Asks a question on standard error and reads one line of answer from standard input (a
// terminal); false at its end or after an interrupt.
bool AskLine(const char *prompt, std::string &answer);

// True when the caller-side text this system's library hands out is UTF-8 (so that its C1
// controls are two-byte characters, not bytes of a code page).
bool CallerTextIsUtf8();

// Standard input and output carry bytes, untranslated; a Windows console shows them as
// UTF-8, the tool's code page by its manifest.
void UseBinaryStandardStreams();

// An entry's caller-side name as a user of this system reads and types it: "/" between
// folders on POSIX, "\\" on Windows.
std::string ShownName(const std::string &callerSideName);

// Caller-side text as UTF-8 (on Windows from the ANSI code page; on POSIX it already is).
std::string Utf8Text(const std::string &callerSideText);

// Set when the user presses Ctrl-C, or (POSIX) SIGTERM or SIGHUP arrives, after
// InstallInterruptHandler; interruptSignal is its number. A second one of the same kind
// ends the process at once.
extern std::atomic<bool> interrupted;
extern std::atomic<int> interruptSignal;
void InstallInterruptHandler();

}  // namespace quilvar::tool
