/*
 * Three callbacks append to one list shared by the whole process; they differ in the kind they
 * store and the answer they return.
 */
#include "callback_recorder.h"

namespace quilvar::test {

std::ostream &operator<<(std::ostream &out, const Call &call) {
    return out << call.kind << "(\"" << call.name << "\", " << call.percent << ", " << call.user << ")";
}

// The list is made at the first call and lives until the process ends.
std::vector<Call> &Calls() {
    static std::vector<Call> calls;
    return calls;
}

int32_t QUILVAR_CALL RecordCompression(const char *name, float percent, intptr_t user) {
    Calls().push_back({'C', name, percent, user});
    return 0;
}

int32_t QUILVAR_CALL AskToStop(const char *name, float percent, intptr_t user) {
    Calls().push_back({'C', name, percent, user});
    return 1;
}

int32_t QUILVAR_CALL RecordProgression(const char *name, float percent, intptr_t user) {
    Calls().push_back({'P', name, percent, user});
    return 1;
}

}  // namespace quilvar::test
