// The fuzz builds' archives in memory (memory_archives.h): minizip's file functions over
// bytes held by path, read-only, with C stdio's seek rules as the archive file layer has them.
#include "memory_archives.h"
#include "archive_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace quilvar::memory_archives {
namespace {

// Null bytes mean nothing is held at the path; an archive of zero bytes still has a non-null
// owner, so the two stay apart.
struct Held {
    std::shared_ptr<const std::string> bytes;
    uint64_t identity = 0;
};

// Guards held and puts only: the strings are const and shared, so streams read them without the
// lock.
std::mutex mutex;
std::map<std::string, Held, std::less<>> held;
// Clear leaves this count alone, so a path put again afterwards still gets a new identity.
uint64_t puts = 0;

// Returns a copy, so the caller shares ownership of the bytes once the lock is released.
Held Find(std::string_view path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = held.find(path);
    return it == held.end() ? Held() : it->second;
}

// One open archive: its own copy of the bytes' owner, so that a Put meanwhile does not
// pull them away.
struct Stream {
    std::shared_ptr<const std::string> bytes;
    uint64_t position = 0;
};

// The mode is ignored. The caller owns the returned Stream until Close deletes it.
voidpf ZCALLBACK Open(voidpf, const void *filename, int) {
    Held found = Find(static_cast<const char *>(filename));
    if (found.bytes == nullptr) return nullptr;
    return new Stream{std::move(found.bytes), 0};
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void *buffer, uLong size) {
    Stream &s = *static_cast<Stream *>(stream);
    const uint64_t length = s.bytes->size();
    // Also keeps the subtraction below from wrapping for a position past the end. With 10 bytes
    // and position 8, a request for 4 copies 2.
    if (s.position >= length) return 0;
    const auto part = static_cast<uLong>(std::min<uint64_t>(size, length - s.position));
    std::memcpy(buffer, s.bytes->data() + s.position, part);
    s.position += part;
    return part;
}

uLong ZCALLBACK Write(voidpf, voidpf, const void *, uLong) { return 0; }

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return static_cast<Stream *>(stream)->position; }

long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream &s = *static_cast<Stream *>(stream);
    int64_t from = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        from = static_cast<int64_t>(s.position);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        from = static_cast<int64_t>(s.bytes->size());
        break;
    default:
        return -1;
    }
    return SeekTarget(from, offset, s.position) ? 0 : -1;
}

int ZCALLBACK Close(voidpf, voidpf stream) {
    delete static_cast<Stream *>(stream);
    return 0;
}

int ZCALLBACK Error(voidpf, voidpf) { return 0; }

}  // namespace

void Put(std::string_view path, const void *bytes, size_t size) {
    auto copy = std::make_shared<const std::string>(static_cast<const char *>(bytes), size);
    std::lock_guard<std::mutex> lock(mutex);
    held[std::string(path)] = Held{std::move(copy), ++puts};
}

void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    held.clear();
}

// opaque can be null because Open looks the archive up again by its filename; a Clear in between
// makes that Open fail. On false, functions is left as it was.
bool ReadFunctions(std::string_view path, zlib_filefunc64_def &functions) {
    if (Find(path).bytes == nullptr) return false;
    functions.zopen64_file = Open;
    functions.zread_file = Read;
    functions.zwrite_file = Write;
    functions.ztell64_file = Tell;
    functions.zseek64_file = Seek;
    functions.zclose_file = Close;
    functions.zerror_file = Error;
    functions.opaque = nullptr;
    return true;
}

bool ReadStamp(std::string_view path, size_t tailLength, platform::FileStamp &stamp, std::string &tail) {
    const Held found = Find(path);
    if (found.bytes == nullptr) return false;
    stamp = platform::FileStamp();
    // Carries the identity, so an archive put again differs in its stamp even at the same size.
    stamp.fileIndex = found.identity;
    stamp.size = static_cast<int64_t>(found.bytes->size());
    // With 10 bytes held, a tailLength of 4 starts at 6, and one of 22 gives all 10.
    const size_t length = std::min(tailLength, found.bytes->size());
    tail.assign(*found.bytes, found.bytes->size() - length, length);
    return true;
}

}  // namespace quilvar::memory_archives
