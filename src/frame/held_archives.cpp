/*
 * Keeps whole archives in memory under names and lets minizip read and write them as if they were
 * files. A reader takes a snapshot from Find and reads its own share of unchanging bytes, so a
 * later Hold, Drop or Replace does not disturb it. A writer takes the name's turn, fills a private
 * NewBytes through minizip, closes it, and passes the result of Take to Replace, which stores it
 * only if the version it started from still stands; EndTurn then lets the next writer in. Two
 * mutexes guard the shared state, one for the pointer to the store and one for its contents.
 */
#include "held_archives.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "archive_file.h"
#include "boundary.h"
#include "failure.h"
#include "platform.h"
#include "quilvar.h"

namespace quilvar::held {
namespace {

// False until the first QuilvarDLL_HoldArchive call and never reset, not even by ReleaseAll. While
// it is false, a path that happens to begin with the prefix is treated as an ordinary path.
std::atomic<bool> recognised{false};

// The index describes exactly these bytes, so the three fields are replaced together, and a new
// version starts with a null index.
struct Held {
    Bytes bytes;
    uint64_t version = 0;
    std::shared_ptr<const ArchiveIndex> index;
};

struct Store {
    std::mutex mutex;
    std::map<std::string, Held, std::less<>> held;
    // One counter for all names, raised before use: the first version is 1, and a name dropped and
    // held again gets a new number. That leaves 0 free to mean "not held" in Replace.
    uint64_t versions = 0;
    uint64_t indexesKept = 0;
    // The names whose turn a writer holds.
    std::set<std::string, std::less<>> turns;
    std::condition_variable turnEnded;
};

// Made at the first use, freed at unload (which may come after static destructors, or
// before a dlclose); the pointer itself is guarded by storeMutex.
std::mutex storeMutex;
Store *store = nullptr;

// storeMutex is released on return, so the reference stays valid only as long as ReleaseAll does
// not run; callers then lock the store's own mutex.
Store &TheStore() {
    const std::lock_guard<std::mutex> lock(storeMutex);
    if (store == nullptr) store = new Store;
    return *store;
}

// A fork takes the store's locks first, so that the child gets them free. The child keeps
// its copy of the held bytes, but the turns are the parent's writers': none is the child's.
void LockStoreForFork() noexcept {
    // Outer lock first, then inner. No other function waits for storeMutex while holding the inner
    // one, so this order cannot deadlock.
    storeMutex.lock();
    if (store != nullptr) store->mutex.lock();
}
void UnlockStoreAfterFork() noexcept {
    if (store != nullptr) store->mutex.unlock();
    storeMutex.unlock();
}
void ForgetTurnsInChild() noexcept {
    if (store != nullptr) store->turns.clear();
    UnlockStoreAfterFork();
}
// The comma expression yields true, so that initialising this constant registers the handlers when
// the library loads.
const bool forkWatched = (platform::WatchForks({LockStoreForFork, UnlockStoreAfterFork, ForgetTurnsInChild}), true);

// A reader's own share of the bytes and where it stands in them.
struct ReadStream {
    Bytes bytes;
    uint64_t position = 0;
    // unzClose frees it once the archive is open; before, minizip may or may not close it.
    bool minizipOwns = false;
};

// Copies what is left, up to size, and moves the position on. With 10 bytes and position 8, a
// request for 4 copies 2 and the next returns 0. The first test also keeps the subtraction below
// from wrapping.
uLong Copy(const std::string &bytes, uint64_t &position, void *buffer, uLong size) {
    if (position >= bytes.size()) return 0;
    const auto part = static_cast<uLong>(std::min<uint64_t>(size, bytes.size() - position));
    std::memcpy(buffer, bytes.data() + position, part);
    position += part;
    return part;
}

// Picks the base the offset counts from and leaves the sum and its check to SeekTarget. An unknown
// origin fails with the position unchanged.
long SeekIn(uint64_t size, uint64_t &position, ZPOS64_T offset, int origin) {
    int64_t from = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        from = static_cast<int64_t>(position);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        from = static_cast<int64_t>(size);
        break;
    default:
        return -1;
    }
    return SeekTarget(from, offset, position) ? 0 : -1;
}

// The opaque pointer is already the stream, so opening allocates nothing and ignores the path and
// mode.
voidpf ZCALLBACK OpenReading(voidpf opaque, const void *, int) { return opaque; }

uLong ZCALLBACK ReadReading(voidpf, voidpf stream, void *buffer, uLong size) {
    ReadStream &s = *static_cast<ReadStream *>(stream);
    return Copy(*s.bytes, s.position, buffer, size);
}

uLong ZCALLBACK WriteNothing(voidpf, voidpf, const void *, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellReading(voidpf, voidpf stream) { return static_cast<ReadStream *>(stream)->position; }

long ZCALLBACK SeekReading(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    ReadStream &s = *static_cast<ReadStream *>(stream);
    return SeekIn(s.bytes->size(), s.position, offset, origin);
}

int ZCALLBACK CloseReading(voidpf, voidpf stream) {
    auto *s = static_cast<ReadStream *>(stream);
    // If opening fails, minizip may call this while OpenForReading's unique_ptr still owns the
    // stream; deleting it then would free it twice.
    if (s->minizipOwns) delete s;
    return 0;
}

int ZCALLBACK NoError(voidpf, voidpf) { return 0; }

}  // namespace

// minizip's calls on a writer's new bytes.
struct NewBytesAccess {
    static NewBytes &Of(voidpf stream) { return *static_cast<NewBytes *>(stream); }

