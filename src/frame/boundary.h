// Helpers for the exported functions: every export copies its arguments, runs its
// procedure and returns, and no exception ever leaves it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "failure.h"
#include "platform.h"

namespace quilvar {

// A text argument: null counts as "".
inline std::string_view TextArgument(const char *text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A text argument that names something (a path, an entry name, a pattern), converted once
// from the caller's code page into the library's text. It allocates: call it inside Guarded.
inline std::string CallerText(const char *text) { return platform::FromCallerText(TextArgument(text)); }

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
// during the call (out of memory for an exception) becomes the thread's last failure.
template <class Result, class IsFailure, class Body>
Result Reported(Result failure, IsFailure &&isFailure, Body &&body) noexcept {
    FailureScope scope;
    const Result result = Guarded(failure, std::forward<Body>(body));
    if (isFailure(result)) scope.Failed();
    return result;
}

}  // namespace quilvar
