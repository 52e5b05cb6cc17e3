/* The calls whose system calls the syscall tests count, made as a client makes them, through
   the shared library. getppid() marks where each call starts and ends in the trace. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quilvar.h"

int main(int argc, char **argv) {
    if (argc >= 4 && strcmp(argv[1], "warm") == 0) {
        /* warm ARCHIVE CALLS: the index is built and used a few times, then each call alone. */
        const char *archive = argv[2];
        const int calls = atoi(argv[3]);
        const int32_t count = QuilvarDLL_GetFileCount(archive);
        if (count <= 0) return 1;
        FileInfo info;
        memset(&info, 0, sizeof info);
        for (int i = 0; i < 3; ++i)
            if (QuilvarDLL_GetFileInfo(archive, i % count, &info) != 1) return 1;
        getppid();
        for (int i = 0; i < calls; ++i) {
            if (QuilvarDLL_GetFileInfo(archive, i % count, &info) != 1) return 1;
            getppid();
        }
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "extract") == 0) {
        /* extract ARCHIVE INDEX DESTINATION: one cold ExtractFile. */
        getppid();
        const int32_t done = QuilvarDLL_ExtractFile(argv[2], atoi(argv[3]), argv[4], 0, 0);
        getppid();
        return done == 1 ? 0 : 1;
    }
    if (argc >= 4 && strcmp(argv[1], "addfiles") == 0) {
        /* addfiles ARCHIVE DIR\*.*: one AddFiles of a tree, paths below DIR, without the pause. */
        if (QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 0) != 0) return 1;
        getppid();
        const int32_t added = QuilvarDLL_AddFiles(argv[2], argv[3], 2, 1, 0);
        getppid();
        printf("%d\n", added);
        return 0;
    }
    fprintf(stderr, "usage: syscall_probe warm ARCHIVE CALLS | extract ARCHIVE INDEX DESTINATION | "
                    "addfiles ARCHIVE DIR\\*.*\n");
    return 2;
}
