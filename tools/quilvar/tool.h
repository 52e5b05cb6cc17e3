// The quilvar command-line tool: what its parts share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quilvar.h"

namespace quilvar::tool {

// Exit statuses; an interrupt gives 128 + the signal (InterruptedStatus).
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;
inline constexpr int kNoMatch = 11;      // a member named for extraction matched no entry
inline constexpr int kNothingToDo = 12;  // delete matched nothing, add -u or -f found nothing newer

// The command line after the subcommand: options by name, the rest in order.
struct Arguments {
    std::vector<std::string> operands;
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    bool namesOnly = false;  // list -1
    bool whole = false;
    bool flat = false;
    bool store = false;
    bool recurse = false;
    bool recurseDirs = false;
    bool promptPassword = false;
    bool overwrite = false;        // extract -o
    bool neverOverwrite = false;   // extract -n
    bool allowDuplicates = false;  // add, add-tree
    bool paced = false;            // add, add-tree: keep the library's pause per block
    bool namesFromInput = false;   // add -@: the files to add, one a line on standard input
    bool replace = false;          // add, add-tree: the old entries of a name go
    bool update = false;           // add, add-tree -u: new files, and those newer than their entry
    bool freshen = false;          // add, add-tree -f: only files newer than their entry
    std::string passwordFile;
    std::vector<std::string> excludes;  // -x: globs over whole names (add-tree: the path below DIR)
    std::string pattern;                // add-tree: a glob over the path below DIR
    std::string dosPattern;             // add-tree, extract: the library's base-and-extension pattern
    std::string paths;                  // add-tree: none, full or relative
    std::string destination;            // extract -d
    std::string jobs;                   // extract -j
    std::string index;
    std::string size;
};

// Prints "quilvar: message" on standard error and returns kFailure.
int Fail(const std::string &message);

// Prints the usage line of a subcommand on standard error and returns kUsage.
int Usage(const char *usage);

// The exit status after an interrupt: 128 + the signal (130 for Ctrl-C).
int InterruptedStatus();

// ---- Why the library failed ---------------------------------------------------------------

// What a cause of QuilvarDLL_GetLastFailure means, as the messages say it: "read-only",
// "no space left on the disk", ...; "" for none. The one table of them.
std::string CauseText(int32_t cause);

// Said when the archive could not be written, with the library's cause when it has one.
std::string CannotWrite(const std::string &archive, int32_t cause);

// Said when the archive, readable a moment ago, could not be opened, with the library's cause.
std::string CannotOpen(const std::string &archive);

// "subject: what: cause" (only "subject: what" without a cause).
std::string Because(const std::string &subject, const std::string &what, int32_t cause);

// ---- Text ---------------------------------------------------------------------------------

// A name as the user reads it: "/" between folders on POSIX, and every control character
// (C0, DEL, C1) as \xHH, so that a name never moves the cursor or rewrites the screen.
std::string Shown(const std::string &callerSideName);
// Any text for the terminal with its controls as \xHH; with keepLines, line feeds, tabs
// and the CR of a CRLF stay (an archive comment's lines).
std::string Escaped(std::string_view text, bool keepLines = false);

// The columns text takes on a terminal (two for a wide character, none for a combining
// mark), and the text padded with spaces to at least that many columns.
size_t DisplayWidth(std::string_view text);
std::string PaddedTo(const std::string &text, size_t columns);

// A shell glob over a whole name with "/" between folders: '*' any run (across "/" too),
// '?' one character, "[...]" one of a set ("[!...]" or "[^...]" none of it, "a-z" a range).
// Characters are UTF-8 ones; letter case counts.
bool GlobMatch(std::string_view pattern, std::string_view name);

// A name ("/" between folders) that a -x glob leaves out.
bool Excluded(const Arguments &arguments, std::string_view name);

// The file names (no folder) that the library's pattern rule takes as AddFiles applies it
// (base and extension apart; extract --dos-pattern means the same; ExtractFiles' own rule
// matches the whole name, where '*.gz' misses x.tar.gz): the library is asked (AddFiles over
// empty files of those names in a scratch folder, into an archive held in memory), so that
// the tool has no copy of the rule to disagree with it. Empty when no scratch folder can be
// made.
std::set<std::string> LibraryTakes(const std::set<std::string> &fileNames, const std::string &pattern);

// Caller-side text with "/" between folders (names are matched in this form).
std::string WithSlashes(std::string name);
// Caller-side text with "\\" between folders (the library's form).
std::string WithBackslashes(std::string name);
// The part after the last "/" or "\\".
std::string FilePart(const std::string &path);

// ---- Archives -----------------------------------------------------------------------------

struct FileState {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    long long size = 0;
};
// What a path names, links followed (lstat-like with `ownLink`: a link itself); each
// system's console file has it, with the other file-system operations (console.h).
FileState Stat(const std::string &path, bool ownLink = false);

// A record the library fills; its name belongs to the library.
struct Entry : FileInfo {
    Entry() : FileInfo{} {}
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    // The caller-side name, "\\" between folders.
    std::string CallerSideName() const { return filename != nullptr ? filename : ""; }
    // The name as the user reads it.
    std::string Name() const { return Shown(CallerSideName()); }
    bool IsDirectory() const {
        const std::string name = CallerSideName();
        return (!name.empty() && name.back() == '\\') || (external_fa & 0x10) != 0;
    }
    bool Encrypted() const { return (flag & 1) != 0; }
    // The archive marks the name as UTF-8 (flag bit 11).
    bool StoredAsUtf8() const { return (flag & 0x800) != 0; }
};

// What the tool keeps of one entry after the walk.
struct EntryRecord {
    int32_t index = 0;
    std::string callerSideName;
    std::string name;  // with "/" between folders, for matching
    bool directory = false;
    bool encrypted = false;
    uint32_t size = 0;
    uint32_t dosDate = 0;  // MS-DOS date (high 16 bits) and time
    std::string Shown() const { return tool::Shown(callerSideName); }
};

// The entry count, or -1 after a message saying why the archive can't be read.
int32_t CountEntries(const std::string &archive);

// Every entry of the archive, in one walk of the read archive; false after a message.
bool ReadEntries(const std::string &archive, std::vector<EntryRecord> &entries);

bool PasswordGiven(const Arguments &arguments);

// Why an entry could not be unpacked, as a person can act on it; code: the library's
// result where it gave one (-1 for none).
std::string ExtractFailure(const EntryRecord &entry, const Arguments &arguments, int32_t code, int32_t cause = 0);

// ---- Progress -----------------------------------------------------------------------------

// Progress bars on standard error, fed by the library's callbacks from any thread: one for
// the file or entry being copied, one for the batch. Drawn only on a terminal and without
// --quiet.
class Progress {
public:
    static void Start(bool enabled);
    static void Clear();
    // The batch bar from the tool's own count (a batch the tool runs itself).
    static void Batch(int done, int total);
    // While add-tree looks for files: how many it found so far, and the folder it is in.
    static void Walking(const std::string &folder, size_t found);
    // How many files or entries the library's batch callback has named since the start.
    static int BatchItems();
};

// The compression callback's answer while a stoppable copy runs: 1 after an interrupt.
void AllowStop(bool allowed);

// ---- Reading entries ----------------------------------------------------------------------

// The most an entry is held in memory; bigger entries go through a temporary file.
inline constexpr uint32_t kEntryBlockBound = 4u << 20;

struct EntryRead {
    enum Outcome { Ok, Damaged, OutputFailed, NoScratch, NoRoom } outcome;
    int32_t code;       // for Damaged: the library's code
    int32_t cause = 0;  // for Damaged: the library's cause
};

// Unpacks the entry at index (size: its declared size) and writes it to out (none: only
// checks it), in memory of at most kEntryBlockBound plus a small buffer. NoRoom: the
// temporary folder's disk cannot hold the entry.
EntryRead ReadEntryBounded(const std::string &archive, int32_t index, uint32_t size, std::FILE *out);

// ---- "-" as the archive, "-@" -------------------------------------------------------------

// The most of an archive on standard input or output held in memory; a bigger one goes
// through a temporary file (for output: when the files to add are bigger).
inline constexpr uint32_t kHeldBound = 64u << 20;

// Before anything is read: a "-" for an archive to change in place (standard input can then
// feed only one thing: -@ is add's, whose "-" is standard output), or a terminal where the
// archive's bytes would be. kSuccess, or the status to end with.
int CheckStandardStreams(const std::string &subcommand, const Arguments &arguments);
// Reads the names of -@, and puts the archive's name for the library in place of "-" (the
// archive on standard input read in; standard output taken for the new archive's bytes).
bool TakeStandardStreams(const std::string &subcommand, Arguments &arguments);
// After the subcommand: the new archive written to standard output; the status to end with.
int FinishStandardStreams(int status);
// True for the name that stands for "-".
bool OnStandardStream(const std::string &archive);
// An archive as messages name it: "standard input" or "standard output" for "-".
std::string ShownArchive(const std::string &archive);
// A message with the name that stands for "-" said as ShownArchive says it.
std::string WithArchivesShown(std::string message);

// ---- Trees --------------------------------------------------------------------------------

// One file that add-tree found: its path (DIR joined with the part below it) and the part
// below DIR with "/" between folders.
struct TreeFile {
    std::string path;
    std::string relative;
};

struct TreeListing {
    std::vector<TreeFile> files;           // taken and readable
    std::vector<std::string> problems;     // messages: unreadable files, unlistable folders
    std::vector<std::string> folderLinks;  // links to folders, left out (shown paths)
    int backslashNames = 0;                // files and folders left out for a "\\" in their name
    bool deeperMatches = false;            // without recursion: taken files exist in subfolders
};

// Walks DIR (its subfolders with `recurse`; links to folders are never walked) and lists
// the files `takes` accepts (by their relative path), leaving out `skip` (the archive).
TreeListing WalkTree(const std::string &dir, bool recurse, const std::function<bool(const std::string &)> &takes,
                     const std::string &skip);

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
int Delete(const Arguments &arguments);
int Rename(const Arguments &arguments);
int Pack(const Arguments &arguments);
int Unpack(const Arguments &arguments);

}  // namespace quilvar::tool
