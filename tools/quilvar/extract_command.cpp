// extract: entries chosen by name, glob, the library's pattern or index; what happens to
// existing files decided first; then unpacked by worker threads that each call the one-shot
// ExtractFile (the library's index is shared between threads), or on one thread through
// the read archive, whose copy an interrupt can stop midway.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

const char *kExtractUsage =
    "extract ARCHIVE [MEMBER...] [-x GLOB]... [-d DEST] [--dos-pattern P | --index N] [--flat] [-o | -n] [-j N]";

// One entry to unpack, and how it went.
struct Job {
    const EntryRecord *entry = nullptr;
    bool done = false;
    int32_t result = 0;  // 0, QUILVAR_STOPPED, or a failure
    int32_t cause = 0;   // the library's cause of a failure
};

// The output path of a file entry below dest, as the library forms it; empty for a name
// the library refuses anyway (one that goes up).
std::string TargetOf(const EntryRecord &entry, const std::string &dest, bool flat) {
    std::string relative = entry.callerSideName;
    if (flat) {
        relative = FilePart(relative);
    } else if (const size_t drive = relative.find(":\\"); drive != std::string::npos) {
        relative = relative.substr(drive + 2);
    }
    relative = WithSlashes(relative);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    for (size_t start = 0; start <= relative.size();) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.compare(start, end - start, "..") == 0) return {};
        start = end + 1;
    }
    const char last = dest.empty() ? '/' : dest.back();
    return dest + (last == '/' || last == '\\' ? "" : "/") + relative;
}

enum class Answer { Yes, No, All, None, Abort };

Answer Ask(const std::string &target) {
    for (;;) {
        std::string answer;
        if (!AskLine(("replace " + Escaped(target) + "? [y]es, [n]o, [A]ll, [N]one: ").c_str(), answer))
            return Answer::Abort;
        if (answer == "y" || answer == "Y" || answer == "yes") return Answer::Yes;
        if (answer == "n" || answer == "no") return Answer::No;
        if (answer == "A" || answer == "a" || answer == "all") return Answer::All;
        if (answer == "N" || answer == "none") return Answer::None;
    }
}

// Decides, before anything is written, which entries are unpacked: an existing file (or one
// an earlier entry of this run writes) is replaced only when the user says so; `replacing`
// gets the entries that may replace a file. Whether a file exists is the library's to tell
// at each target's creation, which no file made after any look here escapes: only the
// prompt and the default's refusal, which writes nothing, look beforehand. Returns
// kSuccess, or the status to end with.
int DecideOverwrites(std::vector<const EntryRecord *> &chosen, std::set<const EntryRecord *> &replacing,
                     const std::string &dest, const Arguments &arguments) {
    const bool ask = !arguments.overwrite && !arguments.neverOverwrite && IsTerminal(stdin);
    const bool look = !arguments.overwrite && !arguments.neverOverwrite;
    bool all = arguments.overwrite, none = arguments.neverOverwrite;
    std::vector<std::string> refused;
    std::unordered_map<std::string, size_t> planned;  // target, position in kept
    std::vector<const EntryRecord *> kept;
    // Nothing exists below a folder that is not there: one look at each folder spares a
    // look at every target of a fresh extraction.
    std::unordered_map<std::string, bool> folderThere;
    const auto existing = [&](const std::string &target) {
        const size_t slash = target.rfind('/');
        if (slash != std::string::npos && slash != 0) {
            const auto [at, fresh] = folderThere.try_emplace(target.substr(0, slash), false);
            if (fresh) at->second = Stat(at->first).directory;
            if (!at->second) return FileState{};
        }
        return Stat(target, true);
    };
    for (const EntryRecord *entry : chosen) {
        if (entry->directory) {
            kept.push_back(entry);
            continue;
        }
        const std::string target = TargetOf(*entry, dest, arguments.flat);
        const auto earlier = planned.find(target);
        const FileState state = target.empty() || !look ? FileState{} : existing(target);
        if (earlier == planned.end() && !(state.exists && !state.directory)) {
            if (arguments.overwrite) replacing.insert(entry);
            if (!target.empty()) planned.emplace(target, kept.size());
            kept.push_back(entry);
            continue;
        }
        bool replace = all;
        if (!all && !none) {
            if (!ask) {
                refused.push_back(target);
                continue;
            }
            switch (Ask(target)) {
            case Answer::Yes:
                replace = true;
                break;
            case Answer::No:
                break;
            case Answer::All:
                replace = all = true;
                break;
            case Answer::None:
                none = true;
                break;
            case Answer::Abort:
                if (interrupted) return InterruptedStatus();
                return Fail("no answer; nothing was extracted");
            }
        }
        if (!replace) continue;
        replacing.insert(entry);
        // One write per target: the later entry takes the earlier one's place.
        if (earlier != planned.end()) {
            kept[earlier->second] = entry;
        } else {
            planned.emplace(target, kept.size());
            kept.push_back(entry);
        }
    }
    if (!refused.empty()) {
        for (const std::string &target : refused) Fail(Escaped(target) + ": exists; not replaced");
        return Fail("nothing was extracted: give -o to replace existing files, or -n to keep them");
    }
    // Entries moved into an earlier one's place keep the archive's order.
    std::sort(kept.begin(), kept.end(), [](const EntryRecord *a, const EntryRecord *b) { return a->index < b->index; });
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    chosen = std::move(kept);
    return kSuccess;
}

