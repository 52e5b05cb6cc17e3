// Steps on the library's internal operations that only the tests take: the library itself
// never needs them. Header only: it reaches the internal operations, which only the programs
// over the static library link.
#pragma once

#include <cstdint>
#include <string_view>

#include "dates.h"
#include "platform.h"
#include "unzip.h"

namespace quilvar::test {

// Makes the entry at index current: the first entry, then one step for each index up to
// it. UNZ_OK, or the first code that is not (UNZ_END_OF_LIST_OF_FILE past the last entry).
inline int WalkToEntry(unzFile archive, int32_t index) {
    int result = unzGoToFirstFile(archive);
    for (int32_t step = 1; step <= index && result == UNZ_OK; ++step) result = unzGoToNextFile(archive);
    return result;
}

// Sets a file's last-write time (only that). Nothing happens when the file cannot be
// opened or the value is negative (kNoDate among them) or past what the system holds: the
// file keeps its time.
inline void SetFileDate(std::string_view path, DateValue date) {
    if (date < 0) return;
    const DateFields split = SplitDate(date);
    platform::WriteLastWriteTime(path, {split.year, split.month, split.day, split.hour, split.minute, split.second});
}

}  // namespace quilvar::test
