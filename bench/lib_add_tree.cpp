// Adds a tree to a new archive through the library: QuilvarDLL_AddFiles, every folder, paths
// below the folder walked; the pause after each block as given (SetOption 1; 10 ms, the
// library's default, when not given).
#include <cstdio>
#include <cstdlib>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: lib_add_tree ARCHIVE DIR\\*.* [PAUSE_MS]\n");
        return 2;
    }
    if (argc == 4 && QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, std::atoi(argv[3])) != 0) return 2;
    const int32_t added = QuilvarDLL_AddFiles(argv[1], argv[2], 2, 1, 0);
    std::printf("%d files added\n", added);
    return added > 0 && QuilvarDLL_GetLastFailure() == QUILVAR_CAUSE_NONE ? 0 : 1;
}
