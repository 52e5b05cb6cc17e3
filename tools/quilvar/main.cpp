// quilvar: create, fill, list and unpack ZIP archives from the command line, through the
// library's public interface only.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// Turns the command line into one run of one subcommand and an exit status. A table keyed by
// subcommand name holds the function to run, its help texts and its accepted options; the parser,
// the help output and main all read from it. Words takes joined short options apart, Parse fills
// an Arguments record from the result, and main passes password, compression and pacing to the
// library before the subcommand runs. Standard streams are checked before a password is asked for,
// taken before the run and finished after it. Once the run is over, a noted interrupt decides the
// exit status whatever the subcommand returned.
struct Subcommand {
    // Returns the exit status of the run; main may still replace it when the streams are finished,
    // after an interrupt or when standard output fails.
    int (*run)(const Arguments &);
    // Starts with the subcommand's name but leaves out the program's, because the printing code
    // puts "quilvar " or an indent in front. It also adds the last line end, so neither this text
    // nor the help text has one.
    const char *usage;
    const char *help;
    // Every accepted spelling needs its own entry, so "-u" and "--update" are both listed. The
    // quiet and help options stay out, since Words and Parse accept them for every subcommand.
    std::set<std::string> options;
};

// Shared by the subcommands that handle encrypted entries. Having "-p" in its set is also what
// makes a subcommand answer -P with the password message in Parse.
const std::set<std::string> kPassword = {"-p", "--password", "--password-file"};

// The first set is taken by value, so the merge changes a copy and the shared set passed as the
// second stays as it is. A spelling found in both is kept once.
std::set<std::string> With(std::set<std::string> options, const std::set<std::string> &more) {
    options.insert(more.begin(), more.end());
    return options;
}

