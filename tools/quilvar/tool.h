// The quilvar command-line tool: what its parts share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quilvar::tool {

// Exit statuses.
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;
inline constexpr int kInterrupted = 130;

// The command line after the subcommand: options by name, the rest in order.
struct Arguments {
    std::vector<std::string> operands;
    bool quiet = false;
    bool json = false;
    bool whole = false;
    bool flat = false;
    bool store = false;
    bool recurse = false;
    bool recurseDirs = false;
    bool promptPassword = false;
    std::string passwordFile;
    std::string pattern;
    std::string paths;  // add-tree: none, full or relative
    std::string index;
    std::string size;
};

// Prints "quilvar: message" on standard error and returns kFailure.
int Fail(const std::string &message);

// Progress bars on standard error, fed by the library's callbacks: one for the file or
// entry being copied, one for the batch. Drawn only on a terminal and without --quiet.
class Progress {
public:
    static void Start(bool enabled);
    static void Clear();
    // How many files or entries the batch callback has named since the start.
    static int BatchItems();
};

// The compression callback's answer while a stoppable copy runs: 1 after Ctrl-C.
void AllowStop(bool allowed);

// The most an entry is held in memory; bigger entries go through a temporary file.
inline constexpr uint32_t kEntryBlockBound = 4u << 20;

struct EntryRead {
    enum Outcome { Ok, Damaged, OutputFailed, NoScratch } outcome;
    int32_t code;  // for Damaged: the library's code
};

// Unpacks the entry at index (size: its declared size) and writes it to out (none: only
// checks it), in memory of at most kEntryBlockBound plus a small buffer.
EntryRead ReadEntryBounded(const std::string &archive, int32_t index, uint32_t size, std::FILE *out);

// The files below dir that add-tree would take (pattern, subfolders when recurse) but
// cannot read, and the folders it cannot list, each as a message naming it.
std::vector<std::string> UnreadableItems(const std::string &dir, const std::string &pattern, bool recurse);

// The subcommands; each returns an exit status.
int Add(const Arguments &arguments);
int AddTree(const Arguments &arguments);
int List(const Arguments &arguments);
int Info(const Arguments &arguments);
int Find(const Arguments &arguments);
int Extract(const Arguments &arguments);
int Cat(const Arguments &arguments);
int Test(const Arguments &arguments);
int Comment(const Arguments &arguments);
int Pack(const Arguments &arguments);
int Unpack(const Arguments &arguments);

}  // namespace quilvar::tool