// The failure of an entry as the one-shot call cannot tell it: a small unencrypted entry
// is unpacked in memory to tell damaged data from a target that could not be written.
int32_t Diagnose(const std::string &archive, const EntryRecord &entry) {
    if (entry.encrypted || entry.directory || entry.size > kEntryBlockBound) return -1;
    std::vector<char> block(entry.size + 1);
    const int32_t read = QuilvarDLL_ExtractMemory(archive.c_str(), entry.index, block.data(),
                                                  static_cast<int32_t>(entry.size));
    if (read == static_cast<int32_t>(entry.size)) return -1;
    return read < 0 ? read : -3;
}

struct Run {
    const std::string &archive;
    const std::string &dest;
    const Arguments &arguments;
    int32_t pathMode;
    std::vector<Job> jobs;
    int failures = 0;

    // Says how one entry went, in the archive's order whatever thread unpacked it. A file
    // that the library found at the target is kept: quietly with -n, else named.
    void Report(const Job &job) {
        const bool exists = job.result != 0 && job.cause == QUILVAR_CAUSE_TARGET_EXISTS;
        if (exists && arguments.neverOverwrite) return;
        // Said once the entry is written: a refused or failed one has its own line instead.
        if (job.result == 0) {
            if (!arguments.quiet) std::printf("  extracting: %s\n", job.entry->Shown().c_str());
            return;
        }
        if (job.result == QUILVAR_STOPPED) return;
        if (exists) {
            ++failures;
            std::fflush(stdout);
            Fail(Escaped(TargetOf(*job.entry, dest, arguments.flat)) + ": exists; not replaced");
            return;
        }
        ++failures;
        std::fflush(stdout);
        // Damaged data and a target that could not be written are told apart by the cause;
        // without one, by unpacking the entry in memory.
        const bool told = job.cause != QUILVAR_CAUSE_NONE && job.cause != QUILVAR_CAUSE_SYSTEM_ERROR &&
                          job.cause != QUILVAR_CAUSE_DAMAGED && job.cause != QUILVAR_CAUSE_WRONG_PASSWORD;
        Fail(ExtractFailure(*job.entry, arguments, told ? -1 : Diagnose(archive, *job.entry), job.cause));
    }

    // One thread, through the read archive: an interrupt stops the entry under way.
    int OnOneThread() {
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(CannotOpen(archive));
        AllowStop(true);
        int32_t at = 0;
        int32_t step = QuilvarDLL_Archive_FindFirst();
        for (Job &job : jobs) {
            if (interrupted) break;
            for (; step == 0 && at < job.entry->index; ++at) step = QuilvarDLL_Archive_FindNext();
            job.result = step != 0 ? step : QuilvarDLL_Archive_Extract(dest.c_str(), pathMode, 0);
            job.cause = job.result != 0 ? QuilvarDLL_GetLastFailure() : 0;
            job.done = true;
            Progress::Clear();
            Report(job);
            if (job.result == QUILVAR_STOPPED) {
                AllowStop(false);
                QuilvarDLL_Archive_Close(nullptr);
                Fail("interrupted: " + job.entry->Shown() + " is incomplete");
                return InterruptedStatus();
            }
        }
        AllowStop(false);
        QuilvarDLL_Archive_Close(nullptr);
        return kSuccess;
    }

