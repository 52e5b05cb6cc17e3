// quilvar: create, fill, list and unpack ZIP archives from the command line, through the
// library's public interface only.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

struct Subcommand {
    int (*run)(const Arguments &);
    const char *usage;
    const char *help;
    std::set<std::string> options;
};

const std::set<std::string> kPassword = {"-p", "--password", "--password-file"};

std::set<std::string> With(std::set<std::string> options, const std::set<std::string> &more) {
    options.insert(more.begin(), more.end());
    return options;
}

const std::map<std::string, Subcommand> &Subcommands() {
    static const std::map<std::string, Subcommand> table = {
        {"add", {Add, "add ARCHIVE FILE... [--flat] [--store] [-p | --password-file F]",
                 "Adds files to the archive (created when missing), each under its path as given,\n"
                 "or under its file name alone with --flat.",
                 With({"--flat", "--store"}, kPassword)}},
        {"add-tree", {AddTree,
                      "add-tree ARCHIVE DIR [--pattern P] [--recurse | --recurse-dirs]\n"
                      "         [--paths none|full|relative] [--store] [-p | --password-file F]",
                      "Adds every file of DIR whose name matches the pattern (default *.*; '?' one\n"
                      "character, '*' a run, '|' between alternatives; a name's base and extension are\n"
                      "matched apart, against the pattern's parts before and after its last '.').\n"
                      "--recurse walks the subdirectories too, --recurse-dirs also adds an entry for\n"
                      "each directory.\n"
                      "Entries are named relative to DIR (default), by the full path, or by file name.",
                      With({"--pattern", "--recurse", "--recurse-dirs", "--paths", "--store"}, kPassword)}},
        {"list", {List, "list ARCHIVE [--json]",
                  "Lists the entries: name, size, packed size, ratio, method, date, attributes and\n"
                  "whether they are encrypted; --json prints the same for scripts, names in UTF-8,\n"
                  "with \"utf8\" true where the archive marks the name as UTF-8.",
                  {"--json"}}},
        {"info", {Info, "info ARCHIVE", "Prints the number of entries and the archive comment.", {}}},
        {"find", {Find, "find ARCHIVE NAME [--whole]",
                  "Prints the index of the first entry with that file name (letter case ignored);\n"
                  "with --whole the entry's whole name, path included, must match.",
                  {"--whole"}}},
        {"extract", {Extract,
                     "extract ARCHIVE [DEST] [--pattern P | --index N] [--flat] [-p | --password-file F]",
                     "Unpacks every entry (or those whose file name matches P, or the entry at index N)\n"
                     "below DEST (default: the current folder), with their folders, or all into DEST\n"
                     "with --flat. Names that would lead outside DEST are refused. With --pattern and\n"
                     "paths kept, folder entries are recreated whatever their name.",
                     With({"--pattern", "--index", "--flat"}, kPassword)}},
        {"cat", {Cat, "cat ARCHIVE NAME [-p | --password-file F]",
                 "Writes one entry's content to standard output.", kPassword}},
        {"test", {Test, "test ARCHIVE [-p | --password-file F]",
                  "Unpacks every entry in memory and reports each one's result.", kPassword}},
        {"comment", {Comment, "comment ARCHIVE [TEXT]", "Prints the archive comment, or replaces it with TEXT.", {}}},
        {"pack", {Pack, "pack < INPUT > OUTPUT", "Packs standard input into a zlib stream on standard output.", {}}},
        {"unpack", {Unpack, "unpack --size N < INPUT > OUTPUT",
                    "Unpacks a zlib stream from standard input; N bounds the unpacked size in bytes.",
                    {"--size"}}},
    };
    return table;
}

void PrintUsage(std::FILE *out) {
    std::fprintf(out, "usage: quilvar SUBCOMMAND [OPTIONS]\n\nSubcommands:\n");
    for (const auto &[name, subcommand] : Subcommands()) std::fprintf(out, "  %s\n", subcommand.usage);
    std::fprintf(out,
                 "\nOptions for every subcommand: -q/--quiet (no progress, no messages but errors), -h/--help.\n"
                 "Passwords are never taken from the command line: -p asks for one on the terminal,\n"
                 "--password-file F reads the first line of F.\n"
                 "Exit status: 0 when everything asked for was done, 1 on a failure, 2 on a usage error.\n"
                 "quilvar --version prints the tool's and the library's versions; man quilvar says more.\n");
}

