// add and add-tree: files into an archive through one write session (add-tree with the
// library's pattern: through AddFiles).
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

bool Readable(const std::string &path) {
    std::FILE *file = OpenFile(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// A path as an entry's name: no "." or empty part and no leading "/", as zip stores it, so
// that "./d/r.txt", "d//r.txt" and "d/./r.txt" are the one name "d/r.txt", and "/etc/x"
// is "etc/x" (".." parts stay: the extractors refuse them).
std::string CleanName(const std::string &path) {
    std::string clean;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") clean += (clean.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return clean;
}

// How a file goes into the archive, and how that is said (as zip says it).
enum class Verb { Add, Update, Freshen };

const char *Said(Verb verb) {
    switch (verb) {
    case Verb::Update:
        return "updating";
    case Verb::Freshen:
        return "freshening";
    default:
        return "  adding";
    }
}

// What a command of files does: which files go in (by position), how, and the entries (by
// their names as stored) that go in the same session, so that the archive is replaced
// whole or not at all.
struct AddPlan {
    std::vector<std::pair<size_t, Verb>> files;
    std::set<std::string> removing;
    int32_t before = 0;  // the entries the archive holds now
};

// -u, -f, --replace and --allow-duplicates each say what to do with a name the archive
// holds: at most one of them. kSuccess, or the usage failure said.
int OneWayWithHeldNames(const Arguments &arguments, const char *usage) {
    const int ways = arguments.update + arguments.freshen + arguments.replace + arguments.allowDuplicates;
    if (ways <= 1) return kSuccess;
    Fail("-u, -f, --replace and --allow-duplicates each say what to do with a name the archive holds: give one");
    return Usage(usage);
}

// Plans the command: file i takes the entry name names[i] (as the library is given it)
// and its date from dated[i]. A name the archive holds is refused without -u, -f,
// --replace or --allow-duplicates, as is one that two files take (a second entry of a name
// hides one of the two from every reader); -u and -f replace an entry whose file is newer
// (by the entry's date against the file's, both in the entries' 2-second steps). kSuccess;
// kNothingToDo when no file goes in; kFailure after a message.
int PlanAdds(const std::string &archive, const std::vector<std::string> &names, const std::vector<std::string> &dated,
             const Arguments &arguments, AddPlan &plan) {
    std::vector<EntryRecord> entries;
    const FileState target = Stat(archive);
    if (target.exists && target.size > 0 && !ReadEntries(archive, entries)) return kFailure;
    plan.before = static_cast<int32_t>(entries.size());
    struct Held {
        uint32_t newest = 0;
        std::vector<std::string> stored;
    };
    std::map<std::string, Held> held;
    for (const EntryRecord &entry : entries) {
        Held &name = held[WithBackslashes(CleanName(entry.callerSideName))];
        name.newest = std::max(name.newest, entry.dosDate);
        name.stored.push_back(entry.callerSideName);
    }
    std::set<std::string> given;
    bool refused = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string clean = WithBackslashes(CleanName(names[i]));
        const auto found = held.find(clean);
        const bool twice = !given.insert(clean).second;
        if (arguments.allowDuplicates || (found == held.end() && !twice)) {
            if (!arguments.freshen) plan.files.emplace_back(i, Verb::Add);
            continue;
        }
        if (twice) {
            Fail(Shown(clean) + ": " + Escaped(archive) +
                 " already has an entry of that name (an earlier file given takes it)");
            refused = true;
            continue;
        }
        const bool newer = arguments.replace || FileEntryDate(dated[i]) > found->second.newest;
        if (!arguments.replace && !arguments.update && !arguments.freshen) {
            Fail(Shown(clean) + ": " + Escaped(archive) + " already has an entry of that name");
            refused = true;
        } else if (newer) {
            plan.files.emplace_back(i, arguments.freshen ? Verb::Freshen : Verb::Update);
            plan.removing.insert(found->second.stored.begin(), found->second.stored.end());
        }
    }
    if (refused) {
        Fail("nothing was added (-u replaces an entry whose file is newer, --replace every one, --allow-duplicates "
             "adds a second entry of a name)");
        return kFailure;
    }
    if (!plan.files.empty()) return kSuccess;
    if (!arguments.quiet)
        std::fprintf(stderr, "quilvar: nothing to do: %s\n",
                     arguments.freshen ? "no file is newer than its entry" : "every entry is as new as its file");
    return kNothingToDo;
}

// The entries of the plan's names go, in the open session; false (the session abandoned)
// after a message.
bool RemoveReplaced(const std::string &archive, AddPlan &plan) {
    for (const std::string &name : plan.removing) {
        const int32_t removed = QuilvarDLL_Archive_Remove(name.c_str());
        if (removed < 0) {
            QuilvarDLL_Archive_Abandon();
            Fail(Because(Escaped(archive), "cannot be read", QuilvarDLL_GetLastFailure()));
            return false;
        }
        plan.before -= removed;
    }
    return true;
}

// One tally shared by the AddOne calls of a session and read by CloseSession, which derives both
// the expected entry count and the exit status from it.
struct AddOutcome {
    int added = 0;
    int failures = 0;
    // Set once CannotWrite has been said for a file, so that CloseSession does not say it again.
    bool archiveBlamed = false;
    bool stopped = false;
};

// One file into the write archive, with what went wrong said; shown: the path for messages.
void AddOne(const std::string &path, const std::string &shown, int32_t fullPath, const std::string &archive,
            AddOutcome &outcome) {
    const FileState state = Stat(path);
    const int32_t result = QuilvarDLL_Archive_Compress(path.c_str(), fullPath, 0);
    const int32_t cause = QuilvarDLL_GetLastFailure();
    Progress::Clear();
    if (result == 0 || (result == -1 && state.size == 0 && Readable(path))) {  // -1: an empty entry
        ++outcome.added;
        return;
    }
    if (result == QUILVAR_STOPPED) {
        outcome.stopped = true;
        return;
    }
    ++outcome.failures;
    // A file that reads fine failed on the archive's side: the write failed.
    if (result == -1 && !Readable(path))
        Fail(Because(Escaped(shown), "cannot be read", cause));
    else if (result == -1)
        outcome.archiveBlamed = (Fail(CannotWrite(archive, cause)), true);
    else if (result == QUILVAR_CRCERROR)
        Fail(Escaped(shown) + ": changed while it was being read; not added");
    else if (cause != QUILVAR_CAUSE_NONE && cause != QUILVAR_CAUSE_SYSTEM_ERROR)
        Fail(Because(Escaped(shown), "cannot be added", cause));
    else
        Fail(Escaped(shown) + ": cannot be added (error " + std::to_string(result) + ")");
}

// Opens the write session: appending to an archive that has entries, else creating one.
bool OpenSession(const std::string &archive) {
    const FileState target = Stat(archive);
    if (QuilvarDLL_Archive_Create(archive.c_str(), target.exists && target.size > 0 ? 2 : 0) != 0) return true;
    const int32_t cause = QuilvarDLL_GetLastFailure();
    if (cause == QUILVAR_CAUSE_DAMAGED)
        Fail(Escaped(archive) + ": " + CauseText(cause));
    else
        Fail(Because(Escaped(archive), target.exists ? "cannot be written" : "cannot be created", cause));
    return false;
}

// Closes the session; the archive must hold what was added: a close that could not write
// it says so.
int CloseSession(const std::string &archive, int32_t before, const AddOutcome &outcome) {
    // An interrupted session is abandoned: the archive stays as it was (or is not made).
    if (outcome.stopped || interrupted) {
        QuilvarDLL_Archive_Abandon();
        Fail("interrupted: nothing was added; " + Escaped(archive) + " is as it was");
        return InterruptedStatus();
    }
    const int32_t closed = QuilvarDLL_Archive_Close(nullptr);
    const int32_t cause = closed != 0 ? QuilvarDLL_GetLastFailure() : QUILVAR_CAUSE_NONE;
    if (closed != 0 || QuilvarDLL_GetFileCount(archive.c_str()) < before + outcome.added)
        return outcome.archiveBlamed ? kFailure : Fail(CannotWrite(archive, cause));
    return outcome.failures == 0 ? kSuccess : kFailure;
}

}  // namespace