    static voidpf ZCALLBACK Open(voidpf opaque, const void *, int) { return opaque; }

    static uLong ZCALLBACK Read(voidpf, voidpf stream, void *buffer, uLong size) {
        NewBytes &s = Of(stream);
        return Copy(s.bytes_, s.position_, buffer, size);
    }

    static uLong ZCALLBACK Write(voidpf, voidpf stream, const void *buffer, uLong size) {
        NewBytes &s = Of(stream);
        // A failure sticks: later writes are refused too, so an archive with a hole in it cannot
        // pass for a complete one.
        if (s.failed_) return 0;
        const uint64_t end = s.position_ + size;
        if (end > kLargestArchive) {
            NoteFailure(Cause::NoSpace);
            s.failed_ = true;
            return 0;
        }
        // An exception must not travel through minizip's C code, so it becomes a noted cause and a
        // short write.
        try {
            if (end > s.bytes_.size()) {
                // Half again at a time: a writer holds the old bytes besides, and never
                // twice the new ones.
                if (end > s.bytes_.capacity())
                    s.bytes_.reserve(static_cast<size_t>(
                        std::min<uint64_t>(kLargestArchive, std::max<uint64_t>(end, s.bytes_.capacity() * 3 / 2))));
                s.bytes_.resize(static_cast<size_t>(end));
            }
        } catch (...) {
            NoteFailure(Cause::OutOfMemory);
            s.failed_ = true;
            return 0;
        }
        std::memcpy(s.bytes_.data() + s.position_, buffer, size);
        s.position_ = end;
        // The furthest point reached by writing; the starting bytes copied by the constructor do
        // not count. Close compares the final position with it.
        s.written_ = std::max(s.written_, end);
        return size;
    }

    static ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) { return Of(stream).position_; }

    static long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        NewBytes &s = Of(stream);
        return SeekIn(s.bytes_.size(), s.position_, offset, origin);
    }

    // Frees nothing, as the NewBytes belongs to the writer, who still has to call Take. If writing
    // reached 900 but the last write ended at 700, the bytes are cut to 700.
    static int ZCALLBACK Close(voidpf, voidpf stream) {
        NewBytes &s = Of(stream);
        // minizip's last write ends the archive, as with a file: what lies beyond is a
        // discarded entry's.
        if (!s.failed_ && s.position_ < s.written_) s.bytes_.resize(static_cast<size_t>(s.position_));
        return s.failed_ ? -1 : 0;
    }

    static int ZCALLBACK Error(voidpf, voidpf stream) { return Of(stream).failed_ ? 1 : 0; }
};

