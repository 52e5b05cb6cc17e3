// The one process-wide record of the library's settings (the two open archives are in
// slots/slots.h). Created when the library is loaded and released when it is unloaded;
// nothing guards it against overlapping calls, which callers serialize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quilvar.h"

namespace quilvar {

struct LibraryState {
    std::string versionText;
    int32_t compressionMethod = QUILVAR_METHOD_DEFLATED;
    std::string password;
    int32_t passwordSet = 0;
    CompressionCallback compressionCallback = nullptr;
    ProgressionCallback progressionCallback = nullptr;
    // SetOption's settings: the pause after each block of the file writers, and whether
    // extraction replaces an existing target.
    uint32_t blockPauseMilliseconds = 10;
    bool neverReplace = false;
    bool emptyCommentClears = false;  // Archive_Close("") writes the empty comment
};

// The record; valid between load and unload.
LibraryState &State() noexcept;

// Loading and unloading the library, which the platform's load hooks run (this floor hands
// them over at load; the tests also call them to unload and load again).
void LibraryLoad() noexcept;
void LibraryUnload() noexcept;

// A thread that held a result area (the value it stored with platform::SetThreadValue) ends.
void ReleaseResultArea(void *area) noexcept;

// Copies text into the calling thread's result area and returns it zero-terminated; it
// stays valid until the same thread's next call that returns text. "" when no area can
// be had.
const char *ReturnText(std::string_view text) noexcept;

// Library-owned strings in callers' records (the filename of a FileInfo): writes text into
// block when block is one of the library's, resizing it, and into a new block otherwise
// (null, or an address the library never handed out). Returns the block, or null when no
// memory could be had (block then stays as it was). All of them go at unload.
char *StoreCallerString(char *block, std::string_view text) noexcept;

// How many threads hold a result area now (for tests).
size_t LiveResultAreas() noexcept;

}  // namespace quilvar
