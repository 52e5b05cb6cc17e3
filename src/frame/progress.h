// How a copy tells the caller where it is: files and entries go one block at a time, and
// each block may call back. The callbacks are the ones set in the library's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "library_state.h"
#include "platform.h"

namespace quilvar {

// Files are read, and entries written out, in blocks of this size.
inline constexpr size_t kBlockSize = 102400;

// Tells the compression callback, when one is set, how far the copy of `name` (the
// library's text, handed over in the caller's code page) is; its answer (1 asks an
// open-archive copy to stop), or 0 without a callback.
inline int32_t ReportCompression(std::string_view name, float percent, intptr_t user) {
    const CompressionCallback callback = State().compressionCallback;
    return callback != nullptr ? callback(platform::ToCallerText(name).c_str(), percent, user) : 0;
}

// The pause after each block the file writers copy (SetOption 1, 10 ms by default), which
// leaves the disk to other programs; at 0 none at all, not even a call that yields.
inline void PauseAfterBlock() {
    if (const uint32_t pause = State().blockPauseMilliseconds) platform::Sleep(pause);
}

// Tells the progression callback, when one is set, how far a batch is; its answer is not
// asked for.
inline void ReportProgression(std::string_view name, float percent, intptr_t user) {
    if (const ProgressionCallback callback = State().progressionCallback)
        callback(platform::ToCallerText(name).c_str(), percent, user);
}

}  // namespace quilvar