void Recognise() noexcept { recognised.store(true, std::memory_order_release); }

bool IsName(std::string_view path) noexcept {
    return recognised.load(std::memory_order_acquire) && path.substr(0, kPrefix.size()) == kPrefix;
}

// Copies shared pointers, not the archive, so the lock is held only briefly. A name that is not
// held gives a snapshot with null bytes.
Snapshot Find(std::string_view name) {
    Store &store = TheStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.held.find(name);
    if (it == store.held.end()) return Snapshot();
    return Snapshot{it->second.bytes, it->second.version, it->second.index};
}

// Stores the bytes whatever was there before and without regard to turns. A writer at work on the
// same name finds out through the new version, when its Replace returns false.
void Hold(std::string_view name, Bytes bytes) {
    Store &store = TheStore();
    std::string key(name);
    // Declared before the lock guard and therefore destroyed after it, so freeing a large archive
    // does not keep other threads waiting.
    Held previous;  // freed outside the lock
    const std::lock_guard<std::mutex> lock(store.mutex);
    Held &held = store.held[std::move(key)];
    previous = std::move(held);
    held = Held{std::move(bytes), ++store.versions, nullptr};
}

bool Drop(std::string_view name) {
    Store &store = TheStore();
    Held previous;
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.held.find(name);
    if (it == store.held.end()) return false;
    previous = std::move(it->second);
    store.held.erase(it);
    return true;
}

// Copied is the version the writer started from, 0 if the name was not held. If it copied version
// 3 and a Hold has since made it 4, or a Drop has removed the name, the numbers differ and the new
// bytes are not stored.
bool Replace(std::string_view name, uint64_t copied, Bytes bytes) {
    Store &store = TheStore();
    Held previous;
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.held.find(name);
    if ((it == store.held.end() ? 0 : it->second.version) != copied) return false;
    if (it == store.held.end()) {
        store.held.emplace(std::string(name), Held{std::move(bytes), ++store.versions, nullptr});
    } else {
        previous = std::move(it->second);
        it->second = Held{std::move(bytes), ++store.versions, nullptr};
    }
    return true;
}

// The index was built outside the lock, so it is kept only if the name still has the version it
// was built from. When two readers build one for the same version, the first stays and only that
// one is counted.
void KeepIndex(std::string_view name, uint64_t version, std::shared_ptr<const ArchiveIndex> index) {
    Store &store = TheStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.held.find(name);
    if (it == store.held.end() || it->second.version != version || it->second.index != nullptr) return;
    it->second.index = std::move(index);
    ++store.indexesKept;
}

uint64_t IndexesKept() noexcept {
    Store &store = TheStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    return store.indexesKept;
}

// No other thread may be inside a store function when this runs. Snapshots and open readers keep
// their own shares of the bytes; a later call starts an empty store with its counters at 0.
void ReleaseAll() noexcept {
    const std::lock_guard<std::mutex> lock(storeMutex);
    delete store;
    store = nullptr;
}

unzFile OpenForReading(const Bytes &bytes) {
    auto stream = std::make_unique<ReadStream>(ReadStream{bytes});
    zlib_filefunc64_def functions;
    functions.zopen64_file = OpenReading;
    functions.zread_file = ReadReading;
    functions.zwrite_file = WriteNothing;
    functions.ztell64_file = TellReading;
    functions.zseek64_file = SeekReading;
    functions.zclose_file = CloseReading;
    functions.zerror_file = NoError;
    functions.opaque = stream.get();
    const unzFile archive = unzOpen2_64("", &functions);
    if (archive == nullptr) return nullptr;
    // From here unzClose frees the stream through CloseReading. Until this point the unique_ptr
    // does, which covers the failed open above.
    stream->minizipOwns = true;
    stream.release();
    return archive;
}

