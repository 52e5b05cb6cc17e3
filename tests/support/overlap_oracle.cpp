#include "overlap_oracle.h"

#include <algorithm>
#include <limits>

namespace quilvar::test {
namespace {

constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kSmallestDescriptor = 12;
constexpr uint32_t kDescriptorFlag = 8;

}  // namespace

std::vector<uint8_t> OracleOverlappingEntries(unzFile archive) {
    struct Extent {
        uint64_t start;
        uint64_t end;
        int32_t index;
    };
    std::vector<Extent> extents;
    int32_t index = 0;
    for (int step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive), ++index) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
        // Opened raw, without a password: minizip checks the local header against the
        // central one and tells where the data starts; nothing is decompressed.
        int method = 0, level = 0;
        if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) continue;  // it cannot extract anyway
        const uint64_t data = unzGetCurrentFileZStreamPos64(archive);
        const int extra = unzGetLocalExtrafield(archive, nullptr, 0);
        unzCloseCurrentFile(archive);
        const uint64_t header = kLocalHeaderSize + info.size_filename + static_cast<uint64_t>(std::max(extra, 0));
        if (data < header) continue;
        const uint64_t length = info.compressed_size + ((info.flag & kDescriptorFlag) != 0 ? kSmallestDescriptor : 0);
        const uint64_t end = length > std::numeric_limits<uint64_t>::max() - data ? std::numeric_limits<uint64_t>::max()
                                                                                  : data + length;
        extents.push_back({data - header, end, index});
    }
    std::vector<uint8_t> refused(static_cast<size_t>(index), 0);
    std::sort(extents.begin(), extents.end(), [](const Extent &a, const Extent &b) { return a.start < b.start; });
    // Sorted by start, a group of intersecting extents is a run whose every start lies
    // before the furthest end of the run so far.
    for (size_t first = 0; first < extents.size();) {
        size_t last = first + 1;
        uint64_t end = extents[first].end;
        int32_t lowest = extents[first].index;
        while (last < extents.size() && extents[last].start < end) {
            end = std::max(end, extents[last].end);
            lowest = std::min(lowest, extents[last].index);
            ++last;
        }
        for (size_t i = first; i < last; ++i)
            if (extents[i].index != lowest) refused[static_cast<size_t>(extents[i].index)] = 1;
        first = last;
    }
    return refused;
}

}  // namespace quilvar::test
