#include "tree_adder.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "archive_file.h"
#include "archive_writer.h"
#include "boundary.h"
#include "dates.h"
#include "file_writer.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"

namespace quilvar {
namespace {

PendingFileList pendingFiles;

// Empties the pending file list however the call ends.
class PendingFilesInUse {
public:
    PendingFilesInUse() { PendingFiles().Clear(); }
    ~PendingFilesInUse() { PendingFiles().Clear(); }
    PendingFilesInUse(const PendingFilesInUse &) = delete;
    PendingFilesInUse &operator=(const PendingFilesInUse &) = delete;
};

// Leaves out what must not be written: directory records without a name of their own in
// this path mode, and the archive being written, which would be read while it grows.
void LeaveOutUnwritable(const ArchiveUpdate &update, std::string_view baseDirectory, EntryNaming naming) {
    auto &files = PendingFiles().files;
    const ArchiveUpdate::Involvement involvement(update);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const PendingFile &record) {
                                   if (record.isDirectory)
                                       return TreeEntryName(record.path, baseDirectory, naming).empty();
                                   return involvement.Involves(record.path);
                               }),
                files.end());
}

// Writes one collected path as one entry, the batch's progress told first (`percent`);
// nothing when it was passed over before its entry (no date, a name too long). Its cause,
// when it failed, goes to `failed`.
std::optional<FileEntryOutcome> AddRecord(const PendingFile &record, ArchiveWriter &archive,
                                          std::string_view baseDirectory, EntryNaming naming, intptr_t user,
                                          float percent, Cause &failed) {
    const FailureProbe probe;
    DateValue date = 0;
    FileEntryRequest request;
    platform::File::Facts facts;
    if (record.isDirectory) {
        // A folder has no date to read on every system: it is written as the earliest.
        if (!Probe([&] { return GetFileDate(record.path, date); })) date = 0;
        facts.attributes = platform::GetAttributes(record.path);
    } else if (!request.content.OpenToRead(record.path, facts) || !FileDateOf(facts, date)) {
        // Vanished or locked since the walk. The file is opened once: its date, attributes,
        // size and mode are read from the open file.
        failed = probe.Noted();
        return std::nullopt;
    }
    const std::string name = TreeEntryName(record.path, baseDirectory, naming);
    if (!StoredName(name, request.storedName) || !archive.Update().ClaimName(name, request.storedName.bytes)) {
        failed = probe.Noted();
        return std::nullopt;
    }
    request.archive = archive.Handle();
    request.path = record.path;
    request.fields = EntryFields(date, facts.attributes);
    request.facts = facts;
    request.isDirectory = record.isDirectory;
    request.user = user;
    ReportProgression(record.path, percent, user);
    const FileEntryOutcome outcome = WriteFileEntry(request);
    if (outcome.end != EntryEnd::Whole && outcome.end != EntryEnd::Empty) failed = probe.Noted();
    return outcome;
}

int32_t AddFiles(const std::string &archivePath, const std::string &dirAndPattern, EntryNaming naming,
                 Recursion recursion, intptr_t user) {
    ArchiveWriter archive = OpenArchiveForAdding(archivePath);
    if (!archive.IsOpen()) return 0;
    const std::string baseDirectory = DirectoryPart(dirAndPattern);
    const std::string pattern = FilePart(dirAndPattern);
    PendingFilesInUse inUse;
    // The last record that failed tells the batch's cause; a folder that could not be
    // listed is one, at the walk.
    Cause lastFailed = Cause::None;
    WalkDirectory(recursion, baseDirectory, pattern, &lastFailed);
    LeaveOutUnwritable(archive.Update(), baseDirectory, naming);

    PendingFileList &list = PendingFiles();
    const auto records = static_cast<int32_t>(list.files.size());
    if (records == 0) {
        archive.CommitUnchanged();
        return NoteFailure(lastFailed), 0;
    }
    int32_t added = 0;
    bool anyEntry = false;
    // Indexed and copied: a callback that runs another batch empties the list under us.
    for (list.cursor = 0; list.cursor < list.files.size(); ++list.cursor) {
        const PendingFile record = list.files[list.cursor];
        Cause failed = Cause::None;
        const std::optional<FileEntryOutcome> outcome = AddRecord(
            record, archive, baseDirectory, naming, user,
            static_cast<float>(static_cast<double>(added) / records * 100.0), failed);
        if (failed != Cause::None) lastFailed = failed;
        if (!outcome) continue;
        // The archive's own failure fails the batch: the archive stays as it was.
        if (outcome->archiveFailed) return NoteFailure(failed), 0;
        anyEntry = anyEntry || (outcome->end != EntryEnd::NotOpened && outcome->end != EntryEnd::CutShort);
        if (outcome->end == EntryEnd::Whole) ++added;
    }
    ReportProgression("", 100.0f, user);
    list.Clear();
    if (!anyEntry) {
        archive.CommitUnchanged();
        return NoteFailure(lastFailed), 0;
    }
    // A batch that did not reach the disk was not added.
    if (!archive.Commit()) return 0;
    NoteFailure(lastFailed);
    return added;
}

}  // namespace

