// What the fault sweeps share: reading an archive back with minizip, and the sweep itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quilvar::test::faults {

// Every entry of the archive, name (as stored) to content, read with minizip: each entry
// read to its end and its CRC-32 checked. Nothing when the archive cannot be opened or an
// entry does not read back whole.
std::optional<std::map<std::string, std::string>> ReadBack(const std::string &archive,
                                                          const std::string &password = "");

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
