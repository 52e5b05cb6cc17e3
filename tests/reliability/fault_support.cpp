#include "fault_support.h"

#include <gtest/gtest.h>

#include <new>

#include "allocation_faults.h"
#include "failure.h"
#include "platform.h"
#include "test_platform.h"

namespace quilvar::test::faults {

const char *KindName(Kind kind) { return kind == Kind::Platform ? "platform operation" : "allocation"; }

namespace {

void Arm(Kind kind, long n) {
    if (kind == Kind::Platform)
        platform::faults::FailOperation(n);
    else
        allocation::Fail(n);
}

long Disarm(Kind kind) {
    if (kind == Kind::Platform) {
        const long seen = platform::faults::OperationsSeen();
        platform::faults::FailOperation(0);
        return seen;
    }
    return allocation::Stop();
}

}  // namespace

long Sweep(Kind kind, const Procedure &procedure) {
    // A clean run first: lazily made state (result areas, list capacity) is then in place
    // and not taken for a leak.
    procedure.prepare();
    procedure.run();
    procedure.check(false);
    // So is the runtime's state for exceptions, which the first one a thread throws makes
    // (on mingw as emulated thread-local blocks): a failed allocation throws.
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc &) {}
    // And the thread's failure cause, an emulated thread-local block on mingw too.
    (void)LastFailure();
    // Far more than any procedure here counts: a sweep that never runs clean stops.
    constexpr long kLimit = 20000;
    for (long n = 1; n <= kLimit; ++n) {
        SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(n) + " fails");
        procedure.prepare();
        const long descriptors = OpenDescriptors();
        const long files = platform::faults::OpenFiles();
        const long live = allocation::Live();
        Arm(kind, n);
        procedure.run();
        const long seen = Disarm(kind);
        EXPECT_EQ(allocation::Live(), live) << "blocks leaked";
        EXPECT_EQ(platform::faults::OpenFiles(), files) << "platform files left open";
        EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
        procedure.check(n <= seen);
        if (::testing::Test::HasFailure()) return n;  // one failing point says enough
        if (n > seen) return seen;
    }
    ADD_FAILURE() << "no clean run after " << kLimit << " failures";
    return kLimit;
}

}  // namespace quilvar::test::faults
