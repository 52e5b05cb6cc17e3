// Other ZIP tools, run by the tests to check the archives the library writes and to make
// archives for it to read: Info-ZIP's zip and unzip, and Python's zipfile. They are Linux
// programs, so tests that use them skip on the Win32 build (the archive format is the same
// on both builds, and the same code writes it).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quilvar::test {

// True where the peers can be run (the native build, with the programs installed).
bool PeersAvailable();

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a program with arguments (no shell) and collects what it prints.
CommandResult Run(const std::vector<std::string> &arguments);

// Info-ZIP's "unzip -t" over the archive (with -P when a password is given): true when it
// finds every entry intact.
bool UnzipAccepts(const std::string &archive, const std::string &password = "");

// "7z t" over the archive (with -p when a password is given): true when it finds every
// entry intact.
bool SevenZipAccepts(const std::string &archive, const std::string &password = "");

// The names that "7z l -slt" lists, in its order.
std::vector<std::string> SevenZipListedNames(const std::string &archive);

// The archive comment as Python's zipfile reads it.
std::string PythonComment(const std::string &archive);

// Runs a Python program with arguments; what it prints, or "" when it fails.
std::string PythonOutput(const std::string &program, const std::vector<std::string> &arguments);

// The entry names that "unzip -l" lists, in its order, as it prints them.
std::vector<std::string> UnzipListedNames(const std::string &archive);

// Every entry of the archive as Python's zipfile reads it: stored name (decoded as zipfile
// decodes it, then encoded as UTF-8) to content. Empty when zipfile cannot read the archive.
std::map<std::string, std::string> PythonEntries(const std::string &archive, const std::string &password = "");

// Makes an archive with Python's zipfile: each name with its content, stored or deflated.
bool PythonWrite(const std::string &archive, const std::map<std::string, std::string> &entries, bool deflate);

}  // namespace quilvar::test
