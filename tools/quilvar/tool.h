// The quilvar command-line tool: what its parts share.
#pragma once

#include <cstdint>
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
