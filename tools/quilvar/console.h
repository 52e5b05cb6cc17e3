// What the tool needs from the terminal and the process, per system.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Standard output kept for an archive's bytes: returns a descriptor of it (-1 when it
// cannot be had), and what the tool prints on standard output goes to standard error.
int TakeStandardOutput();
// Writes all of the bytes to the descriptor TakeStandardOutput gave.
bool WriteTakenOutput(int descriptor, const char *data, size_t size);

// An entry's caller-side name as a user of this system reads and types it: "/" between
// folders on POSIX, "\\" on Windows.
std::string ShownName(const std::string &callerSideName);

// Caller-side text as UTF-8 (on Windows from the ANSI code page; on POSIX it already is).
std::string Utf8Text(const std::string &callerSideText);

// ---- Files, named in the tool's text --------------------------------------------------------
// Each system's file reaches the file system its own way: POSIX with the path's bytes,
// Windows through the wide functions alone, the text turned into UTF-16 from the tool's
// code page (a narrow path there would be widened byte by byte by the C++ runtime). No
// other file of the tool touches the file system but through the library.

// A file opened as std::fopen opens it; null when it cannot be.
std::FILE *OpenFile(const std::string &path, const char *mode);

// The absolute form of a path; "" when it cannot be told.
std::string AbsolutePath(const std::string &path);

// The current folder ("" when it cannot be told), and entering another.
std::string CurrentFolder();
bool ChangeFolder(const std::string &path);

// One item of a folder: its name, and whether it is a link, a folder or a regular file (a
// link's target decides the last two).
struct FolderItem {
    std::string name;
    bool link = false;
    bool directory = false;
    bool regular = false;
};
// The items of a folder, "." and ".." left out; false when it cannot be listed.
bool ListFolder(const std::string &folder, std::vector<FolderItem> &items);

// A file's last-write time as an entry's date holds it (MS-DOS date and time, local, seconds
// in steps of 2, clamped to 1980-2107), as the library dates the entry of a file it adds;
// 0 when it cannot be told.
uint32_t FileEntryDate(const std::string &path);

// True when both paths name one existing file.
bool SameFile(const std::string &one, const std::string &other);

// A new, empty folder of the tool's own in the system's temporary folder ("" when none
// can be made); removing it removes the files in it first, read-only ones too.
std::string MakeScratchFolder();
void RemoveScratchFolder(const std::string &folder);

// The bytes the caller may still write on the disk of a path; -1 when it cannot be told.
long long AvailableBytes(const std::string &path);

// Set when the user presses Ctrl-C, or (POSIX) SIGTERM or SIGHUP arrives, after
// InstallInterruptHandler; interruptSignal is its number. A second one of the same kind
// ends the process at once.
extern std::atomic<bool> interrupted;
extern std::atomic<int> interruptSignal;
void InstallInterruptHandler();

}  // namespace quilvar::tool