PendingFileList &PendingFiles() noexcept { return pendingFiles; }

bool MatchesPattern(std::string_view fileName, std::string_view pattern) {
    return MatchPattern(BaseName(fileName), BaseName(pattern)) == 1 &&
           MatchPattern(ExtensionPart(fileName), ExtensionPart(pattern)) == 1;
}

std::string TreeEntryName(std::string_view path, std::string_view baseDirectory, EntryNaming naming) {
    if (naming == EntryNaming::WholePath) return std::string(path);
    if (naming == EntryNaming::BelowBase) {
        // Only the leading base directory goes: the same text deeper in the path is a name.
        if (path.size() >= baseDirectory.size() &&
            platform::LowerText(path.substr(0, baseDirectory.size())) == platform::LowerText(baseDirectory))
            return std::string(path.substr(baseDirectory.size()));
        return std::string(path);
    }
    return FilePart(path);
}

void WalkDirectory(Recursion recursion, std::string directory, std::string_view pattern, Cause *unlisted) {
    std::vector<platform::DirectoryEntry> entries;
    {
        const FailureProbe probe;
        if (!platform::ListDirectory(directory, entries)) {
            if (unlisted != nullptr) *unlisted = probe.Noted();
            return;
        }
    }
    // "" stays "": the current directory's files are named relative to it.
    if (!directory.empty() && !IsSeparator(LastCharacter(directory))) directory += '\\';
    PendingFileList &list = PendingFiles();
    // A directory's record goes before its content, wherever the system lists ".".
    const bool listsItself = std::any_of(entries.begin(), entries.end(), [](const platform::DirectoryEntry &entry) {
        return entry.isDirectory && entry.name == ".";
    });
    if (recursion == Recursion::FoldersAsRecords && listsItself) list.files.push_back({directory, true});
    for (const platform::DirectoryEntry &entry : entries) {
        if (entry.isDirectory) {
            if (recursion == Recursion::None || entry.name == "." || entry.name == ".." || entry.isLink) continue;
            // A POSIX folder name holding the separator, as for files below.
            if (entry.name.find('\\') != std::string::npos) {
                if (unlisted != nullptr) *unlisted = Cause::NameRefused;
                continue;
            }
            WalkDirectory(recursion, directory + entry.name, pattern, unlisted);
        } else if (entry.name.find('\\') != std::string::npos) {
            // A POSIX name holding the separator: no path names it. Left out, and said why.
            if (unlisted != nullptr && MatchesPattern(entry.name, pattern)) *unlisted = Cause::NameRefused;
        } else if (!IsUpdateFileName(entry.name) && MatchesPattern(entry.name, pattern)) {
            list.files.push_back({directory + entry.name, false});
        }
    }
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddFiles(const char *archive, const char *dirAndPattern, int32_t pathMode,
                                                     int32_t recursion, intptr_t user) {
    return quilvar::Reported<int32_t>(0, quilvar::IsBatch, [&] {
        return quilvar::AddFiles(quilvar::ArchiveArgument(archive), quilvar::CallerText(dirAndPattern),
                                 quilvar::TreeNaming(pathMode), quilvar::TreeRecursion(recursion), user);
    });
}

}  // extern "C"