int Add(const Arguments &arguments) {
    const char *usage = "add ARCHIVE FILE... [-u | -f | --replace | --allow-duplicates]";
    if (arguments.operands.size() < 2) return Usage(usage);
    if (const int fits = OneWayWithHeldNames(arguments, usage); fits != kSuccess) return fits;
    const std::string &archive = arguments.operands[0];
    std::vector<std::string> files(arguments.operands.begin() + 1, arguments.operands.end());
    std::vector<std::string> names;
    for (const auto &file : files) {
        const FileState state = Stat(file);
        if (!state.exists) return Fail(Escaped(file) + ": no such file");
        if (state.directory) return Fail(Escaped(file) + ": is a directory (add-tree adds directories)");
        if (!state.regular) return Fail(Escaped(file) + ": not a regular file");
        // The library reads "\\" as a folder separator: a POSIX name holding one names
        // another file to it, or none.
        if (file.find('\\') != std::string::npos && !SameFile(file, WithSlashes(file)))
            return Fail(Escaped(file) + ": not added: " + CauseText(QUILVAR_CAUSE_NAME_REFUSED) +
                        " (the \\ in it would be a folder separator)");
        names.push_back(arguments.flat ? FilePart(file) : file);
    }
    // Replacing: the old entries of the names go in the same session, so that the archive
    // is replaced whole or not at all (read before the session: reading the archive closes
    // the open ones).
    AddPlan plan;
    if (const int planned = PlanAdds(archive, names, files, arguments, plan); planned != kSuccess) return planned;
    // The library stores a path as it is handed over: each file goes by its clean name,
    // from "/" for an absolute one, and so the archive by a path that needs no folder.
    const bool anyAbsolute = !arguments.flat &&
                             std::any_of(files.begin(), files.end(), [](auto &f) { return !f.empty() && f[0] == '/'; });
    const std::string archivePath = anyAbsolute && !OnStandardStream(archive) ? AbsolutePath(archive) : archive;
    if (archivePath.empty()) return Fail(Escaped(archive) + ": cannot be found from here");
    const std::string home = anyAbsolute ? CurrentFolder() : std::string();
    if (anyAbsolute && home.empty()) return Fail("the current folder cannot be found");
    if (!OpenSession(archivePath)) return kFailure;
    if (!RemoveReplaced(archive, plan)) return kFailure;

    AddOutcome outcome;
    AllowStop(true);
    for (const auto &[at, verb] : plan.files) {
        if (interrupted || outcome.stopped) break;
        const std::string &file = files[at];
        if (!arguments.quiet) std::printf("%s: %s\n", Said(verb), Escaped(file).c_str());
        const bool absolute = !file.empty() && file[0] == '/';
        const std::string clean = arguments.flat ? file : CleanName(file);
        if (anyAbsolute && !ChangeFolder(absolute ? "/" : home)) {
            QuilvarDLL_Archive_Abandon();
            return Fail(Escaped(file) + ": its folder cannot be entered");
        }
        AddOne(clean, file, arguments.flat ? 0 : 1, archivePath, outcome);
    }
    if (anyAbsolute) ChangeFolder(home);
    AllowStop(false);
    return CloseSession(archivePath, plan.before, outcome);
}

