// add and add-tree: files into an archive through one write session (add-tree with the
// library's pattern: through AddFiles).
#include <algorithm>
#include <cstdio>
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

// The entries the archive holds now (none when there is no archive yet); -1 after a message.
int32_t EntriesBefore(const std::string &archive, std::set<std::string> &names) {
    const FileState target = Stat(archive);
    if (!target.exists || target.size == 0) return 0;
    std::vector<EntryRecord> entries;
    if (!ReadEntries(archive, entries)) return -1;
    for (const EntryRecord &entry : entries) names.insert(WithBackslashes(CleanName(entry.callerSideName)));
    return static_cast<int32_t>(entries.size());
}

// The names (caller-side) that the archive or an earlier file of this command already has:
// refused, since a second entry of a name hides one of the two from every reader.
bool RefuseDuplicates(const std::string &archive, const std::vector<std::string> &names, std::set<std::string> existing,
                      const Arguments &arguments) {
    if (arguments.allowDuplicates) return false;
    bool refused = false;
    for (const std::string &name : names) {
        const std::string callerSide = WithBackslashes(CleanName(name));
        if (existing.insert(callerSide).second) continue;
        Fail(Shown(callerSide) + ": " + Escaped(archive) + " already has an entry of that name");
        refused = true;
    }
    if (refused) Fail("nothing was added (--allow-duplicates adds a second entry of a name)");
    return refused;
}

struct AddOutcome {
    int added = 0;
    int failures = 0;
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
    if (arguments.operands.size() < 2) return Usage("add ARCHIVE FILE...");
    const std::string &archive = arguments.operands[0];
    std::vector<std::string> files(arguments.operands.begin() + 1, arguments.operands.end());
    std::vector<std::string> names;
    for (const auto &file : files) {
        const FileState state = Stat(file);
        if (!state.exists) return Fail(Escaped(file) + ": no such file");
        if (state.directory) return Fail(Escaped(file) + ": is a directory (add-tree adds directories)");
        if (!state.regular) return Fail(Escaped(file) + ": not a regular file");
        names.push_back(arguments.flat ? FilePart(file) : file);
    }
    std::set<std::string> existing;
    int32_t before = EntriesBefore(archive, existing);
    if (before < 0) return kFailure;
    // Replacing: the old entries of the names go in the same session, so that the archive
    // is replaced whole or not at all. Two files of one name are still refused.
    if (RefuseDuplicates(archive, names, arguments.replace ? std::set<std::string>() : existing, arguments))
        return kFailure;
    // The library stores a path as it is handed over: each file goes by its clean name,
    // from "/" for an absolute one, and so the archive by a path that needs no folder.
    const bool anyAbsolute = !arguments.flat &&
                             std::any_of(files.begin(), files.end(), [](auto &f) { return !f.empty() && f[0] == '/'; });
    const std::string archivePath = anyAbsolute && !OnStandardStream(archive) ? AbsolutePath(archive) : archive;
    if (archivePath.empty()) return Fail(Escaped(archive) + ": cannot be found from here");
    const std::string home = anyAbsolute ? CurrentFolder() : std::string();
    if (anyAbsolute && home.empty()) return Fail("the current folder cannot be found");
    // Every entry whose clean name a file takes goes, by its name as stored (read before the
    // session: reading the archive closes the open ones).
    std::set<std::string> removing;
    if (arguments.replace && before > 0) {
        std::set<std::string> taken;
        for (const std::string &name : names) taken.insert(WithBackslashes(CleanName(name)));
        std::vector<EntryRecord> entries;
        if (!ReadEntries(archivePath, entries)) return kFailure;
        for (const EntryRecord &entry : entries)
            if (taken.count(WithBackslashes(CleanName(entry.callerSideName))) != 0)
                removing.insert(entry.callerSideName);
    }
    if (!OpenSession(archivePath)) return kFailure;
    if (arguments.replace) {
        for (const std::string &name : removing) {
            const int32_t removed = QuilvarDLL_Archive_Remove(name.c_str());
            if (removed < 0) {
                QuilvarDLL_Archive_Abandon();
                return Fail(Escaped(archive) + ": cannot be read");
            }
            before -= removed;
        }
    }

    AddOutcome outcome;
    AllowStop(true);
    for (const auto &file : files) {
        if (interrupted || outcome.stopped) break;
        if (!arguments.quiet) std::printf("  adding: %s\n", Escaped(file).c_str());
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
    return CloseSession(archivePath, before, outcome);
}

int AddTree(const Arguments &arguments) {
    const char *usage = "add-tree ARCHIVE DIR [--pattern GLOB | --dos-pattern P] [--recurse | --recurse-dirs] [--paths "
                        "none|full|relative]";
    if (arguments.operands.size() != 2) return Usage(usage);
    if (!arguments.pattern.empty() && !arguments.dosPattern.empty()) return Usage(usage);
    if (!arguments.excludes.empty() && (!arguments.dosPattern.empty() || arguments.recurseDirs)) {
        Fail("-x works on the tool's own walk, not with --dos-pattern or --recurse-dirs");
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

    std::set<std::string> existing;
    const int32_t before = EntriesBefore(archive, existing);
    if (before < 0) return kFailure;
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
    std::vector<std::string> names;
    for (const TreeFile &file : listing.files)
        names.push_back(pathMode == 2 ? file.relative : pathMode == 1 ? file.path : FilePart(file.relative));
    if (RefuseDuplicates(archive, names, existing, arguments)) return kFailure;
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
        return listing.problems.empty() ? kSuccess : kFailure;
    }

    // The entries are named by the path handed over: relative names need DIR as the current
    // folder, and so the archive's path must not depend on it.
    const std::string archivePath = OnStandardStream(archive) ? archive : AbsolutePath(archive);
    if (archivePath.empty()) return Fail(Escaped(archive) + ": cannot be found from here");
    if (!OpenSession(archivePath)) return kFailure;
    const std::string home = CurrentFolder();
    if (pathMode == 2 && (home.empty() || !ChangeFolder(dir))) {
        QuilvarDLL_Archive_Abandon();
        return Fail(Escaped(dir) + ": cannot be entered");
    }
    AddOutcome outcome;
    AllowStop(true);
    const int total = static_cast<int>(listing.files.size());
    for (int k = 0; k < total && !interrupted && !outcome.stopped; ++k) {
        const TreeFile &file = listing.files[static_cast<size_t>(k)];
        Progress::Batch(k, total);
        if (arguments.verbose && !arguments.quiet) {
            Progress::Clear();
            std::printf("  adding: %s\n", Shown(WithBackslashes(names[static_cast<size_t>(k)])).c_str());
        }
        AddOne(pathMode == 2 ? file.relative : file.path, file.path, pathMode == 0 ? 0 : 1, archivePath, outcome);
    }
    AllowStop(false);
    if (pathMode == 2) ChangeFolder(home);
    const int status = CloseSession(archivePath, before, outcome);
    sayLeftOut();
    if (status != kSuccess) return status;
    if (!arguments.quiet) std::printf("added %d entries to %s\n", outcome.added, ShownArchive(archive).c_str());
    return listing.problems.empty() ? kSuccess : kFailure;
}

}  // namespace quilvar::tool
