// pack and unpack: standard input to standard output through the memory packing functions.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// Buffers standard input whole, hands it to the library in one call and writes the result. Pack
// and Unpack share ReadAll and WriteAll and check their arguments before reading, so a usage error
// consumes no input. Lengths go to the library as 32-bit numbers, hence the limits on the input
// and on --size.
bool ReadAll(std::vector<unsigned char> &data) {
    unsigned char buffer[65536];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        data.insert(data.end(), buffer, buffer + count);
        // Checked per block, so an endless input stops soon after the limit: 4294967295 bytes
        // pass, one more fails.
        if (data.size() > std::numeric_limits<uint32_t>::max()) return false;
    }
    // fread returns 0 at the end of input and on an error alike.
    return std::ferror(stdin) == 0;
}

int WriteAll(const std::vector<unsigned char> &data, uint32_t length) {
    if (std::fwrite(data.data(), 1, length, stdout) != length || std::fflush(stdout) != 0)
        return Fail("cannot write to standard output");
    return kSuccess;
}

}  // namespace

int Pack(const Arguments &arguments) {
    if (!arguments.operands.empty()) {
        std::fprintf(stderr, "usage: quilvar pack < INPUT > OUTPUT\n");
        return kUsage;
    }
    std::vector<unsigned char> input;
    if (!ReadAll(input)) return Fail("cannot read standard input (or it is 4 GiB or more)");
    const uint64_t n = input.size();
    // Data that does not compress can grow, so the buffer exceeds the input: n = 1000000 gives
    // 1000000 + 244 + 61 + 11 = 1000316 bytes, n = 0 gives 11.
    std::vector<unsigned char> output(n + n / 4096 + n / 16384 + 11);
    uint32_t length = static_cast<uint32_t>(output.size());
    const int32_t result = QuilvarDLL_PackMemory(input.data(), static_cast<uint32_t>(n), output.data(), &length);
    if (result != 0) return Fail("packing failed (zlib error " + std::to_string(result) + ")");
    return WriteAll(output, length);
}

int Unpack(const Arguments &arguments) {
    char *end = nullptr;
    const unsigned long long size = std::strtoull(arguments.size.c_str(), &end, 10);
    // An empty text also leaves *end at '\0', so it needs its own test. "12k" stops at the k, and
    // a number too big for strtoull comes back as its maximum and fails the limit.
    if (!arguments.operands.empty() || arguments.size.empty() || *end != '\0' ||
        size > std::numeric_limits<uint32_t>::max()) {
        std::fprintf(stderr, "usage: quilvar unpack --size N < INPUT > OUTPUT\n");
        return kUsage;
    }
    std::vector<unsigned char> input;
    if (!ReadAll(input)) return Fail("cannot read standard input (or it is 4 GiB or more)");
    // The spare byte gives --size 0 a real buffer; length leaves it out.
    std::vector<unsigned char> output(size + 1);
    uint32_t length = static_cast<uint32_t>(size);
    const int32_t result = QuilvarDLL_UnpackMemory(input.data(), static_cast<uint32_t>(input.size()), output.data(),
                                                   &length);
    if (result == -5) return Fail("the unpacked data is larger than --size " + arguments.size);
    if (result == -3) return Fail("the input is not a complete zlib stream");
    if (result != 0) return Fail("unpacking failed (zlib error " + std::to_string(result) + ")");
    return WriteAll(output, length);
}

}  // namespace quilvar::tool
