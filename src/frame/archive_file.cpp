#include "archive_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "failure.h"
#include "hand_over.h"
#include "held_archives.h"
#include "names.h"
#include "platform.h"

namespace quilvar {
namespace archive_file {

// Central-directory records are some 50 to 100 bytes: a window holds hundreds of them.
constexpr size_t kWindowSize = 64 * 1024;
// Reads at least this big (entry data, a whole central directory) bypass the windows.
constexpr uLong kDirectReadSize = 8 * 1024;
// minizip writes headers a field at a time: they are gathered up to this much first.
constexpr size_t kWriteBufferSize = 64 * 1024;

// One archive file as minizip sees it. The positions are the stream's own; the file is
// moved to them only when bytes go to or come from it.
struct Stream {
    // The file read or written: the stream's own, or an update's new file, which the
    // update closes when it puts it in place.
    platform::File own;
    platform::File *file = &own;
    bool writable = false;
    // unzClose frees it (an archive opened for reading); else its owner does.
    bool minizipOwns = false;
    // A read, write, seek or flush failed: what minizip wrote may not be there.
    bool failed = false;
    // Two windows: an extraction reads an entry's local header and the central directory in
    // turn, each from a window of its own.
    struct Window {
        std::unique_ptr<unsigned char[]> bytes;
        uint64_t start = 0;
        size_t length = 0;
    } windows[2];
    int lastUsed = 0;
    // An archive opened for reading: its size, once minizip asked for its end.
    int64_t knownSize = -1;
    std::vector<unsigned char> pending;  // written by minizip, not yet by the file
    uint64_t pendingStart = 0;
    uint64_t position = 0;      // where minizip reads or writes next
    int64_t filePosition = -1;  // where the file stands; -1 when not known
    // An archive the index keeps: its last bytes are read from memory, the rest through its
    // file (known.file, or one opened by path at the first read outside them).
    ArchiveBytes known;
    std::string path;
    bool reopenFailed = false;
    uint64_t lastSetTarget = 0;  // where minizip's last seek from the start went
    // What the caller said of the reads to come (ArchiveView::Hint).
    uint64_t windowEnd = std::numeric_limits<uint64_t>::max();
    uint64_t blockStart = 0;
    std::shared_ptr<const std::string> block;
    // An update's new file holds nothing below this: what minizip read there during its
    // opening came from the archive, which the commit copies in.
    uint64_t ownFrom = 0;
};

namespace {

Stream &AsStream(voidpf stream) { return *static_cast<Stream *>(stream); }

bool MoveFileTo(Stream &s, uint64_t position) {
    if (s.filePosition == static_cast<int64_t>(position)) return true;
    if (!s.file->Seek(static_cast<int64_t>(position))) {
        s.failed = true;
        s.filePosition = -1;
        return false;
    }
    s.filePosition = static_cast<int64_t>(position);
    return true;
}

bool WriteAt(Stream &s, uint64_t position, const void *bytes, size_t size) {
    if (!MoveFileTo(s, position)) return false;
    if (!s.file->Write(bytes, size)) {
        s.failed = true;
        s.filePosition = -1;
        return false;
    }
    s.filePosition += static_cast<int64_t>(size);
    return true;
}

bool FlushPending(Stream &s) {
    if (s.pending.empty()) return true;
    const bool written = WriteAt(s, s.pendingStart, s.pending.data(), s.pending.size());
    s.pending.clear();
    return written;
}

platform::File *KnownFile(Stream &s) {
    if (s.file != nullptr || s.reopenFailed) return s.file;
    if (!ReopenArchive(s.path, s.known)) {
        s.reopenFailed = true;
        return nullptr;
    }
    s.file = s.known.file.get();
    return s.file;
}

// Reads from the file at a position until size bytes or the end; bytes read. The file's own
// position is never used: a descriptor kept by the index is shared by threads (and a
// forked child), and pread leaves it alone.
uLong ReadAt(Stream &s, uint64_t position, unsigned char *out, uLong size) {
    if (s.knownSize >= 0) {
        // No read of the file is needed to learn that its end was reached.
        const uint64_t end = static_cast<uint64_t>(s.knownSize);
        if (position >= end) return 0;
        size = static_cast<uLong>(std::min<uint64_t>(size, end - position));
    }
    platform::File *file = KnownFile(s);
    if (file == nullptr) {
        s.failed = true;
        return 0;
    }
    s.filePosition = -1;  // a write seeks again (a read at an offset moves it on Windows)
    uLong done = 0;
    while (done < size) {
        const int64_t got = file->ReadAt(out + done, size - done, position + done);
        if (got < 0) {
            s.failed = true;
            return done;
        }
        if (got == 0) break;
        done += static_cast<uLong>(got);
    }
    return done;
}

uLong CopyFrom(const std::shared_ptr<const std::string> &bytes, uint64_t start, uint64_t position, unsigned char *out,
               uLong size) {
    if (bytes == nullptr || position < start || position - start >= bytes->size()) return 0;
    const uint64_t offset = position - start;
    const auto part = static_cast<uLong>(std::min<uint64_t>(size, bytes->size() - offset));
    std::memcpy(out, bytes->data() + offset, part);
    return part;
}

// Copies what the kept tail or the caller's block holds at position: bytes copied, 0 when
// neither holds any there.
uLong ReadKnown(Stream &s, uint64_t position, unsigned char *out, uLong size) {
    if (const uLong part = CopyFrom(s.known.tail, s.known.tailStart, position, out, size); part != 0) return part;
    return CopyFrom(s.block, s.blockStart, position, out, size);
}

// Where the bytes read from memory start next after position (the largest position when
// none do): a read from the file stops there.
uint64_t NextKnown(const Stream &s, uint64_t position) {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    if (s.known.tail != nullptr && position < s.known.tailStart) next = s.known.tailStart;
    if (s.block != nullptr && position < s.blockStart) next = std::min(next, s.blockStart);
    return next;
}

// The window that holds the byte at position, or null.
Stream::Window *WindowAt(Stream &s, uint64_t position) {
    for (const int i : {s.lastUsed, 1 - s.lastUsed}) {  // the one used last is the likely one
        Stream::Window &w = s.windows[i];
        if (position >= w.start && position < w.start + w.length) {
            s.lastUsed = i;
            return &w;
        }
    }
    return nullptr;
}

void DropWindows(Stream &s) {
    for (Stream::Window &w : s.windows) w.length = 0;
}

voidpf ZCALLBACK Open(voidpf opaque, const void *, int) { return opaque; }

uLong ZCALLBACK Read(voidpf, voidpf stream, void *buffer, uLong size) {
    Stream &s = AsStream(stream);
    if (s.position < s.ownFrom) {
        s.failed = true;
        return 0;
    }
    if (!FlushPending(s)) return 0;
    auto *out = static_cast<unsigned char *>(buffer);
    uLong done = 0;
    while (done < size) {
        if (const uLong known = ReadKnown(s, s.position, out + done, size - done); known != 0) {
            done += known;
            s.position += known;
            continue;
        }
        if (Stream::Window *w = WindowAt(s, s.position)) {
            const auto offset = static_cast<size_t>(s.position - w->start);
            const uLong part = static_cast<uLong>(std::min<size_t>(w->length - offset, size - done));
            std::memcpy(out + done, w->bytes.get() + offset, part);
            done += part;
            s.position += part;
            continue;
        }
        // Entry data and whole directories go straight into minizip's buffer: passing them
        // through a window would only add a copy.
        if (size - done >= kDirectReadSize) {
            // Up to the bytes held in memory, which the next round copies.
            const auto wanted = static_cast<uLong>(
                std::min<uint64_t>(size - done, NextKnown(s, s.position) - s.position));
            const uLong got = ReadAt(s, s.position, out + done, wanted);
            s.position += got;
            if (got == wanted && done + got < size) {
                done += got;
                continue;
            }
            return done + got;
        }
        // minizip looks for its end records backwards, a kilobyte at a time, through the
        // last 64 KB: a read just before the window used last gets a window that ends where
        // that one starts, not a refill for every kilobyte.
        const Stream::Window &last = s.windows[s.lastUsed];
        uint64_t start = s.position;
        if (last.length != 0 && s.position < last.start && last.start - s.position < kWindowSize)
            start = last.start > kWindowSize ? last.start - kWindowSize : 0;
        s.lastUsed = 1 - s.lastUsed;
        Stream::Window &w = s.windows[s.lastUsed];
        w.start = start;
        uint64_t length = std::min<uint64_t>(kWindowSize, NextKnown(s, start) - start);
        if (s.position < s.windowEnd) length = std::min(length, s.windowEnd - start);
        w.length = ReadAt(s, start, w.bytes.get(), static_cast<uLong>(length));
        if (w.length == 0 || s.position >= w.start + w.length) break;
    }
    return done;
}

uLong ZCALLBACK Write(voidpf, voidpf stream, const void *buffer, uLong size) {
    Stream &s = AsStream(stream);
    if (!s.writable) return 0;
    if (s.position < s.ownFrom) {
        s.failed = true;
        return 0;
    }
    DropWindows(s);  // what they hold may be overwritten
    if (!s.pending.empty() && s.position != s.pendingStart + s.pending.size() && !FlushPending(s)) return 0;
    if (size >= kWriteBufferSize) {
        if (!FlushPending(s) || !WriteAt(s, s.position, buffer, size)) return 0;
    } else {
        if (s.pending.empty()) s.pendingStart = s.position;
        const auto *bytes = static_cast<const unsigned char *>(buffer);
        s.pending.insert(s.pending.end(), bytes, bytes + size);
        if (s.pending.size() >= kWriteBufferSize && !FlushPending(s)) return 0;
    }
    s.position += size;
    return size;
}

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return AsStream(stream).position; }

long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    Stream &s = AsStream(stream);
    int64_t from = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        from = static_cast<int64_t>(s.position);
        break;
    case ZLIB_FILEFUNC_SEEK_END: {
        // The end is the file's to say, once what minizip wrote is in it.
        if (!FlushPending(s)) return -1;
        if (!s.writable && s.knownSize >= 0) {
            from = s.knownSize;  // a kept archive's, known without a system call
            break;
        }
        from = s.file->Size();
        if (from < 0) {
            s.failed = true;
            return -1;
        }
        if (!s.writable) s.knownSize = from;
        break;
    }
    default:
        return -1;
    }
    uint64_t to = 0;
    if (!SeekTarget(from, offset, to)) return -1;
    if (origin == ZLIB_FILEFUNC_SEEK_SET) s.lastSetTarget = to;
    // Written bytes go to the file when minizip moves away from them, as with C stdio: a
    // failure then surfaces at the seek, where minizip looks for it, and not inside its
    // next entry's opening, which would lose track of the entry's header block.
    if (to != s.position && !FlushPending(s)) return -1;
    s.position = to;
    return 0;
}