// Built on the first call and kept until the program ends, so the references and iterators that
// main takes from it stay valid for the whole run.
const std::map<std::string, Subcommand> &Subcommands() {
    // Each entry is filled by position: function, usage, help, options. A new option must be
    // listed here and also be handled in Parse; listed only here, it would be accepted and have no
    // effect.
    static const std::map<std::string, Subcommand> table = {
        {"add",
         {Add,
          "add ARCHIVE FILE... [-@] [--flat] [--store] [-u | -f | --replace | --allow-duplicates] [--paced]\n"
          "    [-p | --password-file F]",
          "Adds files to the archive (created when missing), each under its path as given,\n"
          "or under its file name alone with --flat; -@ reads more FILEs from standard input,\n"
          "one a line. A name the archive already holds is refused and nothing is added,\n"
          "unless -u/--update replaces its entry when the file is newer (by the entry's date\n"
          "against the file's, in the entries' 2-second steps; new files are added), -f/--freshen\n"
          "does the same for names the archive holds and adds no new file, --replace replaces\n"
          "every old entry of the name, or --allow-duplicates asks for a second entry. Old\n"
          "entries go and new ones come in one update: an interrupt or a failure leaves the\n"
          "archive as it was. Prints \"adding:\", \"updating:\" or \"freshening:\" for each file;\n"
          "with -u or -f and nothing newer, exit status 12 (nothing to do).",
          With({"--flat", "--store", "--allow-duplicates", "--replace", "-u", "--update", "-f", "--freshen", "--paced",
                "-@"},
               kPassword)}},
        {"add-tree",
         {AddTree,
          "add-tree ARCHIVE DIR [--pattern GLOB | --dos-pattern P] [-x GLOB]... [--recurse | --recurse-dirs]\n"
          "         [--paths none|full|relative] [--store] [-u | -f | --replace | --allow-duplicates]\n"
          "         [--paced] [-v]\n"
          "         [-p | --password-file F]",
          "Adds the files of DIR (all of them, or those whose path below DIR matches GLOB;\n"
          "'*' any run, '/' included, '?' one character, [...] one of a set), with --recurse\n"
          "those of its subfolders too, leaving out those whose path below DIR matches a\n"
          "-x GLOB (repeatable). Entries are named relative to DIR (default), by the\n"
          "full path, or by file name. Links to folders are left out: their number is said,\n"
          "each one named with -v, which also prints \"adding: NAME\" for each file. A name the\n"
          "archive already holds is refused and nothing is added, unless -u, -f, --replace or\n"
          "--allow-duplicates says what to do with it, as for add.\n"
          "--dos-pattern P and --recurse-dirs (which also adds an entry for each directory)\n"
          "use the library's own walk and pattern: a name's base and extension matched apart\n"
          "against P's parts before and after its last '.', '*' a run, '|' between\n"
          "alternatives, letter case ignored (default *.*); that rule is the library's, kept\n"
          "as it is: '*.txt|*.c' is not two patterns ('|' works within the base or the\n"
          "extension). -x, -u, -f and --replace do not combine with them.",
          With({"-x", "--pattern", "--dos-pattern", "--recurse", "--recurse-dirs", "--paths", "--store",
                "--allow-duplicates", "--replace", "-u", "--update", "-f", "--freshen", "--paced", "-v", "--verbose"},
               kPassword)}},
        {"list",
         {List,
          "list ARCHIVE [MEMBER...] [-x GLOB]... [-1 | -v | --long | --json]",
          "Lists the entries (those named by MEMBER, a whole name or a glob as extract\n"
          "takes them, less those a -x GLOB matches): name, size, packed size, ratio,\n"
          "method, date, attributes and whether they are encrypted; --json prints the same\n"
          "for scripts, names in UTF-8, with \"utf8\" true where the archive marks the name\n"
          "as UTF-8. -1 prints the names alone, one a line (controls escaped as in the\n"
          "table); -v or --long adds the CRC-32, the method by name and, for an entry made\n"
          "on a Unix host, its mode as rwx. A MEMBER that matches nothing makes the exit\n"
          "status 11.",
          {"--json", "-x", "-1", "-v", "--verbose", "--long"}}},
        {"info", {Info, "info ARCHIVE", "Prints the number of entries and the archive comment.", {}}},
        {"find",
         {Find,
          "find ARCHIVE NAME [--whole]",
          "Prints the index of the first entry with that file name (letter case ignored);\n"
          "with --whole the entry's whole name, path included, must match.",
          {"--whole"}}},
        {"extract",
         {Extract,
          "extract ARCHIVE [MEMBER...] [-x GLOB]... [-d DEST] [--dos-pattern P | --index N] [--flat]\n"
          "        [-o | -n] [-j N] [-p | --password-file F]",
          "Unpacks the entries named by MEMBER (a whole name, or a glob over whole names:\n"
          "'*' any run, '/' included, '?' one character, [...] one of a set; no MEMBER: every\n"
          "entry), or those whose file name matches the library's pattern P (see add-tree),\n"
          "or the entry at index N, less those whose whole name a -x GLOB matches, below DEST (default: the current "
          "folder) with their\n"
          "folders, or all into DEST with --flat. A MEMBER that matches nothing stops it\n"
          "before anything is written (exit status 11; a destination is given with -d), as\n"
          "a DEST that is a file does (exit status 2). \"extracting: NAME\" is printed once\n"
          "the entry is written; one that could not be is named with the cause instead.\n"
          "Names that would lead outside DEST are refused. On POSIX a new file gets the\n"
          "permission bits of an entry made on a Unix host (umask applied).\n"
          "An existing file is replaced only when asked: on a terminal the tool asks for each\n"
          "one (yes, no, all, none); otherwise it refuses, naming them, unless -o replaces\n"
          "them or -n keeps them, quietly. -j N unpacks on N threads (default: one per core).",
          With({"-d", "-x", "--dos-pattern", "--index", "--flat", "-o", "-n", "-j"}, kPassword)}},
        {"cat",
         {Cat, "cat ARCHIVE MEMBER... [-p | --password-file F]",
          "Writes the content of the entries named by MEMBER (a whole name or a glob, as\n"
          "extract takes them; a plain name without a folder also finds the first entry of\n"
          "that file name) to standard output, in the archive's order. A MEMBER that\n"
          "matches nothing stops it before anything is written (exit status 11).",
          kPassword}},
        {"test",
         {Test, "test ARCHIVE [-p | --password-file F]",
          "Unpacks every entry and reports each one's result: in memory, or for an entry\n"
          "above 4 MiB through a file in TMPDIR (an entry it has no room for is not tested).",
          kPassword}},
        {"comment",
         {Comment,
          "comment ARCHIVE [TEXT | -]",
          "Prints the archive comment, or replaces it with TEXT (\"\" removes it), or with\n"
          "all of standard input for - (less one line end at its end).",
          {}}},
        {"delete",
         {Delete,
          "delete ARCHIVE MEMBER... [-x GLOB]...",
          "Removes the entries that a MEMBER names (a whole name or a glob, as extract takes\n"
          "them), less those whose whole name a -x GLOB matches, printing \"deleting: NAME\"\n"
          "for each. A MEMBER that matches nothing is warned about; when none matches,\n"
          "nothing is deleted and the exit status is 12 (nothing to do). The other entries\n"
          "are copied as they are, without their password.",
          {"-x"}}},
        {"rename",
         {Rename,
          "rename ARCHIVE OLD NEW",
          "Renames the one entry named OLD (a whole name, exactly) to NEW; refused when two\n"
          "entries have the name OLD or one has the name NEW. Its content stays as it is.",
          {}}},
        {"pack", {Pack, "pack < INPUT > OUTPUT", "Packs standard input into a zlib stream on standard output.", {}}},
        {"unpack",
         {Unpack,
          "unpack --size N < INPUT > OUTPUT",
          "Unpacks a zlib stream from standard input; N bounds the unpacked size in bytes.",
          {"--size"}}},
    };
    return table;
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// usage is shown because of a mistake.
void PrintUsage(std::FILE *out) {
    std::fprintf(out, "usage: quilvar SUBCOMMAND [OPTIONS]\n\nSubcommands:\n");
    // The map is sorted by name, so the list comes out alphabetically (add, add-tree, cat, comment
    // and so on), whatever the order of the entries in the table.
    for (const auto &[name, subcommand] : Subcommands()) std::fprintf(out, "  %s\n", subcommand.usage);
    // This text is itself the format string, so a percent sign added to it must be doubled. The
    // usage lines above go through %s and need no such care.
    std::fprintf(out, "\nOptions for every subcommand: -q/--quiet (no progress, no messages but errors), -h/--help.\n"
                      "Passwords are never taken from the command line: -p asks for one on the terminal,\n"
                      "--password-file F reads the first line of F. For a new archive -p asks twice.\n"
                      "Adding runs at full speed: the tool sets the library's pause per block to 0. With\n"
                      "--paced (add, add-tree) the library's own pace holds: 10 ms after every 100 KB block\n"
                      "it reads, so no file is added faster than about 10 MB/s, and no file that is not empty\n"
                      "in under 10 ms, which leaves the disk to other programs.\n"
                      "Exit status: 0 when everything asked for was done, 1 on a failure, 2 on a usage error,\n"
                      "11 when a MEMBER of extract, list or cat matched nothing, 12 when there was nothing\n"
                      "to do (delete matched no entry, add -u or -f found no newer file), 128 + the signal when\n"
                      "interrupted (130 for Ctrl-C; SIGTERM and SIGHUP too): a copy under way stops, an\n"
                      "unfinished archive is left as it was, and temporary files go.\n"
                      "Short options may run together: -qo is -q -o, -j1 is -j 1.\n"
                      "An ARCHIVE of - is standard input for list, info, find, extract, cat, test and\n"
                      "comment without TEXT, and standard output for add and add-tree, which make a new\n"
                      "archive there and print their messages on standard error. Up to 64 MiB of archive\n"
                      "(for output: of files to add) is held in memory, more goes through a file in\n"
                      "TMPDIR. An archive is never changed on a pipe: delete, rename and comment TEXT\n"
                      "refuse -, as does a terminal in place of the archive.\n"
                      "quilvar --version (or -V, or version) prints the tool's and the library's versions;\n"
                      "man quilvar says more.\n");
}

// Holds for all subcommands together: a spelling listed here takes a value wherever it is
// accepted. Each one needs its own assignment in Parse, or its value would be read and dropped.
// "-p" is absent because it only asks for a prompt.
const std::set<std::string> kTakesValue = {"--pattern", "--dos-pattern",   "--paths", "--index", "--size",
                                           "-x",        "--password-file", "-d",      "-j"};

// The words after the subcommand, with short options run together taken apart: "-qo" is
// "-q -o", "-j1" is "-j 1" (a letter that takes a value takes the rest of the word). A word
// that does not come apart into this subcommand's letters stays whole.
std::vector<std::string> Words(int argc, char **argv, const Subcommand &subcommand) {
    std::vector<std::string> words;
    // After "--" the words are copied unchanged, so a file named "-qo" can be given as an operand.
    // The "--" itself is kept in the result, because Parse has to find the same end of options
    // again.
    bool optionsEnded = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") optionsEnded = true;
        // Left whole are words too short to hold two letters, words without a leading dash, long
        // options, and words that are an option of this subcommand as they stand.
        if (optionsEnded || word.size() < 3 || word[0] != '-' || word[1] == '-' ||
            subcommand.options.count(word) != 0) {
            words.push_back(word);
            continue;
        }
        // The pieces are collected apart from the result, so that a word failing at a later letter
        // leaves nothing behind. For extract, "-oz" gets as far as "-o", fails at z and is passed
        // on as "-oz", which Parse then reports in the form the user typed.
        std::vector<std::string> parts;
        bool whole = true;
        for (size_t k = 1; k < word.size(); ++k) {
            const std::string letter = std::string("-") + word[k];
            // A password run into other letters is refused as -P is.
            if (word[k] == 'P') {
                // Cuts from one character before the P and makes that character a dash: "-qPabc"
                // gives "-q" and then "-Pabc". With P as the first letter the word comes out
                // unchanged.
                parts.push_back(word.substr(k - 1));
                parts.back()[0] = '-';
                break;
            }
            // The two letters valid everywhere are tested by hand, as the option sets do not hold
            // them.
            if (letter != "-q" && letter != "-h" && subcommand.options.count(letter) == 0) {
                whole = false;
                break;
            }
            parts.push_back(letter);
            // The rest of the word is the value and is not searched for letters, so "-dPath" gives
            // "-d" and "Path" and its P is not taken for a password. When nothing follows, as in
            // "-qd", the value is the next word and Parse fetches it.
            if (kTakesValue.count(letter) != 0) {
                if (k + 1 < word.size()) parts.push_back(word.substr(k + 1));
                break;
            }
        }
        if (whole)
            words.insert(words.end(), parts.begin(), parts.end());
        else
            words.push_back(word);
    }
    return words;
}

