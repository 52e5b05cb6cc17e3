// Why the last failed call failed: one cause per thread, kept for GetLastFailure.
//
// A call opens a FailureScope at its boundary (Reported, frame/boundary.h). Code that decides
// the call fails notes the cause with NoteFailure where it decides; the first cause noted in
// a call wins over any later one (a clean-up that fails after the real fault). The platform
// layer notes the system's error (NoteSystemFailure) where one of its operations fails for
// the system's reason, and only there: an answer such as "nothing is there" from an
// operation that asks is no failure. A step whose failure the call survives (a look whether
// the archive exists yet, a date that may not be set) runs inside a FailureProbe, so that
// nothing it notes takes the place of the call's real cause. The scope publishes the noted
// cause when the call ends in failure; a call that succeeds leaves the thread's last cause
// as it was.
#pragma once

#include <cstdint>
#include <utility>

namespace quilvar {

// The values are public (quilvar.h's QUILVAR_CAUSE_*): fixed, append-only.
enum class Cause : int32_t {
    None = 0,
    NoSuchFile = 1,
    AccessDenied = 2,
    ReadOnly = 3,
    NoSpace = 4,
    NameTooLong = 5,
    TooManyOpenFiles = 6,
    OutOfMemory = 7,
    Damaged = 8,
    Unsupported = 9,
    WrongPassword = 10,
    OutsideDestination = 11,
    NameRefused = 12,
    TargetExists = 13,
    TurnTimedOut = 14,
    ChangedByAnother = 15,
    SystemError = 16,
};

// Notes the cause of a failure met in the current call; ignored when one is noted already.
// Cause::None notes that the call's failure result is no failure of the system or of an
// archive (a name not found, an empty entry, an argument the result already refuses): the
// caller then reads "none", not an older call's cause.
void NoteFailure(Cause cause) noexcept;

// The cause noted so far in the current call (None when none is).
Cause NotedFailure() noexcept;

// Sets the thread's last cause outright.
void SetLastFailure(Cause cause) noexcept;

// The calling thread's cause of its last failed call.
Cause LastFailure() noexcept;

// One exported call. Scopes nest (an export called from a callback): an inner scope
// publishes on its own and leaves the outer call's noted cause as it was.
class FailureScope {
public:
    FailureScope() noexcept;
    ~FailureScope();
    FailureScope(const FailureScope &) = delete;
    FailureScope &operator=(const FailureScope &) = delete;

    // The call ends in failure: its noted cause (or `fallback` when none was noted)
    // becomes the thread's last cause.
    void Failed(Cause fallback = Cause::SystemError) noexcept;

private:
    Cause savedCause_;
    bool savedNoted_;
};

// A step inside a call whose failure is an answer, or one the call survives: whatever it
// notes is dropped when the probe ends, and the call's cause is as it was before it. A
// record of a batch (one file of AddFiles, one entry of ExtractFiles) is one too: Cause()
// tells why it failed before its end drops it.
class FailureProbe {
public:
    FailureProbe() noexcept;
    ~FailureProbe();
    FailureProbe(const FailureProbe &) = delete;
    FailureProbe &operator=(const FailureProbe &) = delete;

    // What was noted inside the probe so far, `fallback` when nothing was.
    Cause Noted(Cause fallback = Cause::SystemError) const noexcept;

private:
    Cause savedCause_;
    bool savedNoted_;
};

// Runs body inside a FailureProbe and returns its result.
template <class Body>
auto Probe(Body &&body) -> decltype(body()) {
    const FailureProbe probe;
    return std::forward<Body>(body)();
}

namespace platform {

// The cause of the system error the calling thread met last (errno, GetLastError).
Cause CauseOfSystemError() noexcept;

// Notes CauseOfSystemError() for the current call.
inline void NoteSystemFailure() noexcept { NoteFailure(CauseOfSystemError()); }

// Notes the system's error and gives back `result`, the operation's failure result:
// `return SystemFailure(false);` where the system refused.
template <class Result>
Result SystemFailure(Result result) noexcept {
    NoteSystemFailure();
    return result;
}

}  // namespace platform
}  // namespace quilvar