int AddTree(const Arguments &arguments) {
    const char *usage = "add-tree ARCHIVE DIR [--pattern GLOB | --dos-pattern P] [--recurse | --recurse-dirs] [--paths "
                        "none|full|relative]";
    if (arguments.operands.size() != 2) return Usage(usage);
    if (!arguments.pattern.empty() && !arguments.dosPattern.empty()) return Usage(usage);
    if (const int fits = OneWayWithHeldNames(arguments, usage); fits != kSuccess) return fits;
    const bool refreshing = arguments.update || arguments.freshen || arguments.replace;
    if ((!arguments.excludes.empty() || refreshing) && (!arguments.dosPattern.empty() || arguments.recurseDirs)) {
        Fail(std::string(refreshing ? "-u, -f and --replace work" : "-x works") +
             " on the tool's own walk, not with --dos-pattern or --recurse-dirs");
        return kUsage;
    }
    if (!arguments.pattern.empty() && arguments.recurseDirs) {
        Fail("--recurse-dirs adds through the library's own walk: give its pattern with --dos-pattern");
        return kUsage;
    }
    const std::string &archive = arguments.operands[0];
    const std::string &dir = arguments.operands[1];
    int32_t pathMode = 2;
    if (arguments.paths == "full")
        pathMode = 1;
    else if (arguments.paths == "none")
        pathMode = 0;
    else if (!arguments.paths.empty() && arguments.paths != "relative")
        return Usage(usage);
    const FileState base = Stat(dir);
    if (!base.exists || !base.directory) return Fail(Escaped(dir) + ": no such directory");

    const bool libraryWalk = !arguments.dosPattern.empty() || arguments.recurseDirs;
    const std::string dosPattern = arguments.dosPattern.empty() ? "*.*" : arguments.dosPattern;
    const std::string &glob = arguments.pattern;
    const bool recurse = arguments.recurse || arguments.recurseDirs;
    // The library's walk takes what its own rule takes: a first walk gathers the names (and
    // opens nothing), the library says which of them its pattern takes.
    std::set<std::string> taken;
    if (libraryWalk) {
        std::set<std::string> names;
        WalkTree(
            dir, recurse,
            [&](const std::string &relative) {
                names.insert(FilePart(relative));
                return false;
            },
            archive);
        taken = LibraryTakes(names, dosPattern);
        Progress::Clear();
    }
    const auto takes = [&](const std::string &relative) {
        if (libraryWalk) return taken.count(FilePart(relative)) != 0;
        return (glob.empty() || GlobMatch(glob, relative)) && !Excluded(arguments, relative);
    };
    const TreeListing listing = WalkTree(dir, recurse, takes, archive);
    std::vector<std::string> names, paths;
    for (const TreeFile &file : listing.files) {
        names.push_back(pathMode == 2 ? file.relative : pathMode == 1 ? file.path : FilePart(file.relative));
        paths.push_back(file.path);
    }
    AddPlan plan;
    if (!listing.files.empty()) {
        if (const int planned = PlanAdds(archive, names, paths, arguments, plan); planned != kSuccess) return planned;
    } else if (const FileState target = Stat(archive); target.exists && target.size > 0) {
        plan.before = CountEntries(archive);
        if (plan.before < 0) return kFailure;
    }
    const int32_t before = plan.before;
    const auto sayLeftOut = [&] {
        for (const std::string &problem : listing.problems) Fail(problem);
        if (listing.folderLinks.empty() || arguments.quiet) return;
        if (arguments.verbose) {
            for (const std::string &link : listing.folderLinks)
                std::fprintf(stderr, "quilvar: %s: a link to a folder; left out\n", link.c_str());
        } else {
            const size_t links = listing.folderLinks.size();
            std::fprintf(stderr, "quilvar: %zu %s left out (-v names %s)\n", links,
                         links == 1 ? "link to a folder" : "links to folders", links == 1 ? "it" : "them");
        }
    };
    const std::string shownPattern = libraryWalk ? dosPattern : glob.empty() ? "*" : glob;
    if (listing.files.empty() && !arguments.recurseDirs) {
        sayLeftOut();
        if (!listing.problems.empty()) return kFailure;
        if (listing.deeperMatches)
            return Fail(Escaped(dir) + ": no file at its top level matches " + Escaped(shownPattern) +
                        "; its subfolders have some (add --recurse)");
        return Fail(Escaped(dir) + ": nothing matches " + Escaped(shownPattern));
    }

    if (libraryWalk) {
        const char last = dir.empty() ? '/' : dir.back();
        const std::string joined = dir + (last == '/' || last == '\\' ? "" : "/") + dosPattern;
        const int itemsBefore = Progress::BatchItems();
        QuilvarDLL_AddFiles(archive.c_str(), joined.c_str(), pathMode, arguments.recurseDirs ? 2 : recurse ? 1 : 0, 0);
        // The batch's cause: of the archive's own failure, else of the last file not added.
        const int32_t cause = QuilvarDLL_GetLastFailure();
        Progress::Clear();
        sayLeftOut();
        // The library's batch cannot be stopped: an interrupt takes effect when it is done.
        if (interrupted) return Fail("interrupted; the library's batch had to finish first"), InterruptedStatus();
        const int records = Progress::BatchItems() - itemsBefore;
        const int32_t after = QuilvarDLL_GetFileCount(archive.c_str());
        // Nothing added for a cause that only the archive's side has: the archive was not
        // written (the batch may have stopped before its walk).
        const bool archiveSide = cause == QUILVAR_CAUSE_READ_ONLY || cause == QUILVAR_CAUSE_NO_SPACE ||
                                 cause == QUILVAR_CAUSE_TURN_TIMED_OUT || cause == QUILVAR_CAUSE_DAMAGED ||
                                 cause == QUILVAR_CAUSE_CHANGED_BY_ANOTHER ||
                                 (records == 0 && cause != QUILVAR_CAUSE_NONE);
        if (after < before || (after <= before && archiveSide)) return Fail(CannotWrite(archive, cause));
        if (records == 0)
            return listing.problems.empty() ? Fail(Escaped(dir) + ": nothing matches " + dosPattern) : kFailure;
        const int added = after - before;
        if (!arguments.quiet) std::printf("added %d entries to %s\n", added, ShownArchive(archive).c_str());
        if (added < records)
            return Fail(Because(std::to_string(records - added) + " of " + std::to_string(records) + " files",
                                "could not be added", cause));
        // A name the batch refused before naming its file, which the walk did not see (one
        // that stores as another's only through the text decoding): said, not lost silently.
        if (cause == QUILVAR_CAUSE_NAME_REFUSED && listing.backslashNames == 0)
            return Fail("files were left out: " + CauseText(cause) +
                        " (a name that would store as another's through the text decoding)");
        return listing.problems.empty() ? kSuccess : kFailure;
    }

    // The entries are named by the path handed over: relative names need DIR as the current
    // folder, and so the archive's path must not depend on it.
    const std::string archivePath = OnStandardStream(archive) ? archive : AbsolutePath(archive);
    if (archivePath.empty()) return Fail(Escaped(archive) + ": cannot be found from here");
    if (!OpenSession(archivePath)) return kFailure;
    if (!RemoveReplaced(archive, plan)) return kFailure;
    const std::string home = CurrentFolder();
    if (pathMode == 2 && (home.empty() || !ChangeFolder(dir))) {
        QuilvarDLL_Archive_Abandon();
        return Fail(Escaped(dir) + ": cannot be entered");
    }
    AddOutcome outcome;
    AllowStop(true);
    const int total = static_cast<int>(plan.files.size());
    for (int k = 0; k < total && !interrupted && !outcome.stopped; ++k) {
        const auto &[at, verb] = plan.files[static_cast<size_t>(k)];
        const TreeFile &file = listing.files[at];
        Progress::Batch(k, total);
        if (arguments.verbose && !arguments.quiet) {
            Progress::Clear();
            std::printf("%s: %s\n", Said(verb), Shown(WithBackslashes(names[at])).c_str());
        }
        AddOne(pathMode == 2 ? file.relative : file.path, file.path, pathMode == 0 ? 0 : 1, archivePath, outcome);
    }
    AllowStop(false);
    if (pathMode == 2) ChangeFolder(home);
    const int status = CloseSession(archivePath, plan.before, outcome);
    sayLeftOut();
    if (status != kSuccess) return status;
    if (!arguments.quiet) std::printf("added %d entries to %s\n", outcome.added, ShownArchive(archive).c_str());
    return listing.problems.empty() ? kSuccess : kFailure;
}

}  // namespace quilvar::tool
