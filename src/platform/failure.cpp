#include "failure.h"

namespace quilvar {
namespace {

struct ThreadFailure {
    Cause last = Cause::None;   // what GetLastFailure answers
    Cause noted = Cause::None;  // the current call's first cause
    bool open = false;          // a call is running on this thread
};

thread_local ThreadFailure failure;

}  // namespace

void NoteFailure(Cause cause) noexcept {
    if (failure.noted == Cause::None) failure.noted = cause;
}

Cause NotedFailure() noexcept { return failure.noted; }

void SetLastFailure(Cause cause) noexcept { failure.last = cause; }

Cause LastFailure() noexcept { return failure.last; }

FailureScope::FailureScope() noexcept : saved_(failure.noted), savedOpen_(failure.open) {
    failure.noted = Cause::None;
    failure.open = true;
}

FailureScope::~FailureScope() {
    failure.noted = saved_;
    failure.open = savedOpen_;
}

void FailureScope::Failed(Cause fallback) noexcept {
    failure.last = failure.noted != Cause::None ? failure.noted : fallback;
}

}  // namespace quilvar
