#include "memory_packing.h"

#include <zlib.h>

// Each export is one call of zlib's one-shot function with the arguments put in zlib's
// order. zlib's length type is wider than 32 bits on some systems, so the caller's length
// goes through a local in both directions; on failure the caller gets whatever zlib left
// there, as with a direct call.

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_PackMemory(const void *src, uint32_t srcLen, void *dst,
                                                       uint32_t *dstLen) {
    uLongf length = *dstLen;
    const int result = compress(static_cast<Bytef *>(dst), &length, static_cast<const Bytef *>(src), srcLen);
    *dstLen = static_cast<uint32_t>(length);
    return result;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_UnpackMemory(const void *src, uint32_t srcLen, void *dst,
                                                         uint32_t *dstLen) {
    uLongf length = *dstLen;
    const int result = uncompress(static_cast<Bytef *>(dst), &length, static_cast<const Bytef *>(src), srcLen);
    *dstLen = static_cast<uint32_t>(length);
    return result;
}

}  // extern "C"
