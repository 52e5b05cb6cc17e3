// Directory tree adding (QuilvarDLL_AddFiles): a walk collects every file of a directory
// whose name matches a pattern, and optionally the directories below it, into the pending
// file list; then each collected path is written as one entry, with the batch's progress
// told to the progression callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer.h"
#include "failure.h"

namespace quilvar {

// A path collected by the directory walk, to be written as one entry.
struct PendingFile {
    std::string path;
    bool isDirectory = false;
};

// The paths the directory walk collects before they are written, in the order found,
// with a cursor for walking them. Empty between calls.
struct PendingFileList {
    std::vector<PendingFile> files;
    size_t cursor = 0;

    void Clear() noexcept {
        files.clear();
        files.shrink_to_fit();
        cursor = 0;
    }
};

// The one list: a callback of a batch may run another batch, which empties it.
PendingFileList &PendingFiles() noexcept;

// Which folders the walk enters (QuilvarDLL_AddFiles' recursion).
enum class Recursion {
    None,              // 0: the directory's own files
    Subfolders,        // any other value: the files of every subdirectory too
    FoldersAsRecords,  // 2: and a record for each directory, before its content
};
inline Recursion TreeRecursion(int32_t recursion) {
    return recursion == 0 ? Recursion::None : recursion == 2 ? Recursion::FoldersAsRecords : Recursion::Subfolders;
}
inline EntryNaming TreeNaming(int32_t pathMode) {
    return pathMode == 1 ? EntryNaming::WholePath : pathMode == 2 ? EntryNaming::BelowBase : EntryNaming::FilePart;
}

// Appends to PendingFiles(), depth first, every file of the directory ("" is the current
// one) whose name matches the pattern, and as far as recursion says the subdirectories'.
// Links to directories are not walked into. Paths are the directory's followed by the
// names, joined with "\\". A folder that cannot be listed is passed over; `unlisted`
// (when given) gets the cause of the last one, and stays as it was when all were listed.
// A name holding "\\" (POSIX) is left out, `unlisted` set to name refused.
void WalkDirectory(Recursion recursion, std::string directory, std::string_view pattern, Cause *unlisted = nullptr);

// True when a file's name matches a pattern: base name against base name, extension
// against extension.
bool MatchesPattern(std::string_view fileName, std::string_view pattern);

// The caller-side entry name of a listed path: the path, the path below the base
// directory, or its file part. "" for a directory record that has no name of its own so.
std::string TreeEntryName(std::string_view path, std::string_view baseDirectory, EntryNaming naming);

}  // namespace quilvar
