// Packing and unpacking raw memory blocks as zlib streams: QuilvarDLL_PackMemory and
// QuilvarDLL_UnpackMemory (declared in quilvar.h). They use none of the library's state.

#include "quilvar.h"

#include <zlib.h>

#include "boundary.h"

// Each export is one call of zlib's one-shot function with the arguments put in zlib's
// order. zlib's length type is wider than 32 bits on some systems, so the caller's length
// goes through a local in both directions; on failure the caller gets whatever zlib left
// there, as with a direct call.
//
// Null pointers, which zlib would follow: no length variable means no room to write to
// (Z_BUF_ERROR); a null destination counts as a block of 0 bytes; a null source counts as
// 0 bytes when its length is 0, and otherwise there is nothing to read (unpacking: no
// stream, Z_DATA_ERROR; packing: zlib's Z_STREAM_ERROR for arguments it cannot take).

namespace quilvar {
namespace {

// zlib's code says why: no memory, or a stream that is damaged; a block too small and
// arguments zlib cannot take are the result's alone.
int32_t NotedZlibResult(int32_t result) {
    if (result != Z_OK)
        NoteFailure(result == Z_MEM_ERROR ? Cause::OutOfMemory : result == Z_DATA_ERROR ? Cause::Damaged : Cause::None);
    return result;
}

bool IsZlibFailure(int32_t result) { return result != Z_OK; }

int32_t PackMemory(const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen) {
    if (dstLen == nullptr) return Z_BUF_ERROR;
    if (src == nullptr && srcLen != 0) return Z_STREAM_ERROR;
    // Every zlib stream takes some bytes: a block of none is too small.
    if (dst == nullptr) return Z_BUF_ERROR;
    static const Bytef kNothing = 0;
    uLongf length = *dstLen;
    const int result = compress(static_cast<Bytef *>(dst), &length,
                                src != nullptr ? static_cast<const Bytef *>(src) : &kNothing, srcLen);
    *dstLen = static_cast<uint32_t>(length);
    return result;
}

int32_t UnpackMemory(const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen) {
    if (dstLen == nullptr) return Z_BUF_ERROR;
    if (src == nullptr) return Z_DATA_ERROR;  // no stream, not even an empty one
    if (dst == nullptr) {
        // A block of 0 bytes: only a stream of nothing fits. One byte of scratch tells.
        Bytef scratch = 0;
        uLongf length = 1;
        const int result = uncompress(&scratch, &length, static_cast<const Bytef *>(src), srcLen);
        if (result == Z_OK && length == 0) *dstLen = 0;
        if (result == Z_OK && length != 0) return Z_BUF_ERROR;
        return result;
    }
    uLongf length = *dstLen;
    const int result = uncompress(static_cast<Bytef *>(dst), &length, static_cast<const Bytef *>(src), srcLen);
    *dstLen = static_cast<uint32_t>(length);
    return result;
}

}  // namespace
}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_PackMemory(const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen) {
    return quilvar::Reported<int32_t>(Z_MEM_ERROR, quilvar::IsZlibFailure, [&] {
        return quilvar::NotedZlibResult(quilvar::PackMemory(src, srcLen, dst, dstLen));
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_UnpackMemory(const void *src, uint32_t srcLen, void *dst,
                                                         uint32_t *dstLen) {
    return quilvar::Reported<int32_t>(Z_MEM_ERROR, quilvar::IsZlibFailure, [&] {
        return quilvar::NotedZlibResult(quilvar::UnpackMemory(src, srcLen, dst, dstLen));
    });
}

}  // extern "C"
