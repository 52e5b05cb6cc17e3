// Adds one file to an archive through the library: QuilvarDLL_AddFile, file part only.
#include <cstdio>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lib_add ARCHIVE FILE\n");
        return 2;
    }
    return QuilvarDLL_AddFile(argv[1], argv[2], 0, 0) == 1 ? 0 : 1;
}