    // Workers take the next entry until none is left or an interrupt came: each finishes
    // the entry it is on and starts no other.
    int OnThreads(unsigned workers) {
        // Files made in one folder take turns for its lock (creating, renaming): the
        // workers are handed the folders' entries in turn, one of each folder at a time.
        std::vector<size_t> order(jobs.size());
        {
            std::map<std::string, std::vector<size_t>> byFolder;
            for (size_t k = 0; k < jobs.size(); ++k) {
                const std::string &name = jobs[k].entry->name;
                const size_t slash = name.find_last_of('/', name.size() > 1 ? name.size() - 2 : 0);
                byFolder[slash == std::string::npos ? std::string() : name.substr(0, slash)].push_back(k);
            }
            size_t at = 0;
            for (size_t round = 0; at < jobs.size(); ++round)
                for (const auto &[folder, members] : byFolder)
                    if (round < members.size()) order[at++] = members[round];
        }
        std::mutex lock;
        std::condition_variable changed;
        size_t next = 0;
        unsigned finished = 0;
        const auto work = [&] {
            for (;;) {
                size_t k;
                {
                    const std::lock_guard<std::mutex> held(lock);
                    if (interrupted || next == jobs.size()) break;
                    k = order[next++];
                }
                const bool ok = QuilvarDLL_ExtractFile(archive.c_str(), jobs[k].entry->index, dest.c_str(), pathMode,
                                                       0) == 1;
                const int32_t cause = ok ? 0 : QuilvarDLL_GetLastFailure();
                {
                    const std::lock_guard<std::mutex> held(lock);
                    jobs[k].result = ok ? 0 : -1;
                    jobs[k].cause = cause;
                    jobs[k].done = true;
                }
                changed.notify_one();
            }
            {
                const std::lock_guard<std::mutex> held(lock);
                ++finished;
            }
            changed.notify_one();
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < workers; ++t) threads.emplace_back(work);
        size_t reported = 0;
        {
            std::unique_lock<std::mutex> held(lock);
            for (;;) {
                changed.wait_for(held, std::chrono::milliseconds(100), [&] {
                    return (reported < jobs.size() && jobs[reported].done) || finished == workers;
                });
                while (reported < jobs.size() && jobs[reported].done) {
                    const Job job = jobs[reported++];
                    held.unlock();
                    Progress::Clear();
                    Report(job);
                    Progress::Batch(static_cast<int>(reported), static_cast<int>(jobs.size()));
                    held.lock();
                }
                if (finished == workers) break;
            }
        }
        for (std::thread &thread : threads) thread.join();
        // After an interrupt, entries finished behind one that was never started.
        for (; reported < jobs.size(); ++reported)
            if (jobs[reported].done) Report(jobs[reported]);
        if (interrupted) {
            Fail("interrupted: the entries under way were finished, no other was started");
            return InterruptedStatus();
        }
        return kSuccess;
    }
};

}  // namespace

