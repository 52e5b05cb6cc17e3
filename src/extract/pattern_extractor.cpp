// Extracting every entry whose file part matches a wildcard pattern, in one call
// (QuilvarDLL_ExtractFiles), with progress over the whole archive.

#include "quilvar.h"

#include <new>
#include <string>

#include "archive_index.h"
#include "boundary.h"
#include "entry_source.h"
#include "file_extractor.h"
#include "names.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"

namespace quilvar {
namespace {

int32_t ExtractMatching(const std::string &archivePath, std::string pattern, const std::string &destDir,
                        PathMode pathMode, intptr_t user) {
    if (pattern.empty()) pattern = "*.*";
    ArchiveReader archive(archivePath);
    if (!archive.IsOpen()) return 0;
    unz_global_info64 global{};
    unzGetGlobalInfo64(archive.Handle(), &global);
    const auto total = static_cast<double>(global.number_entry);
    const std::string destination = CompleteDestination(destDir);
    bool destinationMade = false;
    platform::OutputTree tree(destination);  // its folders stay checked for the whole call

    // Entries whose stored data overlaps an earlier entry's are refused like damaged ones.
    const Overlaps overlaps;
    int32_t visited = 0;
    int32_t extracted = 0;
    std::string progressName;  // an unreadable entry repeats the name reported before it
    // The cause of the last entry that failed; none when every one taken was extracted.
    Cause lastFailed = Cause::None;
    int step = unzGoToFirstFile(archive.Handle());
    for (; step == UNZ_OK; step = unzGoToNextFile(archive.Handle())) {
        const FailureProbe record;
        bool failed = false;
        try {
            EntrySource source;
            if (NotedReadResult(source.Current(archive.Handle(), overlaps)) != UNZ_OK) {
                failed = true;
            } else {
                const std::string &callerSideName = source.Entry().callerSideName;
                ++visited;
                // Only the file part takes part in the match; in path mode 1 directory
                // entries are taken as well, since they only make folders. An empty file
                // is taken only when it matches: it would empty a file of its name.
                const bool isDirectory = LastCharacter(callerSideName) == "\\";
                // The pattern is matched against the name as the caller's code page shows it.
                const bool selected = MatchPattern(FilePart(ShownName(callerSideName)), pattern) == 1 ||
                                      (pathMode == PathMode::WholePath && source.Entry().size == 0 && isDirectory);
                if (!selected) {
                    progressName.clear();
                } else if (source.Open() != UNZ_OK) {
                    progressName = callerSideName;
                    failed = true;
                } else {
                    if (!destinationMade) {
                        platform::MakeDirectoryPath(destination);
                        destinationMade = true;
                    }
                    const EntryResult result = ExtractOpenedEntry(source, tree, pathMode, user, Extraction::Matching);
                    if (result.outcome == EntryOutcome::Written) ++extracted;
                    failed = result.outcome != EntryOutcome::Written && result.outcome != EntryOutcome::Directory;
                    progressName = result.relativeName;
                }
            }
        } catch (const std::bad_alloc &) {
            // No memory for this entry: it is skipped like any other failed entry.
            NoteFailure(Cause::OutOfMemory);
            failed = true;
        }
        if (failed) lastFailed = record.Noted();
        ReportProgression(progressName, static_cast<float>(total > 0 ? visited / total * 100.0 : 100.0), user);
    }
    // A walk that stopped before the directory's end met a damaged record.
    if (step != UNZ_END_OF_LIST_OF_FILE) {
        const FailureProbe record;
        NotedReadResult(step);
        lastFailed = record.Noted();
    }
    ReportProgression("", 100.0f, user);
    NoteFailure(lastFailed);
    return extracted;
}

}  // namespace
}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractFiles(const char *archive, const char *pattern, const char *destDir,
                                                         int32_t pathMode, intptr_t user) {
    return quilvar::Reported<int32_t>(0, quilvar::IsBatch, [&] {
        return quilvar::ExtractMatching(quilvar::ArchiveArgument(archive), quilvar::CallerText(pattern),
                                        quilvar::CallerText(destDir), quilvar::ExtractionPathMode(pathMode), user);
    });
}

}  // extern "C"
