// Helpers for the exported functions: every export copies its arguments, runs its
// procedure and returns, and no exception ever leaves it.
#pragma once

#include <string>
#include <string_view>

namespace quilvar {

// A text argument: null counts as "".
inline std::string_view TextArgument(const char *text) noexcept {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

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