int ZCALLBACK Close(voidpf, voidpf stream) {
    Stream &s = AsStream(stream);
    FlushPending(s);
    // minizip's last write ends the archive. It ends short of earlier ones after an entry
    // was discarded (what lies beyond is the discarded entry's), and short of the copied
    // archive after a shorter comment than the old one's.
    if (s.writable && !s.failed && s.file->IsRegular()) {
        const int64_t size = s.file->Size();
        if (size < 0 ||
            (size > static_cast<int64_t>(s.position) && !s.file->Truncate(static_cast<int64_t>(s.position))))
            s.failed = true;
    }
    if (s.file == &s.own) s.own.Close();
    const bool failed = s.writable && s.failed;
    if (s.minizipOwns) delete &s;
    return failed ? -1 : 0;
}

int ZCALLBACK Error(voidpf, voidpf stream) { return AsStream(stream).failed ? 1 : 0; }

zlib_filefunc64_def Functions(Stream &s) {
    zlib_filefunc64_def functions;
    functions.zopen64_file = Open;
    functions.zread_file = Read;
    functions.zwrite_file = Write;
    functions.ztell64_file = Tell;
    functions.zseek64_file = Seek;
    functions.zclose_file = Close;
    functions.zerror_file = Error;
    functions.opaque = &s;
    return functions;
}

