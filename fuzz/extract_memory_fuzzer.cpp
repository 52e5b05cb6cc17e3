// Extraction into memory, one-shot by index and from the read archive's current entry,
// first without and then with a password set.
#include <memory>
#include <vector>

#include "fuzz_support.h"

using namespace quilvar::fuzz;

namespace {

// Larger than any seed's entry; a larger one only makes inflated bombs cost more.
constexpr int32_t kBlockSize = 1 << 16;

// Exactly sized blocks, so that a write past their end is caught.
void ExtractAll(const char *path) {
    static std::vector<uint8_t> large(kBlockSize);
    static std::vector<uint8_t> small(7);

    const int32_t count = QuilvarDLL_GetFileCount(path);
    const int32_t last = count < 8 ? count : 8;
    for (int32_t index = -1; index <= last; ++index) {
        const int32_t written = QuilvarDLL_ExtractMemory(path, index, large.data(), kBlockSize);
        QUILVAR_FUZZ_CHECK(written <= kBlockSize);
        const int32_t cut = QuilvarDLL_ExtractMemory(path, index, small.data(), static_cast<int32_t>(small.size()));
        QUILVAR_FUZZ_CHECK(cut <= static_cast<int32_t>(small.size()));
    }
    QuilvarDLL_ExtractMemory(path, 0, nullptr, kBlockSize);
    QuilvarDLL_ExtractMemory(path, 0, large.data(), -1);

    if (QuilvarDLL_Archive_Read(path) != 0) {
        int32_t step = 0;  // a fresh read archive's first entry is current
        for (int visited = 0; step == 0 && visited < 8; ++visited) {
            const int32_t whole = QuilvarDLL_Archive_ExtractMem(large.data(), kBlockSize);
            QUILVAR_FUZZ_CHECK(whole <= kBlockSize);
            const int32_t part = QuilvarDLL_Archive_ExtractMem(small.data(), static_cast<int32_t>(small.size()));
            QUILVAR_FUZZ_CHECK(part <= static_cast<int32_t>(small.size()));
            QuilvarDLL_Archive_ExtractMem(nullptr, 0);
            step = QuilvarDLL_Archive_FindNext();
        }
        QuilvarDLL_Archive_ExtractMem(large.data(), kBlockSize);
    }
    QUILVAR_FUZZ_CHECK(QuilvarDLL_Archive_Close(nullptr) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input input(data, size);
    const std::string &archive = input.Path();
    QuilvarDLL_SetArchivePassword(nullptr);
    ExtractAll(archive.c_str());
    QuilvarDLL_SetArchivePassword(kPassword);
    ExtractAll(archive.c_str());
    QuilvarDLL_SetArchivePassword(nullptr);
    return 0;
}
