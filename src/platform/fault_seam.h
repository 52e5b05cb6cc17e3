// The test-only fault seam of the platform files: it counts the operations and makes the
// n-th fail, and it can shorten the pauses. Only the static library the tests link is built
// with QUILVAR_FAULT_INJECTION; in the shipped libraries QUILVAR_FAULT() is false, pauses
// are as asked, and it costs nothing. Included by the
// platform file of the build alone, so its definitions live here.
#pragma once

#include "platform.h"

#if defined(QUILVAR_FAULT_INJECTION)
#include <atomic>

namespace quilvar::platform::faults {
namespace {
std::atomic<long> failAt{0};
std::atomic<long> seen{0};
std::atomic<long> openFiles{0};
std::atomic<long> pauseCap{-1};
}  // namespace

void FailOperation(long n) {
    failAt = n;
    seen = 0;
}
long OperationsSeen() { return seen; }
long OpenFiles() { return openFiles; }
void CapPauses(long milliseconds) { pauseCap = milliseconds; }

inline uint32_t Pause(uint32_t milliseconds) {
    const long cap = pauseCap;
    return cap >= 0 && milliseconds > static_cast<unsigned long>(cap) ? static_cast<uint32_t>(cap) : milliseconds;
}

// Counts one operation; true when it is the one to fail.
inline bool Injected() { return ++seen == failAt.load(); }
}  // namespace quilvar::platform::faults

#define QUILVAR_FAULT() ::quilvar::platform::faults::Injected()
#define QUILVAR_COUNT_FILE(delta) (::quilvar::platform::faults::openFiles += (delta))
#define QUILVAR_PAUSE(milliseconds) ::quilvar::platform::faults::Pause(milliseconds)
#else
#define QUILVAR_FAULT() false
#define QUILVAR_COUNT_FILE(delta) ((void)0)
#define QUILVAR_PAUSE(milliseconds) (milliseconds)
#endif
