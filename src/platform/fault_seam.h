// The test-only fault seam of the platform files: it counts the operations and makes the
// n-th fail, and it can shorten the pauses. Only the static library the tests link is built
// with QUILVAR_FAULT_INJECTION (and fault_seam.cpp); in the shipped libraries
// QUILVAR_FAULT() is false, pauses are as asked, and it costs nothing.
#pragma once

#include <cstdint>

#include "platform.h"

#if defined(QUILVAR_FAULT_INJECTION)
namespace quilvar::platform::faults {

// Counts one operation; true when it is the one to fail.
bool Injected();
// A pause no longer than the cap the tests set.
uint32_t Pause(uint32_t milliseconds);
// A file opened (+1) or closed (-1).
void CountFile(long delta);
// A turn's wait no longer than the cap the tests set.
uint32_t TurnWait(uint32_t milliseconds);
// True while new files must have names.
bool UnnamedRefused();
// True while the file system is to refuse locks (ENOLCK).
bool LocksRefused();

}  // namespace quilvar::platform::faults

#define QUILVAR_FAULT() ::quilvar::platform::faults::Injected()
#define QUILVAR_COUNT_FILE(delta) ::quilvar::platform::faults::CountFile(delta)
#define QUILVAR_PAUSE(milliseconds) ::quilvar::platform::faults::Pause(milliseconds)
#define QUILVAR_TURN_WAIT(milliseconds) ::quilvar::platform::faults::TurnWait(milliseconds)
#define QUILVAR_UNNAMED_REFUSED() ::quilvar::platform::faults::UnnamedRefused()
#define QUILVAR_LOCKS_REFUSED() ::quilvar::platform::faults::LocksRefused()
#else
#define QUILVAR_FAULT() false
#define QUILVAR_COUNT_FILE(delta) ((void)0)
#define QUILVAR_PAUSE(milliseconds) (milliseconds)
#define QUILVAR_TURN_WAIT(milliseconds) (milliseconds)
#define QUILVAR_UNNAMED_REFUSED() false
#define QUILVAR_LOCKS_REFUSED() false
#endif