std::unique_ptr<Stream> NewStream(bool writable) {
    auto s = std::make_unique<Stream>();
    for (Stream::Window &w : s->windows) w.bytes.reset(new unsigned char[kWindowSize]);
    s->writable = writable;
    if (writable) s->pending.reserve(kWriteBufferSize);
    return s;
}

}  // namespace
}  // namespace archive_file

using archive_file::Stream;

unzFile OpenArchiveFile(std::string_view path) {
    if (held::IsName(path)) {
        const held::Snapshot snapshot = held::Find(path);
        const unzFile archive = snapshot.bytes != nullptr ? held::OpenForReading(snapshot.bytes) : nullptr;
        if (archive == nullptr) NoteFailure(snapshot.bytes != nullptr ? Cause::Damaged : Cause::NoSuchFile);
        return archive;
    }
    const std::string name(path);
    std::unique_ptr<Stream> s = archive_file::NewStream(false);
    if (!s->own.Open(path, platform::File::Mode::ReadArchive)) return nullptr;
    zlib_filefunc64_def functions = archive_file::Functions(*s);
    // When the open fails, minizip may or may not have closed the file: s still owns it.
    const unzFile archive = unzOpen2_64(name.c_str(), &functions);
    if (archive == nullptr) {
        // A read that failed has said why; else minizip found no archive in the file.
        NoteFailure(Cause::Damaged);
        return nullptr;
    }
    s->minizipOwns = true;
    s.release();
    return archive;
}

bool ReadArchiveTail(std::string_view path, size_t tailLength, ArchiveBytes &bytes) {
    bytes = ArchiveBytes();
    auto file = std::make_shared<platform::File>();
    if (!file->Open(path, platform::File::Mode::ReadArchive) || !file->Stamp(bytes.stamp)) return false;
    const uint64_t size = bytes.Size();
    const uint64_t length = std::min<uint64_t>(size, tailLength);
    auto tail = std::make_shared<std::string>(static_cast<size_t>(length), '\0');
    bytes.tailStart = size - length;
    Stream s;
    s.file = file.get();
    if (archive_file::ReadAt(s, bytes.tailStart, reinterpret_cast<unsigned char *>(tail->data()),
                             static_cast<uLong>(length)) != length)
        return false;
    bytes.tail = std::move(tail);
    bytes.file = std::move(file);
    return true;
}

