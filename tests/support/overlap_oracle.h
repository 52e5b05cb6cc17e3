// The overlap check as it was before the bounded one: every entry opened raw, its extent
// from where minizip says its data starts. Kept as the answer the bounded check must give.
#pragma once

#include <cstdint>
#include <vector>

#include "unzip.h"

namespace quilvar::test {

// For each entry of archive in central-directory order, 1 when its extent (local header,
// name, extra field, data and data descriptor) intersects another entry's and a lower index
// of its group of intersecting entries is the one that extracts. Moves the current entry.
std::vector<uint8_t> OracleOverlappingEntries(unzFile archive);

}  // namespace quilvar::test