int Extract(const Arguments &arguments) {
    if (arguments.operands.empty()) return Usage(kExtractUsage);
    const std::vector<std::string> members(arguments.operands.begin() + 1, arguments.operands.end());
    const int selectors = (members.empty() ? 0 : 1) + (arguments.dosPattern.empty() ? 0 : 1) +
                          (arguments.index.empty() ? 0 : 1);
    if (selectors > 1 || (arguments.overwrite && arguments.neverOverwrite)) return Usage(kExtractUsage);
    unsigned jobCount = std::max(1u, std::thread::hardware_concurrency());
    if (!arguments.jobs.empty()) {
        char *end = nullptr;
        const long asked = std::strtol(arguments.jobs.c_str(), &end, 10);
        if (*end != '\0' || asked < 1 || asked > 1024) return Usage(kExtractUsage);
        jobCount = static_cast<unsigned>(asked);
    }
    const std::string &archive = arguments.operands[0];
    const std::string dest = arguments.destination.empty() ? "." : arguments.destination;
    // Known before anything is read: no entry could go below a file.
    if (const FileState there = Stat(dest); there.exists && !there.directory) {
        Fail(Escaped(dest) + ": is a file, not a folder to extract into");
        return Usage(kExtractUsage);
    }
    std::vector<EntryRecord> entries;
    if (!ReadEntries(archive, entries)) return kFailure;

    std::vector<const EntryRecord *> chosen;
    if (!arguments.index.empty()) {
        char *end = nullptr;
        const long index = std::strtol(arguments.index.c_str(), &end, 10);
        if (*end != '\0' || index < 0 || static_cast<size_t>(index) >= entries.size())
            return Fail(Escaped(archive) + ": no entry at index " + Escaped(arguments.index));
        chosen.push_back(&entries[static_cast<size_t>(index)]);
    } else {
        // The names add-tree's --dos-pattern takes, as the library's AddFiles applies its rule.
        std::set<std::string> taken;
        if (!arguments.dosPattern.empty()) {
            std::set<std::string> names;
            for (const EntryRecord &entry : entries)
                if (!entry.directory) names.insert(FilePart(entry.name));
            taken = LibraryTakes(names, arguments.dosPattern);
            Progress::Clear();
        }
        std::vector<bool> matched(members.size(), false);
        for (const EntryRecord &entry : entries) {
            bool take = members.empty() && arguments.dosPattern.empty();
            // As the library's pattern extraction: folders come along whatever the pattern.
            if (!arguments.dosPattern.empty())
                take = (entry.directory && !arguments.flat) || taken.count(FilePart(entry.name)) != 0;
            for (size_t m = 0; m < members.size(); ++m) {
                if (entry.name == members[m] || GlobMatch(members[m], entry.name)) take = matched[m] = true;
            }
            if (take && !Excluded(arguments, entry.name)) chosen.push_back(&entry);
        }
        // A member that matches nothing stops everything: it may be a destination given
        // the old way, or a typing error, and half a job is worse than none.
        bool unmatched = false;
        for (size_t m = 0; m < members.size(); ++m) {
            if (matched[m]) continue;
            unmatched = true;
            Fail(Escaped(members[m]) + ": no entry of " + Escaped(archive) + " matches it");
            if (Stat(members[m]).directory)
                std::fprintf(stderr, "quilvar: to unpack into the folder %s: quilvar extract %s -d %s\n",
                             Escaped(members[m]).c_str(), Escaped(archive).c_str(), Escaped(members[m]).c_str());
        }
        if (unmatched) {
            std::fprintf(stderr, "quilvar: nothing was extracted (a destination folder is given with -d DEST)\n");
            return kNoMatch;
        }
        if (!arguments.dosPattern.empty() &&
            std::none_of(chosen.begin(), chosen.end(), [](auto *e) { return !e->directory; }))
            return Fail(Escaped(archive) + ": no entry matches " + Escaped(arguments.dosPattern));
    }
    if (arguments.flat)
        chosen.erase(std::remove_if(chosen.begin(), chosen.end(), [](auto *e) { return e->directory; }), chosen.end());
    std::set<const EntryRecord *> replacing;
    if (const int decided = DecideOverwrites(chosen, replacing, dest, arguments); decided != kSuccess) return decided;

    // The entries that may replace a file, then (or only) those that may not, each group
    // with the library's setting for it: both only after answers on a terminal.
    int failures = 0;
    for (const bool replace : {true, false}) {
        Run run{archive, dest, arguments, arguments.flat ? 0 : 1, {}, 0};
        for (const EntryRecord *entry : chosen)
            if ((replacing.count(entry) != 0) == replace) run.jobs.push_back(Job{entry});
        const unsigned workers = static_cast<unsigned>(std::min<size_t>(jobCount, run.jobs.size()));
        if (workers == 0) continue;
        QuilvarDLL_SetOption(QUILVAR_OPTION_EXISTING_TARGETS,
                             replace ? QUILVAR_REPLACE_EXISTING : QUILVAR_KEEP_EXISTING);
        const int status = workers == 1 ? run.OnOneThread() : run.OnThreads(workers);
        if (status != kSuccess) return status;
        failures += run.failures;
    }
    if (failures != 0)
        return Fail(std::to_string(failures) + " of " + std::to_string(chosen.size()) + " entries failed");
    return kSuccess;
}

}  // namespace quilvar::tool