bool ReopenArchive(std::string_view path, ArchiveBytes &bytes) {
    if (bytes.file != nullptr) return true;
    auto file = std::make_shared<platform::File>();
    platform::FileStamp now;
    const platform::FileStamp &then = bytes.stamp;
    if (!file->Open(path, platform::File::Mode::ReadArchive) || !file->Stamp(now) || now.volume != then.volume ||
        now.fileIndex != then.fileIndex || now.size != then.size || now.lastWrite != then.lastWrite ||
        now.change != then.change)
        return false;
    bytes.file = std::move(file);
    return true;
}

bool ReadArchiveRange(std::string_view path, ArchiveBytes &bytes, uint64_t from, uint64_t length, std::string &out) {
    if (bytes.tail != nullptr && from >= bytes.tailStart && length <= bytes.tail->size() &&
        from - bytes.tailStart <= bytes.tail->size() - length) {
        out.assign(*bytes.tail, static_cast<size_t>(from - bytes.tailStart), static_cast<size_t>(length));
        return true;
    }
    if (length > std::numeric_limits<uLong>::max() || !ReopenArchive(path, bytes)) return false;
    out.assign(static_cast<size_t>(length), '\0');
    Stream s;
    s.file = bytes.file.get();
    return archive_file::ReadAt(s, from, reinterpret_cast<unsigned char *>(out.data()), static_cast<uLong>(length)) ==
           length;
}

bool ExtendArchiveTail(std::string_view path, ArchiveBytes &bytes, uint64_t from) {
    if (from >= bytes.tailStart) return true;
    const uint64_t length = bytes.tailStart - from;
    if (length > std::numeric_limits<uLong>::max() ||
        length > std::numeric_limits<size_t>::max() - bytes.tail->size() || !ReopenArchive(path, bytes))
        return false;
    // One buffer, read into where it starts: a directory of megabytes is neither copied nor
    // moved after its read.
    auto tail = std::make_shared<std::string>(static_cast<size_t>(length) + bytes.tail->size(), '\0');
    std::memcpy(tail->data() + length, bytes.tail->data(), bytes.tail->size());
    Stream s;
    s.file = bytes.file.get();
    if (archive_file::ReadAt(s, from, reinterpret_cast<unsigned char *>(tail->data()), static_cast<uLong>(length)) !=
        length)
        return false;
    bytes.tail = std::move(tail);
    bytes.tailStart = from;
    return true;
}

bool StampOfArchive(std::string_view path, platform::FileStamp &stamp) { return platform::StampOfPath(path, stamp); }

void ArchiveView::Hint(uint64_t windowEnd, uint64_t blockStart, std::shared_ptr<const std::string> block) {
    if (stream == nullptr) return;
    stream->windowEnd = windowEnd;
    stream->blockStart = blockStart;
    stream->block = std::move(block);
    archive_file::DropWindows(*stream);
}

unzFile OpenArchiveOn(std::string_view path, const ArchiveBytes &bytes, ArchiveView *view) {
    std::unique_ptr<Stream> s = archive_file::NewStream(false);
    s->known = bytes;
    s->file = bytes.file.get();
    s->path = std::string(path);
    s->knownSize = bytes.stamp.size;
    zlib_filefunc64_def functions = archive_file::Functions(*s);
    s->lastSetTarget = 0;
    const unzFile archive = unzOpen2_64(s->path.c_str(), &functions);
    if (archive == nullptr) return nullptr;
    if (view != nullptr) {
        view->directoryAt = s->lastSetTarget;
        view->stream = s.get();
    }
    s->minizipOwns = true;
    s.release();
    return archive;
}

namespace {

constinit platform::HandOver<ArchiveKeeper> keeper;

void ForgetKept(std::string_view path) noexcept {
    if (keeper.Get().forget != nullptr) keeper.Get().forget(path);
}

}  // namespace

void HandOverArchiveKeeper(const ArchiveKeeper &kept) noexcept { keeper.Take(kept); }

void ReleaseKeptArchives() noexcept {
    if (keeper.Get().release != nullptr) keeper.Get().release();
}

bool ReadArchiveStamp(std::string_view path, size_t tailLength, platform::FileStamp &stamp, std::string &tail) {
    // A held archive has its index with its bytes: it needs no stamp.
    return !held::IsName(path) && platform::ReadFileStamp(path, tailLength, stamp, tail);
}

int64_t ArchiveFileSize(std::string_view path) {
    if (!held::IsName(path)) return platform::FileSize(path);
    const held::Snapshot snapshot = held::Find(path);
    return snapshot.bytes != nullptr ? static_cast<int64_t>(snapshot.bytes->size()) : -1;
}

bool IsUpdateFileName(std::string_view name) { return platform::IsTemporaryFileName(name); }

