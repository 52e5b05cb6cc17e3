// Extracts one entry by its whole name to standard output as a client of the one-shot
// interface does: QuilvarDLL_FindFile2 (mode 1), then QuilvarDLL_GetFileInfo for its size
// and QuilvarDLL_ExtractMemory. Run once per process, it is the cold extract-one.
#include <cstdio>
#include <vector>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lib_cat ARCHIVE NAME (the name with the caller's separator, \\)\n");
        return 2;
    }
    const int32_t index = QuilvarDLL_FindFile2(argv[1], argv[2], 1);
    if (index < 0) return 1;
    FileInfo info{};
    if (QuilvarDLL_GetFileInfo(argv[1], index, &info) != 1) return 1;
    std::vector<char> buffer(info.uncompressed_size + 1);
    const int32_t got = QuilvarDLL_ExtractMemory(argv[1], index, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (got < 0 || static_cast<uint32_t>(got) != info.uncompressed_size) return 1;
    return std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout) == static_cast<size_t>(got) ? 0 : 1;
}
