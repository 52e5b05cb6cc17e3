// Callbacks that record every call, so that tests compare whole sequences of calls.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quilvar.h"

namespace quilvar::test {

// One callback call: 'C' compression, 'P' progression.
struct Call {
    char kind = 'C';
    std::string name;
    float percent = 0;
    intptr_t user = 0;
    bool operator==(const Call &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Call &call);

// The calls recorded by the callbacks below, in order; the tests clear it.
std::vector<Call> &Calls();
// Records a 'C' call and answers 0: go on.
int32_t QUILVAR_CALL RecordCompression(const char *name, float percent, intptr_t user);
// Records a 'C' call and answers 1: stop, where the library listens.
int32_t QUILVAR_CALL AskToStop(const char *name, float percent, intptr_t user);
// Records a 'P' call and answers 1, which the library ignores.
int32_t QUILVAR_CALL RecordProgression(const char *name, float percent, intptr_t user);

}  // namespace quilvar::test