namespace {

// The end record is found in the last 65,535 + 22 bytes; the zip64 locator and record
// stand in the 76 before it. Past 64 MiB a directory is compared by its end alone.
constexpr size_t kEndSearchLength = 0xFFFF + 22 + 20 + 56;
constexpr uint64_t kLargestComparedTail = 64u << 20;

// The end of the archive in its last bytes: how many of them hold the end records and
// the central directory before them (all of them when that cannot be told).
size_t EndAndDirectoryLength(const std::string &tail) {
    const auto little = [&](size_t at, int bytes) {
        uint64_t value = 0;
        for (int i = bytes; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(tail[at + static_cast<size_t>(i)]);
        return value;
    };
    if (tail.size() < 22) return tail.size();
    for (size_t at = tail.size() - 22 + 1; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x05\x06", 4) != 0) continue;
        uint64_t directory = little(at + 12, 4);
        size_t start = at;
        // zip64: the record stands right before its locator, which stands right before.
        if (at >= 20 + 56 && tail.compare(at - 20, 4, "PK\x06\x07", 4) == 0 &&
            tail.compare(at - 20 - 56, 4, "PK\x06\x06", 4) == 0) {
            start = at - 20 - 56;
            directory = little(start + 40, 8);
        }
        const uint64_t length = static_cast<uint64_t>(tail.size() - start) + directory;
        return static_cast<size_t>(std::min<uint64_t>(length, kLargestComparedTail));
    }
    return tail.size();
}

// The stamp of the open archive and its last `length` bytes (all of them when it is shorter),
// read through that handle: the check opens the archive no more.
bool ReadStampAndTail(platform::File &archive, size_t length, platform::FileStamp &stamp, std::string &tail) {
    if (!archive.Stamp(stamp)) return false;
    const auto wanted = static_cast<size_t>(std::min<int64_t>(stamp.size, static_cast<int64_t>(length)));
    tail.resize(wanted);
    const auto from = static_cast<uint64_t>(stamp.size) - wanted;
    for (size_t done = 0; done < wanted;) {
        const int64_t got = archive.ReadAt(tail.data() + done, wanted - done, from + done);
        if (got <= 0) return false;  // shorter than its stamp said: changed meanwhile
        done += static_cast<size_t>(got);
    }
    return true;
}

bool ReadTail(platform::File &archive, size_t length, platform::FileStamp &stamp, uint64_t &hash) {
    std::string tail;
    if (!ReadStampAndTail(archive, length, stamp, tail)) return false;
    hash = std::hash<std::string>{}(tail);
    return true;
}

}  // namespace

bool NoteCopiedArchive(platform::File &archive, CopiedArchive &copied) {
    std::string tail;
    const int64_t now = platform::StampNow();
    if (!ReadStampAndTail(archive, kEndSearchLength, copied.stamp, tail)) return false;
    // Times not safely past, or whole seconds that a second write in the same second keeps:
    // the bytes must tell.
    copied.racy = std::max(copied.stamp.lastWrite, copied.stamp.change) >= now - copied.stamp.timeStep;
    if (!copied.racy) return true;
    copied.tailLength = EndAndDirectoryLength(tail);
    if (copied.tailLength <= tail.size()) {
        copied.tailHash = std::hash<std::string_view>{}(std::string_view(tail).substr(tail.size() - copied.tailLength));
        return true;
    }
    platform::FileStamp again;
    return ReadTail(archive, copied.tailLength, again, copied.tailHash) && again == copied.stamp;
}

bool StillAsCopied(platform::File &archive, const CopiedArchive &copied) {
    platform::FileStamp now;
    uint64_t hash = 0;
    if (!ReadTail(archive, copied.racy ? copied.tailLength : 0, now, hash)) return false;
    // The change time moves with anything done to the file (its mode, a link): not compared.
    if (now.volume != copied.stamp.volume || now.fileIndex != copied.stamp.fileIndex || now.size != copied.stamp.size ||
        now.lastWrite != copied.stamp.lastWrite)
        return false;
    return !copied.racy || hash == copied.tailHash;
}

// The updates of this process that hold their archive's turn: another update of the same
// archive from this process must not wait for one that cannot end while it waits.
struct HeldTurns {
    std::mutex lock;
    std::vector<const ArchiveUpdate *> updates;