// Returns false after printing a message, and main then exits with the usage status. Only the
// spelling of options and the presence of their values are checked here; numbers are kept as text,
// and neither the count of operands nor options that exclude each other are looked at.
bool Parse(int argc, char **argv, const Subcommand &subcommand, Arguments &arguments, bool &help) {
    bool optionsEnded = false;
    const std::vector<std::string> words = Words(argc, argv, subcommand);
    const int count = static_cast<int>(words.size());
    for (int i = 0; i < count; ++i) {
        const std::string word = words[static_cast<size_t>(i)];
        // An empty word and a lone "-" count as operands, which the comment subcommand needs for
        // \"\" and archives need for standard input or output.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            arguments.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
        } else if (word == "-h" || word == "--help") {
            // Parsing goes on after the help option, so an unknown option later in the line still
            // ends in a usage error instead of the help text.
            help = true;
        } else if (word == "-q" || word == "--quiet") {
            arguments.quiet = true;
        } else if (word.rfind("-P", 0) == 0 && subcommand.options.count("-p") != 0) {
            // The test matches a word that begins with -P, with or without a password attached. It
            // has to stand before the unknown-option branch, because that branch prints the word
            // and would show the password on the screen.
            std::fprintf(stderr, "quilvar: -P: a password on the command line is refused: every user of this machine\n"
                                 "can read it in the process list, and it stays in the shell's history. Use -p to be\n"
                                 "asked for it on the terminal, or --password-file F to read it from a file.\n");
            return false;
        } else if (subcommand.options.count(word) == 0) {
            std::fprintf(stderr, "quilvar: unknown option %s\nusage: quilvar %s\n", word.c_str(), subcommand.usage);
            return false;
        } else if (kTakesValue.count(word) != 0) {
            // Reached when the option is the last word, as in "extract a.zip -d".
            if (i + 1 >= count) {
                std::fprintf(stderr, "quilvar: %s needs a value\n", word.c_str());
                return false;
            }
            // Moving the index here keeps the loop from reading the value again as an operand or
            // an option.
            const std::string value = words[static_cast<size_t>(++i)];
            // An option given twice keeps its last value, except for -x, which collects all of its
            // globs.
            if (word == "--pattern") arguments.pattern = value;
            if (word == "--dos-pattern") arguments.dosPattern = value;
            if (word == "--paths") arguments.paths = value;
            if (word == "--index") arguments.index = value;
            if (word == "--size") arguments.size = value;
            if (word == "--password-file") arguments.passwordFile = value;
            if (word == "-d") arguments.destination = value;
            if (word == "-j") arguments.jobs = value;
            if (word == "-x") arguments.excludes.push_back(value);
        } else {
            // Flags are only ever switched on, so repeating one changes nothing. The long and
            // verbose spellings set the same field.
            if (word == "--json") arguments.json = true;
            if (word == "-1") arguments.namesOnly = true;
            if (word == "--long") arguments.verbose = true;
            if (word == "--whole") arguments.whole = true;
            if (word == "--flat") arguments.flat = true;
            if (word == "--store") arguments.store = true;
            if (word == "--recurse") arguments.recurse = true;
            if (word == "--recurse-dirs") arguments.recurseDirs = true;
            if (word == "--allow-duplicates") arguments.allowDuplicates = true;
            if (word == "--paced") arguments.paced = true;
            if (word == "-@") arguments.namesFromInput = true;
            if (word == "--replace") arguments.replace = true;
            if (word == "-u" || word == "--update") arguments.update = true;
            if (word == "-f" || word == "--freshen") arguments.freshen = true;
            if (word == "-v" || word == "--verbose") arguments.verbose = true;
            if (word == "-o") arguments.overwrite = true;
            if (word == "-n") arguments.neverOverwrite = true;
            if (word == "-p" || word == "--password") arguments.promptPassword = true;
        }
    }
    return true;
}

