// The fault seam's counters (fault_seam.h), in the tests' static library only.

#include "fault_seam.h"

#include <atomic>

#if defined(QUILVAR_FAULT_INJECTION)
namespace quilvar::platform::faults {

namespace {
std::atomic<long> failAt{0};
std::atomic<long> seen{0};
std::atomic<long> openFiles{0};
std::atomic<long> filesOpened{0};
std::atomic<long> pauseCap{-1};
std::atomic<long> pausesAsked{0};
std::atomic<long> turnWaitCap{-1};
std::atomic<bool> unnamedRefused{false};
std::atomic<bool> locksRefused{false};
}  // namespace

// Numbering restarts here: after FailOperation(3) the third Injected call returns true. 0 matches
// nothing, since the count is already at least 1 when compared.
void FailOperation(long n) {
    failAt = n;
    seen = 0;
}

long OperationsSeen() { return seen; }

long OpenFiles() { return openFiles; }

long FilesOpened() { return filesOpened; }

void CapPauses(long milliseconds) { pauseCap = milliseconds; }

// The atomic increment gives concurrent callers different numbers, so one of them at most meets
// failAt.
bool Injected() { return ++seen == failAt.load(); }

long PausedMilliseconds() { return pausesAsked; }

// The full request is tallied before the cap applies: with a cap of 5, asking for 200 adds 200 and
// returns 5.
uint32_t Pause(uint32_t milliseconds) {
    pausesAsked += static_cast<long>(milliseconds);
    const long cap = pauseCap;
    return cap >= 0 && milliseconds > static_cast<unsigned long>(cap) ? static_cast<uint32_t>(cap) : milliseconds;
}

// A close lowers openFiles alone; filesOpened never falls.
void CountFile(long delta) {
    openFiles += delta;
    if (delta > 0) ++filesOpened;
}

void CapTurnWaits(long milliseconds) { turnWaitCap = milliseconds; }

uint32_t TurnWait(uint32_t milliseconds) {
    // Read once, so that the comparison and the result use the same cap even if CapTurnWaits runs
    // meanwhile.
    const long cap = turnWaitCap;
    return cap >= 0 && milliseconds > static_cast<unsigned long>(cap) ? static_cast<uint32_t>(cap) : milliseconds;
}

void RefuseUnnamedFiles(bool refuse) { unnamedRefused = refuse; }

bool UnnamedRefused() { return unnamedRefused; }

void RefuseLocks(bool refuse) { locksRefused = refuse; }

bool LocksRefused() { return locksRefused; }

}  // namespace quilvar::platform::faults
#endif
