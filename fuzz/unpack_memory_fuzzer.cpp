// Memory unpacking of any bytes into blocks of several sizes, and packing them back: what
// PackMemory writes must fit the size its comment promises and unpack to the same bytes.
#include <cstring>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto length = static_cast<uint32_t>(size);
    // Exactly sized blocks, so that a write past their end is caught; made once, as
    // clearing a large one for every input would cost more than the unpacking.
    static std::vector<std::vector<uint8_t>> blocks = {std::vector<uint8_t>(0), std::vector<uint8_t>(1),
                                                       std::vector<uint8_t>(100), std::vector<uint8_t>(4096),
                                                       std::vector<uint8_t>(1u << 20)};
    for (std::vector<uint8_t> &out : blocks) {
        const auto capacity = static_cast<uint32_t>(out.size());
        uint32_t outLength = capacity;
        const int32_t result = QuilvarDLL_UnpackMemory(data, length, out.data(), &outLength);
        QUILVAR_FUZZ_CHECK(result == 0 || result == -3 || result == -4 || result == -5);
        if (result == 0) QUILVAR_FUZZ_CHECK(outLength <= capacity);
    }

    const uint32_t bound = length + length / 4096 + length / 16384 + 11;
    std::vector<uint8_t> packed(bound);
    uint32_t packedLength = bound;
    QUILVAR_FUZZ_CHECK(QuilvarDLL_PackMemory(data, length, packed.data(), &packedLength) == 0);
    QUILVAR_FUZZ_CHECK(packedLength <= bound);
    std::vector<uint8_t> back(length + 1);
    uint32_t backLength = length + 1;
    QUILVAR_FUZZ_CHECK(QuilvarDLL_UnpackMemory(packed.data(), packedLength, back.data(), &backLength) == 0);
    QUILVAR_FUZZ_CHECK(backLength == length && (length == 0 || std::memcmp(back.data(), data, length) == 0));
    return 0;
}