// The password from the terminal or a file; false (with a message) when it can't be had.
// True when the subcommand makes a new archive: its password is asked twice, since a
// typing error would lock every entry away.
bool MakesNewArchive(const std::string &subcommand, const Arguments &arguments) {
    // The operand check also protects the reads of the first operand below.
    if ((subcommand != "add" && subcommand != "add-tree") || arguments.operands.empty()) return false;
    // An existing regular file of 0 bytes counts as new, because it holds no entries yet. A file
    // with content does not, and neither does a directory.
    const FileState target = Stat(arguments.operands[0]);
    return arguments.operands[0] == "-" || !target.exists || (target.regular && target.size == 0);
}

// A password file wins when both it and the prompt are asked for. False means a message was
// already printed, so the caller only has to set the exit status.
bool SetPassword(const Arguments &arguments, bool newArchive) {
    std::string password;
    if (!arguments.passwordFile.empty()) {
        // On Linux a directory can be opened for reading and fails only at the first read, which
        // would look like an empty first line; this test gives the real cause. The state is used
        // again below to add "no such file".
        const FileState state = Stat(arguments.passwordFile);
        if (state.directory) {
            Fail(arguments.passwordFile + ": is a directory, not a password file");
            return false;
        }
        std::FILE *in = OpenFile(arguments.passwordFile, "rb");
        if (in == nullptr) {
            Fail(arguments.passwordFile + ": cannot read the password file" + (state.exists ? "" : ": no such file"));
            return false;
        }
        // The character is held in an int so that a byte of 0xFF is not mistaken for the end of
        // the file. A file without a line end is read to its end.
        for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) password += static_cast<char>(c);
        std::fclose(in);
        // A file with CRLF line ends leaves a carriage return after the password: "abc\r\n" is
        // read as "abc\r" and becomes "abc". One carriage return at most is removed.
        if (!password.empty() && password.back() == '\r') password.pop_back();
        // The library takes the password up to its first NUL: "ab\0cd" would encrypt with "ab".
        if (password.find('\0') != std::string::npos) {
            Fail(arguments.passwordFile +
                 ": the password file's first line holds a NUL byte, which no password can hold");
            return false;
        }
        if (password.empty()) {
            Fail(arguments.passwordFile + ": the password file's first line is empty");
            return false;
        }
    } else if (arguments.promptPassword) {
        if (!ReadPassword("Password: ", password)) {
            Fail("no terminal to ask for the password on; use --password-file");
            return false;
        }
        std::string again;
        // The second prompt appears only for a new archive. If it cannot be read, the result is
        // the same as for a wrong repeat, and no password is set.
        if (newArchive && (!ReadPassword("Verify password: ", again) || again != password)) {
            Fail("the two passwords differ; nothing was done");
            return false;
        }
    } else {
        // Neither option was given: this is a success, and the library's password setting is not
        // touched.
        return true;
    }
    QuilvarDLL_SetArchivePassword(password.c_str());
    return true;
}

}  // namespace

