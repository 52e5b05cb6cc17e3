// Helpers for the exported functions: every export copies its arguments, runs its
// procedure and returns, and no exception ever leaves it.
#pragma once

#include <string>
#include <string_view>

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
        return failure;
    }
}

}  // namespace quilvar
