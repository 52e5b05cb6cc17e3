// Why the last failed call failed: one cause per thread, kept for GetLastFailure.
//
// A call opens a FailureScope at its boundary. Code that decides the call fails notes the
// cause with NoteFailure; the first cause noted in a call wins over any later one (a
// clean-up that fails after the real fault). The platform layer notes the system's error
// with NoteSystemFailure where one of its operations fails. The scope publishes the
// noted cause when the call ends in failure; a call that succeeds leaves the thread's
// last cause as it was.
#pragma once

#include <cstdint>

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
void NoteFailure(Cause cause) noexcept;

// The cause noted so far in the current call (None when none is).
Cause NotedFailure() noexcept;

// Sets the thread's last cause outright (AddFiles and ExtractFiles: "none" when every
// record succeeded).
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
    Cause saved_;
    bool savedOpen_;
};

namespace platform {

// The cause of the system error the calling thread met last (errno, GetLastError).
Cause CauseOfSystemError() noexcept;

// Notes CauseOfSystemError() for the current call.
inline void NoteSystemFailure() noexcept { NoteFailure(CauseOfSystemError()); }

}  // namespace platform
}  // namespace quilvar
