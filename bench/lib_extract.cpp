// Extracts every entry of an archive through the library's one-shot pattern extraction
// (QuilvarDLL_ExtractFiles, "*.*", with paths): the other way a client unpacks a whole
// archive, beside the tool's walk of the read archive.
#include <cstdio>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lib_extract ARCHIVE DEST EXPECTED_COUNT\n");
        return 2;
    }
    const int32_t written = QuilvarDLL_ExtractFiles(argv[1], "*.*", argv[2], 1, 0);
    int expected = 0;
    std::sscanf(argv[3], "%d", &expected);
    return written == expected ? 0 : 1;
}