// Follows the shell's convention of 128 plus the signal number: SIGTERM, 15, gives 143. With no
// signal number recorded it uses 2, the number of SIGINT, and gives 130.
int InterruptedStatus() { return 128 + (interruptSignal != 0 ? interruptSignal.load() : 2); }

// Returns the failure status so that a caller can print and leave in one step, as main does when
// standard output fails.
int Fail(const std::string &message) {
    // Comes before the message, so that the error is not written into a progress display.
    Progress::Clear();
    std::fprintf(stderr, "quilvar: %s\n", WithArchivesShown(message).c_str());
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
    // Help and version are answered before the table lookup, as they are not entries of it.
    if (name == "-h" || name == "--help" || name == "help") {
        PrintUsage(stdout);
        return kSuccess;
    }
    if (name == "--version" || name == "-V" || name == "version") {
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
    // Comes before the password step, so a refused use of the standard streams ends the run before
    // the user has typed anything.
    if (const int checked = CheckStandardStreams(name, arguments); checked != kSuccess) return checked;
    InstallInterruptHandler();
    // The interrupt handler is already installed at this point, so a signal during the password
    // prompt is covered too.
    const bool passwordSet = SetPassword(arguments, MakesNewArchive(name, arguments));
    // Has to come before the password result: a prompt broken off by Ctrl-C should end with 130
    // and not with the general failure status 1.
    if (interrupted) return InterruptedStatus();
    if (!passwordSet) return kFailure;
    // Like the password and the pause, this must be set before the subcommand runs. Without
    // --store the library's own choice of method stays.
    if (arguments.store) QuilvarDLL_SetCompressionAlgorithm(QUILVAR_METHOD_STORED);
    // The library's pause per block leaves the disk to others at 10 ms a file at least;
    // someone at a command line waits for the tool, so it runs at full speed unless asked.
    if (!arguments.paced) QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 0);
    UseBinaryStandardStreams();
    // The finishing call is made on this path too, so each attempt to take the streams is followed
    // by it, whether or not it succeeded.
    if (!TakeStandardStreams(name, arguments))
        return FinishStandardStreams(interrupted ? InterruptedStatus() : kFailure);
    // Progress is shown only on a terminal, which keeps it out of a log when standard error is
    // redirected.
    Progress::Start(!arguments.quiet && IsTerminal(stderr));
    int status = subcommand.run(arguments);
    Progress::Clear();
    // Gets the subcommand's status and may return another one, so the checks below must work on
    // its result.
    status = FinishStandardStreams(status);
    // An interrupt noted during the run or while finishing wins even over a status of success.
    if (interrupted && status != InterruptedStatus()) status = InterruptedStatus();
    // Output that did not get out (a full disk, a closed pipe) is a failure.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && status == kSuccess)
        status = Fail("cannot write to standard output");
    // The output check above replaces only a success, so a status such as 11, 12 or 130 reaches
    // the shell even if standard output failed as well.
    return status;
}
