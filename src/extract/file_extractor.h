// Extracting one entry to a file below a destination directory (QuilvarDLL_ExtractFile,
// QuilvarDLL_Archive_Extract). The per-entry procedure is shared with the pattern
// extractor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dates.h"
#include "entry_source.h"
#include "platform.h"
#include "unzip.h"

namespace quilvar {

// The destination directory with its trailing separator ("" becomes the root, "\\").
std::string CompleteDestination(std::string_view destination);

// What an extraction keeps of an entry's stored path (the exports' pathMode).
enum class PathMode {
    FileName,   // 0: the file part only
    WholePath,  // 1: the path, with its folders; a directory entry makes its folder
    // Any other value: the path, with the folders of a file's name; a directory entry is
    // taken as a file's name.
    PathOfFiles,
};
inline PathMode ExtractionPathMode(int32_t pathMode) {
    return pathMode == 0 ? PathMode::FileName : pathMode == 1 ? PathMode::WholePath : PathMode::PathOfFiles;
}

// The relative name of an entry under a path mode: its file part, or its stored path with
// any drive part removed. It is what the callbacks are told; a leading "\\" stays in it.
std::string RelativeName(std::string_view callerSideName, PathMode pathMode);

// Where a relative name is written below the destination: without leading separators
// (joined as text, they would name the root on POSIX, and after an empty destination a
// network share on Windows), and each part a name the system keeps as given
// (platform::ToFileNameCharacters: forbidden characters, device names, trailing dots).
std::string OutputName(std::string_view relativeName);

// False for a relative name that could lead out of the destination: a ".." part (also
// spelt with trailing dots or spaces, which Windows drops). A device name such as CON is
// no refusal: OutputName makes it a file name.
bool IsSafeRelativeName(std::string_view relativeName);

// Which export extracts, where their forms differ.
enum class Extraction {
    // QuilvarDLL_ExtractFile: an empty relative name fails at once, before any callback.
    OneShot,
    // QuilvarDLL_ExtractFiles: an empty name reaches the file stage (and fails there).
    Matching,
    // QuilvarDLL_Archive_Extract: a compression callback result of 1 stops the copy, and
    // the part copied gets the entry's time and attributes as a whole entry would.
    ReadArchive,
};

enum class EntryOutcome {
    Written,     // the whole entry, size and CRC-32 right; time and attributes restored
    Directory,   // a directory entry: its directory was made
    Refused,     // a name that could leave the destination, or a link below it on the
                 // way: nothing made, no callback
    EmptyName,   // no name to write to, in the one-shot form: no callback
    NoBuffer,    // no memory for the data buffer: no callback
    NoFolder,    // a directory entry whose folder could not be made (a file of its name is
                 // there): no callback
    NotCreated,  // the output file could not be created (or its target may not be replaced)
    Failed,      // reading, checking, writing or the final rename failed: see code; the
                 // target is as it was
    Stopped,     // the compression callback stopped the copy: an existing target stays as it
                 // was; where there was none, the part copied is kept, dated
};

struct EntryResult {
    EntryOutcome outcome = EntryOutcome::Failed;
    int code = 0;              // for Failed: minizip's or zlib's code, UNZ_CRCERROR, UNZ_ERRNO
    std::string relativeName;  // the name the callbacks were given, as it was written
};

// Where an entry goes below a destination, decided from its name before any byte is read:
// a name that could leave the destination or passes through a link is refused; a directory
// entry, and the folders of a file's name in a path mode that keeps them, are made here,
// through the tree, so that a link planted on the way at any moment leads nowhere.
struct OutputDecision {
    // Written: a file is to be written at relative. Refused, Directory, NoFolder or
    // EmptyName: the entry ends here.
    EntryOutcome outcome = EntryOutcome::Written;
    std::string relativeName;  // the name the callbacks are told
    std::string relative;      // the file written, relative to the tree's destination
};
OutputDecision DecideOutput(std::string_view callerSideName, platform::OutputTree &tree, PathMode pathMode,
                            Extraction form);

// Writes the entry of source, already opened for reading, below the tree's destination
// (existing as far as the caller creates it). One tree serves a whole call: its folders,
// checked once, stay checked.
EntryResult ExtractOpenedEntry(EntrySource &source, platform::OutputTree &tree, PathMode pathMode, intptr_t user,
                               Extraction form);

}  // namespace quilvar
