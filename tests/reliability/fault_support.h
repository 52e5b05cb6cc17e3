// What the fault sweeps share: the sweep itself.
#pragma once

#include <functional>
#include <string>

namespace quilvar::test::faults {

enum class Kind { Platform, Allocation };
const char *KindName(Kind kind);

// One run of a procedure under a fault: prepare makes its inputs (nothing counted), run
// calls the library (the n-th operation of the kind fails) and check judges what it left,
// told whether the fault was reached. Returns the number of operations the clean run
// counted: the failure points.
struct Procedure {
    std::function<void()> prepare;
    std::function<void()> run;
    std::function<void(bool injected)> check;
};
long Sweep(Kind kind, const Procedure &procedure);

}  // namespace quilvar::test::faults
