// Entry content for the tests: bytes that deflate cannot shrink and text that it can.
#pragma once

#include <cstddef>
#include <string>

namespace quilvar::test {

// Bytes deflate cannot shrink (so that blocks stay blocks), the same for the same seed.
std::string Noise(size_t size, unsigned seed = 1);
// Lines of text deflate shrinks well, so that damage lands inside Huffman-coded data.
std::string Text(size_t size);

}  // namespace quilvar::test
