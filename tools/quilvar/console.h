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

// Standard input and output carry bytes, untranslated.
void UseBinaryStandardStreams();

// An entry's caller-side name as a user of this system reads and types it: "/" between
// folders on POSIX, "\\" on Windows.
std::string ShownName(const std::string &callerSideName);

// Caller-side text as UTF-8 (on Windows from the ANSI code page; on POSIX it already is).
std::string Utf8Text(const std::string &callerSideText);

// Set when the user presses Ctrl-C (after InstallInterruptHandler).
extern std::atomic<bool> interrupted;
void InstallInterruptHandler();

}  // namespace quilvar::tool