    // True when an update of the archive at `place` (identity when it exists) would wait
    // for ever, or for nothing: the write archive holds it, or the calling thread does.
    bool Blocks(const ArchiveUpdate &wanted) {
        const std::lock_guard<std::mutex> guard(lock);
        if (updates.empty()) return false;
        platform::FileStamp stamp;
        std::string tail;
        // An archive not made yet is known by its place: no failure of the call.
        const bool exists = !wanted.held_ &&
                            Probe([&] { return platform::ReadFileStamp(wanted.target_, 0, stamp, tail); });
        for (const ArchiveUpdate *held : updates) {
            const bool same = held->place_ == wanted.place_ ||
                              (exists && held->turn_.FileIndex() != 0 && held->turn_.Volume() == stamp.volume &&
                               held->turn_.FileIndex() == stamp.fileIndex);
            if (same && (held->updater_ == Updater::Session || held->thread_ == wanted.thread_)) return true;
        }
        return false;
    }
    void Add(const ArchiveUpdate *update) {
        const std::lock_guard<std::mutex> guard(lock);
        updates.push_back(update);
    }
    void Remove(const ArchiveUpdate *update) noexcept {
        const std::lock_guard<std::mutex> guard(lock);
        updates.erase(std::remove(updates.begin(), updates.end(), update), updates.end());
    }
};

namespace {
HeldTurns heldTurns;

// The updates held are the parent's: a child holds none of their turns.
void LockTurnsForFork() noexcept { heldTurns.lock.lock(); }
void UnlockTurnsAfterFork() noexcept { heldTurns.lock.unlock(); }
void ForgetTurnsInChild() noexcept {
    heldTurns.updates.clear();
    heldTurns.lock.unlock();
}
const bool forkWatched = (platform::WatchForks({LockTurnsForFork, UnlockTurnsAfterFork, ForgetTurnsInChild}), true);
}  // namespace

ArchiveUpdate::ArchiveUpdate() = default;

std::unique_ptr<ArchiveUpdate> ArchiveUpdate::Take(std::string_view path, Updater updater) {
    if (path.empty()) {
        NoteFailure(Cause::NoSuchFile);  // no name to put the new file under
        return nullptr;
    }
    std::unique_ptr<ArchiveUpdate> update(new ArchiveUpdate);
    update->path_ = std::string(path);
    update->updater_ = updater;
    update->thread_ = std::this_thread::get_id();
    if (held::IsName(path)) {
        // Named alone: no file, no link, no folder.
        update->held_ = true;
        update->target_ = update->place_ = update->path_;
        if (heldTurns.Blocks(*update)) {
            NoteFailure(Cause::TurnTimedOut);
            return nullptr;
        }
        if (!held::TakeTurn(path, kTurnWaitMilliseconds)) {
            NoteFailure(Cause::TurnTimedOut);
            return nullptr;
        }
        update->heldTurn_ = true;
        heldTurns.Add(update.get());
        return update;
    }
    update->target_ = platform::FollowLinks(path);
    // A loop, or more links than the system follows: no file to update, and the links stay.
    if (update->target_.empty()) {
        platform::NoteSystemFailure();
        return nullptr;
    }
    update->place_ = platform::AbsolutePath(update->target_);
    // A turn that cannot end while this update waits is as good as one held too long.
    if (heldTurns.Blocks(*update)) {
        NoteFailure(Cause::TurnTimedOut);
        return nullptr;
    }
    switch (update->turn_.Take(update->target_, kTurnWaitMilliseconds)) {
    case platform::FileTurn::Outcome::Taken:
        break;
    case platform::FileTurn::Outcome::NoFile:
        update->noFile_ = true;
        break;
    case platform::FileTurn::Outcome::Busy:
        NoteFailure(Cause::TurnTimedOut);
        return nullptr;
    case platform::FileTurn::Outcome::Failed:
        return nullptr;  // the system said why
    }
    heldTurns.Add(update.get());
    return update;
}

std::unique_ptr<ArchiveUpdate> ArchiveUpdate::Open(std::string_view path, int append, Updater updater) {
    std::unique_ptr<ArchiveUpdate> update = Take(path, updater);
    if (update == nullptr || !update->Open(append)) return nullptr;
    return update;
}

bool ArchiveUpdate::Open(int append) {
    if (stream_ != nullptr || newBytes_ != nullptr) return false;
    if (held_) return OpenHeld(append);
    ForgetKept(path_);  // the library writes it: what is kept of it goes, whatever follows
    const std::string &target = target_;
    // Opened for writing, so that an archive that may not be written is never replaced.
    platform::File archive;
    if (noFile_) {
        // Only a new archive may start where no file is.
        if (append != APPEND_STATUS_CREATE) {
            NoteFailure(Cause::NoSuchFile);
            return false;
        }
    } else if (!archive.Open(target, platform::File::Mode::UpdateExisting)) {
        return false;
    }
    std::unique_ptr<Stream> s = archive_file::NewStream(true);
    addsToArchive_ = append == APPEND_STATUS_ADDINZIP;
    if (archive.IsOpen() && !archive.IsRegular()) {
        // A device is written to where it is: nothing may take its place.
        inPlace_ = true;
        s->own = std::move(archive);
    } else {
        // The new file of an existing archive is the owner's alone until the archive's
        // metadata carry over, so that no one may open it meanwhile and read what is
        // written later; it is named after the archive, under its turn. A new archive is
        // made with the default permissions, which it keeps.
        using platform::ReplacementFile;
        replacement_ = std::make_unique<ReplacementFile>();
        const bool existing = archive.IsOpen();
        if (!replacement_->Create(target, existing,
                                  existing ? ReplacementFile::Naming::PerTarget : ReplacementFile::Naming::Unique))
            return false;
        platform::File &made = replacement_->Content();
        if (existing) {
            // A restriction that cannot go over (an ACL, a group) fails the update: the
            // archive's access never widens.
            if (!platform::CarryOverMetadata(archive, made)) return false;
        }
        s->file = &made;
        // minizip reads the archive's end and directory from the archive itself; it writes
        // from where they begin (or from its end) into the new file.
        keepsOriginal_ = existing && append != APPEND_STATUS_CREATE;
        if (keepsOriginal_) {
            // Noted before anything is read: a change after this shows at the commit.
            copiedNoted_ = NoteCopiedArchive(archive, copied_);
            // Read only: nothing minizip does while it opens (nor its close when that fails)
            // may write or cut the archive itself.
            s->file = &archive;
            s->writable = false;
        }
    }
    zlib_filefunc64_def functions = archive_file::Functions(*s);
    stream_ = std::move(s);
    handle_ = zipOpen2_64(target.c_str(), append, nullptr, &functions);
    if (keepsOriginal_) {
        Stream &opened = *stream_;
        opened.file = &replacement_->Content();
        opened.writable = true;
        opened.knownSize = -1;  // the archive's size, not the new file's
        opened.ownFrom = opened.position;
        opened.filePosition = -1;
        archive_file::DropWindows(opened);
        // Kept for the commit, which copies from it and checks through it that the archive
        // is as it was (and closes it right before the replacement).
        original_ = std::move(archive);
    }
    archive.Close();
    // A read that failed has said why; else minizip found no archive to add to, or (a new
    // one) no memory for its handle.
    if (handle_ == nullptr) NoteFailure(append == APPEND_STATUS_ADDINZIP ? Cause::Damaged : Cause::OutOfMemory);
    return handle_ != nullptr;
}

// The new bytes start as a copy of the held ones (modes 1 and 2), or empty; the held bytes
// stay untouched until the commit.
bool ArchiveUpdate::OpenHeld(int append) {
    const held::Snapshot snapshot = held::Find(path_);
    noFile_ = snapshot.bytes == nullptr;
    heldVersion_ = snapshot.version;
    if (noFile_ && append != APPEND_STATUS_CREATE) {
        NoteFailure(Cause::NoSuchFile);
        return false;
    }
    newBytes_ = std::make_unique<held::NewBytes>(append != APPEND_STATUS_CREATE ? snapshot.bytes.get() : nullptr);
    zlib_filefunc64_def functions = newBytes_->Functions();
    handle_ = zipOpen2_64(path_.c_str(), append, nullptr, &functions);
    if (handle_ == nullptr) NoteFailure(append == APPEND_STATUS_ADDINZIP ? Cause::Damaged : Cause::OutOfMemory);
    return handle_ != nullptr;
}

platform::File *ArchiveUpdate::Original() {
    if (!original_.IsOpen()) return nullptr;
    // A writer that takes no turn may have put another file there meanwhile.
    if (!turn_.StillNames(target_)) {
        NoteFailure(Cause::ChangedByAnother);
        return nullptr;
    }
    return &original_;
}

ArchiveUpdate::Starting *ArchiveUpdate::StartingEntries() {
    if (starting_ != nullptr) return starting_.get();
    auto starting = std::make_unique<Starting>();
    if (addsToArchive_ && keepsOriginal_) {
        platform::File *original = Original();
        if (original == nullptr || !ReadCentralDirectory(*original, starting->directory)) return nullptr;
        for (const DirectoryRecord &record : starting->directory.records) {
            const std::optional<std::string> unicode = UnicodePathName(record.Extra(), record.Name());
            starting->names.push_back(unicode.has_value()
                                          ? ToCallerSideName(*unicode, kUtf8NameFlag)
                                          : ToCallerSideName(record.Name(), record.flag, record.versionMadeBy));
        }
        starting->edits.resize(starting->directory.records.size());
    }
    starting_ = std::move(starting);
    return starting_.get();
}

// The new file made whole: the archive's bytes below where minizip wrote, or the edited
// archive when entries were removed or renamed.
bool ArchiveUpdate::Complete() {
    platform::File *kept = Original();
    if (kept == nullptr) return false;
    platform::File &original = *kept;
    platform::File &made = replacement_->Content();
    const bool edited = starting_ != nullptr &&
                        std::any_of(starting_->edits.begin(), starting_->edits.end(),
                                    [](const EntryEdit &e) { return e.removed || e.name.has_value(); });
    if (!edited) return platform::CopyFileRange(original, 0, made, 0, static_cast<int64_t>(stream_->ownFrom));
    ArchiveEdit edit;
    edit.original = &original;
    edit.before = std::move(starting_->directory);
    edit.made = &made;
    edit.base = stream_->ownFrom;
    edit.edits = std::move(starting_->edits);
    starting_.reset();
    return WriteEditedArchive(edit);
}

ArchiveUpdate::~ArchiveUpdate() { Abandon(); }

bool ArchiveUpdate::Failed() const {
    return failed_ || (stream_ != nullptr && stream_->failed) || (newBytes_ != nullptr && newBytes_->Failed());
}

bool ArchiveUpdate::Commit(const char *comment) {
    // What was lost earlier is the first cause of the commit's failure.
    if (failed_ && lost_ != Cause::None) NoteFailure(lost_);
    if (handle_ == nullptr) {
        Abandon();
        return false;
    }
    const int closed = zipClose(handle_, comment);
    handle_ = nullptr;
    bool whole = closed == ZIP_OK && !Failed();
    if (held_) {
        // Readers of the old bytes keep them; the next reader gets the new ones, whole.
        bool placed = whole && held::Replace(path_, noFile_ ? 0 : heldVersion_, newBytes_->Take());
        if (whole && !placed) NoteFailure(Cause::ChangedByAnother);
        newBytes_.reset();
        EndTurn();
        return placed;
    }
    ForgetKept(path_);  // built while the update was open, it would describe the old file
    if (whole && keepsOriginal_) whole = Complete();
    stream_.reset();
    bool placed = whole;
    if (!inPlace_) {
        using Placement = platform::ReplacementFile::Placement;
        // The archive must still be the file that was copied, as it was (a writer that takes
        // no turn may have replaced or changed it), checked after the flush, right before
        // the rename; a new archive must not replace one made meanwhile.
        const auto unchanged = [this] {
            const bool same = turn_.StillNames(target_) && (!copiedNoted_ || StillAsCopied(original_, copied_));
            original_.Close();  // before the rename, which Windows refuses while it is open
            if (same) return true;
            NoteFailure(Cause::ChangedByAnother);
            return false;
        };
        placed = whole && (noFile_ ? replacement_->Commit(target_, Placement::OnlyNew, true)
                                   : replacement_->Commit(target_, Placement::Replace, true, unchanged));
    }
    original_.Close();  // where the commit stopped before its check (or had no file to check)
    replacement_.reset();
    EndTurn();
    return placed;
}

void ArchiveUpdate::Abandon() noexcept {
    if (handle_ != nullptr) zipClose(handle_, nullptr);  // frees minizip's handle
    handle_ = nullptr;
    stream_.reset();
    newBytes_.reset();
    original_.Close();
    replacement_.reset();  // removes the new file
    EndTurn();
}

void ArchiveUpdate::EndTurn() noexcept {
    heldTurns.Remove(this);
    turn_.Release();
    if (heldTurn_) held::EndTurn(path_);
    heldTurn_ = false;
}

bool ArchiveUpdate::ClaimName(std::string_view callerSideName, std::string_view storedBytes) {
    try {
        std::string spelled(callerSideName);
        std::replace(spelled.begin(), spelled.end(), '\\', '/');
        const auto [at, taken] = claimed_.try_emplace(std::string(storedBytes), spelled);
        if (taken || at->second == spelled) return true;
    } catch (const std::bad_alloc &) {
        // An entry left out for want of memory is lost data: the update no longer commits.
        NoteFailure(Cause::OutOfMemory);
        Fail();
        return false;
    }
    NoteFailure(Cause::NameRefused);
    return false;
}

ArchiveUpdate::Involvement::Involvement(const ArchiveUpdate &update) : held_(update.held_) {
    if (held_) return;
    target_.known = platform::FileIdentity(update.target_, target_.volume, target_.fileIndex);
    if (update.replacement_ != nullptr && !update.replacement_->Path().empty())
        replacement_.known = platform::FileIdentity(update.replacement_->Path(), replacement_.volume,
                                                    replacement_.fileIndex);
}

bool ArchiveUpdate::Involvement::Involves(std::string_view path) const {
    if (held_ || (!target_.known && !replacement_.known)) return false;
    uint64_t volume = 0, fileIndex = 0;
    if (!platform::FileIdentity(path, volume, fileIndex)) return false;
    const auto is = [&](const Identity &one) {
        return one.known && one.volume == volume && one.fileIndex == fileIndex;
    };
    return is(target_) || is(replacement_);
}

bool ArchiveUpdate::Involves(std::string_view path) const {
    // A held archive is no file: no path given as content can be it.
    if (held_) return false;
    return platform::IsSameFile(path, target_) || (replacement_ != nullptr && !replacement_->Path().empty() &&
                                                   platform::IsSameFile(path, replacement_->Path()));
}

}  // namespace quilvar
