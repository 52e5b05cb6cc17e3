// "-" as the archive: standard input for the commands that read an archive, standard output
// for add and add-tree making a new one; "-@": the names to add, from standard input. An
// archive of up to kHeldBound bytes is held in memory by the library; a bigger one goes
// through a file in a temporary folder of the tool's own, gone when the tool ends.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

const std::set<std::string> kReaders = {"list", "info", "find", "extract", "cat", "test", "comment"};
const std::set<std::string> kMakers = {"add", "add-tree"};
const std::set<std::string> kChangers = {"delete", "rename", "comment"};

// The archive the library is handed in place of "-", and what messages call it.
struct StandardArchive {
    std::string name;
    std::string shown;
    std::string scratch;  // the temporary folder of an archive past the bound
    bool output = false;
    int outputFile = -1;  // standard output, kept for the archive's bytes
} standard;

// Copies standard input into the held archive, or past the bound into a file of its own.
bool TakeStandardInput() {
    std::vector<char> data;
    std::vector<char> block(1 << 16);
    std::FILE *spill = nullptr;
    for (size_t count; (count = std::fread(block.data(), 1, block.size(), stdin)) > 0;) {
        if (interrupted) break;
        if (spill == nullptr && data.size() + count <= kHeldBound) {
            data.insert(data.end(), block.begin(), block.begin() + static_cast<long>(count));
            continue;
        }
        if (spill == nullptr) {
            standard.scratch = MakeScratchFolder();
            if (standard.scratch.empty()) return Fail("no temporary folder for the archive on standard input"), false;
            standard.name = AbsolutePath(standard.scratch + "/standard-input.zip");
            spill = OpenFile(standard.name, "wb");
            if (spill == nullptr || std::fwrite(data.data(), 1, data.size(), spill) != data.size())
                return Fail("the archive on standard input cannot be copied to a temporary file"), false;
            std::vector<char>().swap(data);
        }
        if (std::fwrite(block.data(), 1, count, spill) != count)
            return std::fclose(spill), Fail("the archive on standard input cannot be copied to a temporary file"),
                   false;
    }
    const bool readFailed = std::ferror(stdin) != 0;
    if (spill != nullptr && std::fclose(spill) != 0)
        return Fail("the archive on standard input cannot be copied to a temporary file"), false;
    if (readFailed) return Fail("cannot read standard input"), false;
    if (spill == nullptr && QuilvarDLL_HoldArchive(standard.name.c_str(), data.empty() ? "" : data.data(),
                                                   static_cast<int32_t>(data.size())) != 1)
        return Fail("no memory for the archive on standard input"), false;
    return true;
}

// The bytes of the files that will be added: what decides where the new archive is built.
long long BytesToAdd(const std::string &subcommand, const Arguments &arguments) {
    long long total = 0;
    if (subcommand == "add") {
        for (size_t k = 1; k < arguments.operands.size(); ++k) total += Stat(arguments.operands[k]).size;
        return total;
    }
    if (arguments.operands.size() != 2) return 0;
    const TreeListing listing = WalkTree(
        arguments.operands[1], arguments.recurse || arguments.recurseDirs, [](const std::string &) { return true; },
        "");
    for (const TreeFile &file : listing.files) total += Stat(file.path).size;
    return total;
}

bool WriteOut(const char *data, size_t size) {
    return WriteTakenOutput(standard.outputFile, data, size) ||
           (Fail("cannot write the archive to standard output"), false);
}

