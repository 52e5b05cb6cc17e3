// Lists an archive through the one-shot interface as its clients do: QuilvarDLL_GetFileCount,
// then QuilvarDLL_GetFileInfo of each index, one line per entry as `unzip -l` prints them.
#include <cstdio>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lib_list ARCHIVE\n");
        return 2;
    }
    const int32_t count = QuilvarDLL_GetFileCount(argv[1]);
    if (count < 0) return 1;
    FileInfo info{};
    unsigned long long total = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (QuilvarDLL_GetFileInfo(argv[1], i, &info) != 1) return 1;
        std::printf("%9u  %04u-%02u-%02u %02u:%02u   %s\n", info.uncompressed_size, info.tm_year, info.tm_mon + 1,
                    info.tm_mday, info.tm_hour, info.tm_min, info.filename);
        total += info.uncompressed_size;
    }
    std::printf("%9llu                     %d files\n", total, count);
    return 0;
}