// Waits until no writer has the name, with the mutex released meanwhile; a wait of 0 just tries
// once. Turns do not nest: a thread that already holds the turn waits out the time and gets false.
// The name need not be held.
bool TakeTurn(std::string_view name, uint32_t waitMilliseconds) {
    Store &store = TheStore();
    std::unique_lock<std::mutex> lock(store.mutex);
    const bool free = store.turnEnded.wait_for(lock, std::chrono::milliseconds(waitMilliseconds),
                                               [&] { return store.turns.find(name) == store.turns.end(); });
    if (!free) return false;
    store.turns.emplace(name);
    return true;
}

void EndTurn(std::string_view name) noexcept {
    Store &store = TheStore();
    {
        const std::lock_guard<std::mutex> lock(store.mutex);
        const auto it = store.turns.find(name);
        if (it == store.turns.end()) return;
        store.turns.erase(it);
    }
    // All names share one condition variable, so waking a single thread could pick one waiting for
    // another name and leave the right one asleep.
    store.turnEnded.notify_all();
}

// Held bytes are shared and constant, so a writer that changes an archive works on a full copy;
// null starts an empty one.
NewBytes::NewBytes(const std::string *start) {
    if (start != nullptr) bytes_ = *start;
}

zlib_filefunc64_def NewBytes::Functions() {
    zlib_filefunc64_def functions;
    functions.zopen64_file = NewBytesAccess::Open;
    functions.zread_file = NewBytesAccess::Read;
    functions.zwrite_file = NewBytesAccess::Write;
    functions.ztell64_file = NewBytesAccess::Tell;
    functions.zseek64_file = NewBytesAccess::Seek;
    functions.zclose_file = NewBytesAccess::Close;
    functions.zerror_file = NewBytesAccess::Error;
    // minizip keeps this address, so the object must neither move nor go away before the archive
    // is closed.
    functions.opaque = this;
    return functions;
}

// Call it once, after minizip has closed the archive: Close does the final trimming, and the bytes
// are moved out here.
Bytes NewBytes::Take() { return std::make_shared<const std::string>(std::move(bytes_)); }

}  // namespace quilvar::held

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_HoldArchive(const char *name, const void *block, int32_t length) {
    return quilvar::Reported<int32_t>(
        0, [](int32_t held) { return held == 0; },
        [&]() -> int32_t {
            using namespace quilvar;
            // Comes before the checks, so even a refused call turns on the recognition of held
            // names.
            held::Recognise();
            const std::string_view text = TextArgument(name);  // bytes, as every export compares them
            if (text.substr(0, held::kPrefix.size()) != held::kPrefix) {
                NoteFailure(Cause::NameRefused);
                return 0;
            }
            // A null block, whatever the length, or a length of -1 drops the name. A length of 0
            // with a block holds an empty archive instead.
            if (block == nullptr || length == -1) {
                if (held::Drop(text)) return 1;
                NoteFailure(Cause::NoSuchFile);
                return 0;
            }
            if (length < 0) return 0;
            // The block is copied, so the caller may reuse or free it after the call.
            held::Hold(text, std::make_shared<const std::string>(static_cast<const char *>(block),
                                                                 static_cast<size_t>(length)));
            return 1;
        });
}

// Returns the archive's full size even if the buffer is smaller: for 100 bytes and a length of 40,
// it copies 40 and returns 100. A length of 0 asks for the size alone. An archive not held gives
// -1; bad arguments or lack of memory give -2.
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_CopyHeldArchive(const char *name, void *buffer, int32_t length) {
    return quilvar::Reported<int32_t>(
        -2, [](int32_t size) { return size < 0; },
        [&]() -> int32_t {
            using namespace quilvar;
            if (length < 0 || (buffer == nullptr && length > 0)) return -2;
            // The snapshot's share keeps the bytes alive, so the copy below runs without the
            // store's lock.
            const held::Snapshot held = held::IsName(TextArgument(name)) ? held::Find(TextArgument(name))
                                                                         : held::Snapshot();
            if (held.bytes == nullptr) {
                NoteFailure(Cause::NoSuchFile);
                return -1;
            }
            const size_t size = held.bytes->size();
            if (length > 0) std::memcpy(buffer, held.bytes->data(), std::min(size, static_cast<size_t>(length)));
            return static_cast<int32_t>(size);
        });
}

}  // extern "C"
