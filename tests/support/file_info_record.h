// A FileInfo as a caller keeps it: filename starts null and belongs to the library.
#pragma once

#include <string>

#include "quilvar.h"

namespace quilvar::test {

struct Record : FileInfo {
    Record() : FileInfo{} {}
    std::string Name() const { return filename != nullptr ? filename : "(null)"; }
};

}  // namespace quilvar::test
