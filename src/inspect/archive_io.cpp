#include "archive_io.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace quilvar::archive_io {
namespace {

// Central-directory records are some 50 to 100 bytes: one window holds hundreds of them.
constexpr size_t kWindowSize = 64 * 1024;
// Reads at least this big (entry data, a whole central directory) bypass the window:
// copying them through it would only add a copy.
constexpr uLong kDirectReadSize = 8 * 1024;

struct Stream {
    zlib_filefunc64_def base{};
    voidpf file = nullptr;
    std::unique_ptr<unsigned char[]> window;
    ZPOS64_T windowStart = 0;
    size_t windowLength = 0;
    ZPOS64_T position = 0;      // where minizip reads or writes next
    ZPOS64_T filePosition = 0;  // where the underlying file stands
    bool fileSeekNeeded = false;
    // Archives opened for writing go straight to the file: where a write error surfaces
    // (at a seek, which flushes, or at a write) stays as minizip's own functions have it.
    bool direct = false;
};

// The stream opened last on this thread, until it is closed.
thread_local Stream *unclosed = nullptr;

Stream *AsStream(voidpf stream) { return static_cast<Stream *>(stream); }

// Brings the underlying file to the stream's position.
bool SyncFile(Stream &s) {
    if (!s.fileSeekNeeded && s.filePosition == s.position) return true;
    if (s.base.zseek64_file(s.base.opaque, s.file, s.position, ZLIB_FILEFUNC_SEEK_SET) != 0) return false;
    s.filePosition = s.position;
    s.fileSeekNeeded = false;
    return true;
}

uLong ReadFile(Stream &s, void *buffer, uLong size) {
    if (!SyncFile(s)) return 0;
    const uLong got = s.base.zread_file(s.base.opaque, s.file, buffer, size);
    s.filePosition += got;
    return got;
}

voidpf ZCALLBACK Open(voidpf opaque, const void *name, int mode) {
    const auto &base = *static_cast<const zlib_filefunc64_def *>(opaque);
    std::unique_ptr<Stream> s(new (std::nothrow) Stream);
    if (s == nullptr) return nullptr;
    s->window.reset(new (std::nothrow) unsigned char[kWindowSize]);
    if (s->window == nullptr) return nullptr;
    s->base = base;
    s->direct = (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ;
    s->file = base.zopen64_file(base.opaque, name, mode);
    if (s->file == nullptr) return nullptr;
    unclosed = s.get();
    return s.release();
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void *buffer, uLong size) {
    Stream &s = *AsStream(stream);
    if (s.direct) return s.base.zread_file(s.base.opaque, s.file, buffer, size);
    auto *out = static_cast<unsigned char *>(buffer);
    uLong done = 0;
    while (done < size) {
        if (s.position >= s.windowStart && s.position < s.windowStart + s.windowLength) {
            const auto offset = static_cast<size_t>(s.position - s.windowStart);
            const uLong part = static_cast<uLong>(std::min<size_t>(s.windowLength - offset, size - done));
            std::memcpy(out + done, s.window.get() + offset, part);
            done += part;
            s.position += part;
            continue;
        }
        if (size - done >= kDirectReadSize) {
            const uLong got = ReadFile(s, out + done, size - done);
            s.position += got;
            return done + got;
        }
        s.windowLength = 0;
        s.windowStart = s.position;
        const uLong got = ReadFile(s, s.window.get(), kWindowSize);
        s.windowLength = got;
        if (got == 0) break;
    }
    return done;
}

uLong ZCALLBACK Write(voidpf, voidpf stream, const void *buffer, uLong size) {
    Stream &s = *AsStream(stream);
    if (s.direct) return s.base.zwrite_file(s.base.opaque, s.file, buffer, size);
    return 0;  // opened for reading only
}

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) {
    Stream &s = *AsStream(stream);
    return s.direct ? s.base.ztell64_file(s.base.opaque, s.file) : s.position;
}

// As C stdio's fseeko: the offset counts as signed, and no position before the start.
long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream &s = *AsStream(stream);
    if (s.direct) return s.base.zseek64_file(s.base.opaque, s.file, offset, origin);
    constexpr auto kLargest = static_cast<ZPOS64_T>(std::numeric_limits<int64_t>::max());
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        if (offset > kLargest) return -1;
        s.position = offset;
        return 0;
    case ZLIB_FILEFUNC_SEEK_CUR: {
        const auto from = static_cast<int64_t>(s.position);
        const auto by = static_cast<int64_t>(offset);
        if ((by < 0 && from + by < 0) || (by > 0 && from > std::numeric_limits<int64_t>::max() - by)) return -1;
        s.position = static_cast<ZPOS64_T>(from + by);
        return 0;
    }
    case ZLIB_FILEFUNC_SEEK_END: {
        // The file's end is the file's to say.
        if (s.base.zseek64_file(s.base.opaque, s.file, offset, origin) != 0) {
            s.fileSeekNeeded = true;
            return -1;
        }
        s.position = s.base.ztell64_file(s.base.opaque, s.file);
        s.filePosition = s.position;
        s.fileSeekNeeded = false;
        return 0;
    }
    default:
        return -1;
    }
}

int ZCALLBACK Close(voidpf, voidpf stream) {
    std::unique_ptr<Stream> s(AsStream(stream));
    if (unclosed == s.get()) unclosed = nullptr;
    return s->base.zclose_file(s->base.opaque, s->file);
}

int ZCALLBACK Error(voidpf, voidpf stream) {
    Stream &s = *AsStream(stream);
    return s.base.zerror_file(s.base.opaque, s.file);
}

}  // namespace

void Fill(zlib_filefunc64_def &buffered, const zlib_filefunc64_def &base) {
    buffered.zopen64_file = Open;
    buffered.zread_file = Read;
    buffered.zwrite_file = Write;
    buffered.ztell64_file = Tell;
    buffered.zseek64_file = Seek;
    buffered.zclose_file = Close;
    buffered.zerror_file = Error;
    // Read by Open only, which minizip calls within the open that this set is made for.
    buffered.opaque = const_cast<zlib_filefunc64_def *>(&base);
    unclosed = nullptr;
}

void DropUnclosed() {
    if (unclosed != nullptr) Close(nullptr, unclosed);
    unclosed = nullptr;
}

}  // namespace quilvar::archive_io
