/* A program built against the installed library, by the CMake package and by pkg-config. */
#include <stdio.h>
#include <string.h>

#include <quilvar.h>

int main(void) {
    const char *version = QuilvarDLL_GetVersion();
    printf("installed Quilvar %s\n", version);
    return strcmp(version, "2.00") == 0 ? 0 : 1;
}