const std::set<std::string> kTakesValue = {"--pattern", "--paths", "--index", "--size", "--password-file"};

bool Parse(int argc, char **argv, const Subcommand &subcommand, Arguments &arguments, bool &help) {
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            arguments.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
        } else if (word == "-h" || word == "--help") {
            help = true;
        } else if (word == "-q" || word == "--quiet") {
            arguments.quiet = true;
        } else if (subcommand.options.count(word) == 0) {
            std::fprintf(stderr, "quilvar: unknown option %s\nusage: quilvar %s\n", word.c_str(), subcommand.usage);
            return false;
        } else if (kTakesValue.count(word) != 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quilvar: %s needs a value\n", word.c_str());
                return false;
            }
            const std::string value = argv[++i];
            if (word == "--pattern") arguments.pattern = value;
            if (word == "--paths") arguments.paths = value;
            if (word == "--index") arguments.index = value;
            if (word == "--size") arguments.size = value;
            if (word == "--password-file") arguments.passwordFile = value;
        } else {
            if (word == "--json") arguments.json = true;
            if (word == "--whole") arguments.whole = true;
            if (word == "--flat") arguments.flat = true;
            if (word == "--store") arguments.store = true;
            if (word == "--recurse") arguments.recurse = true;
            if (word == "--recurse-dirs") arguments.recurseDirs = true;
            if (word == "-p" || word == "--password") arguments.promptPassword = true;
        }
    }
    return true;
}

// The password from the terminal or a file; false (with a message) when it can't be had.
bool SetPassword(const Arguments &arguments) {
    std::string password;
    if (!arguments.passwordFile.empty()) {
        std::ifstream in(arguments.passwordFile, std::ios::binary);
        if (!in) {
            Fail(arguments.passwordFile + ": cannot read the password file");
            return false;
        }
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (password.empty()) {
            Fail(arguments.passwordFile + ": the password file's first line is empty");
            return false;
        }
    } else if (arguments.promptPassword) {
        if (!ReadPassword("Password: ", password)) {
            Fail("no terminal to ask for the password on; use --password-file");
            return false;
        }
    } else {
        return true;
    }
    QuilvarDLL_SetArchivePassword(password.c_str());
    return true;
}

}  // namespace

int Fail(const std::string &message) {
    Progress::Clear();
    std::fprintf(stderr, "quilvar: %s\n", message.c_str());
    return kFailure;
}

}  // namespace quilvar::tool

int main(int argc, char **argv) {
    using namespace quilvar::tool;
    if (argc < 2) {
        PrintUsage(stderr);
        return kUsage;
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        PrintUsage(stdout);
        return kSuccess;
    }
    if (name == "--version") {
        std::printf("quilvar %s (library %s)\n", QUILVAR_TOOL_VERSION, QuilvarDLL_GetVersion());
        return kSuccess;
    }
    const auto found = Subcommands().find(name);
    if (found == Subcommands().end()) {
        std::fprintf(stderr, "quilvar: unknown subcommand '%s'\n", name.c_str());
        PrintUsage(stderr);
        return kUsage;
    }
    const Subcommand &subcommand = found->second;
    Arguments arguments;
    bool help = false;
    if (!Parse(argc, argv, subcommand, arguments, help)) return kUsage;
    if (help) {
        std::printf("usage: quilvar %s\n\n%s\n", subcommand.usage, subcommand.help);
        return kSuccess;
    }
    if (!SetPassword(arguments)) return kFailure;
    if (arguments.store) QuilvarDLL_SetCompressionAlgorithm(QUILVAR_METHOD_STORED);
    UseBinaryStandardStreams();
    InstallInterruptHandler();
    Progress::Start(!arguments.quiet && IsTerminal(stderr));
    int status = subcommand.run(arguments);
    Progress::Clear();
    // Output that did not get out (a full disk, a closed pipe) is a failure.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == kSuccess)
        status = Fail("cannot write to standard output");
    return status;
}