// The new archive's bytes onto standard output, when its session wrote any.
bool PutOut() {
    if (standard.scratch.empty()) {
        const int32_t size = QuilvarDLL_CopyHeldArchive(standard.name.c_str(), nullptr, 0);
        if (size <= 0) return true;
        std::vector<char> bytes(static_cast<size_t>(size));
        QuilvarDLL_CopyHeldArchive(standard.name.c_str(), bytes.data(), size);
        QuilvarDLL_HoldArchive(standard.name.c_str(), nullptr, -1);
        return WriteOut(bytes.data(), bytes.size());
    }
    std::FILE *in = OpenFile(standard.name, "rb");
    if (in == nullptr) return true;  // no archive was made
    std::vector<char> block(1 << 16);
    bool ok = true;
    for (size_t count; ok && (count = std::fread(block.data(), 1, block.size(), in)) > 0;)
        ok = WriteOut(block.data(), count);
    const bool readOk = std::ferror(in) == 0;
    std::fclose(in);
    if (ok && !readOk) return Fail("the new archive cannot be read back from its temporary file"), false;
    return ok;
}

}  // namespace

int CheckStandardStreams(const std::string &subcommand, const Arguments &arguments) {
    const bool dash = !arguments.operands.empty() && arguments.operands[0] == "-";
    const bool changes = kChangers.count(subcommand) != 0 && (subcommand != "comment" || arguments.operands.size() > 1);
    if (dash && changes) {
        Fail(subcommand + ": an archive on standard input or output cannot be changed; name its file");
        return kUsage;
    }
    if (dash && kReaders.count(subcommand) != 0 && IsTerminal(stdin)) {
        Fail("-: standard input is a terminal, not an archive");
        return kUsage;
    }
    if (dash && kMakers.count(subcommand) != 0 && IsTerminal(stdout)) {
        Fail("-: standard output is a terminal: send the archive to a file or a pipe");
        return kUsage;
    }
    return kSuccess;
}

bool TakeStandardStreams(const std::string &subcommand, Arguments &arguments) {
    if (arguments.namesFromInput) {
        std::string line;
        for (int c; (c = std::fgetc(stdin)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) arguments.operands.push_back(line);
            line.clear();
        }
        if (!line.empty()) arguments.operands.push_back(line);
        if (std::ferror(stdin) != 0) return Fail("cannot read the names on standard input"), false;
    }
    if (arguments.operands.empty() || arguments.operands[0] != "-") return true;
    if (kReaders.count(subcommand) != 0) {
        standard.name = "?held:standard input";
        standard.shown = "standard input";
        if (!TakeStandardInput()) return false;
    } else if (kMakers.count(subcommand) != 0) {
        standard.name = "?held:standard output";
        standard.shown = "standard output";
        standard.output = true;
        if (BytesToAdd(subcommand, arguments) > static_cast<long long>(kHeldBound)) {
            standard.scratch = MakeScratchFolder();
            if (standard.scratch.empty()) return Fail("no temporary folder for the new archive"), false;
            standard.name = AbsolutePath(standard.scratch + "/standard-output.zip");
        } else if (QuilvarDLL_HoldArchive(standard.name.c_str(), "", 0) != 1) {
            return Fail("no memory for the new archive"), false;
        }
        // What the tool prints goes to standard error from here on: standard output is the archive's.
        standard.outputFile = TakeStandardOutput();
        if (standard.outputFile < 0) return Fail("standard output cannot be taken for the archive"), false;
    } else {
        return true;
    }
    arguments.operands[0] = standard.name;
    return true;
}

int FinishStandardStreams(int status) {
    if (standard.output && status != InterruptedStatus() && !interrupted && !PutOut() && status == kSuccess)
        status = kFailure;
    if (!standard.scratch.empty()) RemoveScratchFolder(standard.scratch);
    standard.scratch.clear();
    return status;
}

bool OnStandardStream(const std::string &archive) { return !standard.name.empty() && archive == standard.name; }

std::string ShownArchive(const std::string &archive) {
    return OnStandardStream(archive) ? standard.shown : Escaped(archive);
}

std::string WithArchivesShown(std::string message) {
    if (standard.name.empty()) return message;
    for (size_t at; (at = message.find(standard.name)) != std::string::npos;)
        message.replace(at, standard.name.size(), standard.shown);
    return message;
}

}  // namespace quilvar::tool
