/*
 * pack_demo: a small client of the library, in plain C. It prints the library's version,
 * makes the settings calls, and packs and unpacks a text (its arguments, or a sample) as
 * a zlib stream.
 *
 *   pack_demo [TEXT...]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quilvar.h"

static int32_t QUILVAR_CALL report(const char *name, float percent, intptr_t user) {
    (void)name, (void)percent, (void)user;
    return 0;
}

int main(int argc, char **argv) {
    char sample[4096] = "";
    for (int i = 1; i < argc; ++i) {
        strncat(sample, argv[i], sizeof sample - strlen(sample) - 2);
        if (i + 1 < argc) strcat(sample, " ");
    }
    if (argc < 2) {
        const char *line = "Quilvar packs memory blocks as zlib streams. ";
        while (strlen(sample) + strlen(line) < 1000) strcat(sample, line);
    }

    printf("Quilvar %s\n", QuilvarDLL_GetVersion());
    QuilvarDLL_SetCompressionAlgorithm(QUILVAR_METHOD_DEFLATED);
    QuilvarDLL_SetCompressionCallback(report);
    QuilvarDLL_SetArchivePassword("");

    const uint32_t length = (uint32_t)strlen(sample);
    uint32_t packedLength = length + length / 4096 + length / 16384 + 11;
    unsigned char *packed = malloc(packedLength);
    char *unpacked = malloc(length + 1);
    if (packed == NULL || unpacked == NULL) return 1;

    int32_t result = QuilvarDLL_PackMemory(sample, length, packed, &packedLength);
    if (result != 0) {
        fprintf(stderr, "packing failed: %d\n", (int)result);
        return 1;
    }
    uint32_t unpackedLength = length;
    result = QuilvarDLL_UnpackMemory(packed, packedLength, unpacked, &unpackedLength);
    if (result != 0 || unpackedLength != length || memcmp(unpacked, sample, length) != 0) {
        fprintf(stderr, "unpacking failed: %d\n", (int)result);
        return 1;
    }
    printf("packed %u bytes into %u (%.1f%%) and back\n", (unsigned)length, (unsigned)packedLength,
           length ? 100.0 * packedLength / length : 0.0);

    /* A damaged stream is told apart. */
    packed[packedLength / 2] ^= 0xFF;
    unpackedLength = length;
    result = QuilvarDLL_UnpackMemory(packed, packedLength, unpacked, &unpackedLength);
    printf("a damaged copy unpacks with result %d\n", (int)result);

    free(packed);
    free(unpacked);
    return 0;
}
