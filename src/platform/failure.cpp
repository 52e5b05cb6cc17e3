/*
 * Keeps two causes per thread: the one noted while a call runs and the one published when it
 * fails. Scopes and probes save the noted pair on entry, clear it, and put it back on exit, so
 * nested ones must end in reverse order.
 */
#include "failure.h"

namespace quilvar {
namespace {

struct ThreadFailure {
    Cause last = Cause::None;   // what GetLastFailure answers
    Cause noted = Cause::None;  // the current call's first cause
    bool isNoted = false;       // one is noted (None included: "no failure")
};

thread_local ThreadFailure failure;

}  // namespace

void NoteFailure(Cause cause) noexcept {
    if (failure.isNoted) return;
    failure.noted = cause;
    failure.isNoted = true;
}

Cause NotedFailure() noexcept { return failure.noted; }

void SetLastFailure(Cause cause) noexcept { failure.last = cause; }

Cause LastFailure() noexcept { return failure.last; }

FailureScope::FailureScope() noexcept : savedCause_(failure.noted), savedNoted_(failure.isNoted) {
    failure.noted = Cause::None;
    failure.isNoted = false;
}

FailureScope::~FailureScope() {
    failure.noted = savedCause_;
    failure.isNoted = savedNoted_;
}

// Must run before the destructor puts the outer pair back. The test is on isNoted, not on the
// cause, so a noted Cause::None is published as None instead of the fallback.
void FailureScope::Failed(Cause fallback) noexcept { failure.last = failure.isNoted ? failure.noted : fallback; }

FailureProbe::FailureProbe() noexcept : savedCause_(failure.noted), savedNoted_(failure.isNoted) {
    failure.noted = Cause::None;
    failure.isNoted = false;
}

FailureProbe::~FailureProbe() {
    failure.noted = savedCause_;
    failure.isNoted = savedNoted_;
}

Cause FailureProbe::Noted(Cause fallback) const noexcept { return failure.isNoted ? failure.noted : fallback; }

}  // namespace quilvar
