/*
 * Builds repeatable content of an exact size, from a seeded number generator or from numbered
 * lines.
 */
#include "content.h"

namespace quilvar::test {

std::string Noise(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles.
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

std::string Text(size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; ++line)
        out += "line " + std::to_string(line * 7919 % 10007) + " of the text\n";
    out.resize(size);
    return out;
}

}  // namespace quilvar::test
