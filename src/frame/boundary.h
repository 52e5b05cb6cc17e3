// Helpers for the exported functions: every export copies its arguments, runs its
// procedure and returns, and no exception ever leaves it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "failure.h"
#include "held_archives.h"
#include "platform.h"
#include "quilvar.h"

namespace quilvar {

// A text argument: null counts as "".
inline std::string_view TextArgument(const char *text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A text argument that names something (a path, an entry name, a pattern), converted once
// from the caller's code page into the library's text. It allocates: call it inside Guarded.
inline std::string CallerText(const char *text) { return platform::FromCallerText(TextArgument(text)); }

// The archive argument of an export: a held name is kept as the caller's bytes, which are
// compared byte for byte and never reach the system; any other is CallerText.
inline std::string ArchiveArgument(const char *text) {
    return held::IsName(TextArgument(text)) ? std::string(TextArgument(text)) : CallerText(text);
}

// Runs body and returns its result; an exception (only std::bad_alloc can arise) becomes
// the export's failure result.
template <class Result, class Body>
Result Guarded(Result failure, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        NoteFailure(Cause::OutOfMemory);
        return failure;
    }
}

// Guarded, keeping the call's cause: when isFailure(result) holds, the first cause noted
// during the call (out of memory for an exception; "another system error" when nothing
// was noted) becomes the thread's last failure. A result that only success gives leaves
// the cause as it was.
template <class Result, class IsFailure, class Body>
Result Reported(Result failure, IsFailure &&isFailure, Body &&body) noexcept {
    FailureScope scope;
    const Result result = Guarded(failure, std::forward<Body>(body));
    if (isFailure(result)) scope.Failed();
    return result;
}

// A failure result that says all there is to say (an argument refused, no archive open, a
// call from a callback), or one that the same result gives without a failure (an empty
// entry, a name not found): the cause reads "none". Returns result.
template <class Result>
Result ToldByResult(Result result) noexcept {
    NoteFailure(Cause::None);
    return result;
}

// The failure predicates of the result tables.
inline bool IsNonZero(int32_t result) { return result != 0; }
inline bool IsZero(intptr_t result) { return result == 0; }
inline bool IsNotOne(int32_t result) { return result != 1; }
inline bool IsNegative(int32_t result) { return result < 0; }
// The Archive_ calls: 0 is success, the callback's stop is no failure either.
inline bool IsArchiveFailure(int32_t result) { return result != 0 && result != QUILVAR_STOPPED; }
// A batch (AddFiles, ExtractFiles): its cause is set whatever its count, "none" when every
// record succeeded.
inline bool IsBatch(int32_t) { return true; }

}  // namespace quilvar
