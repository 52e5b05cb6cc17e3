#include "library_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "archive_file.h"
#include "boundary.h"
#include "hand_over.h"
#include "held_archives.h"
#include "platform.h"

namespace quilvar {
namespace {

// The library's private storage. It lives in a static block and is constructed at load,
// so that it never depends on the order in which static objects are built or torn down.
struct Storage {
    LibraryState state;
    std::mutex areasMutex;
    std::vector<std::string *> areas;  // every thread's result area
    // The strings in callers' records. The inspection functions may run on several
    // threads at once, so these have a lock of their own.
    std::mutex callerStringsMutex;
    std::unordered_set<void *> callerStrings;
};

alignas(Storage) unsigned char storageBlock[sizeof(Storage)];
Storage *storage = nullptr;

// A fork takes the storage's locks first, so that the child gets them free.
void LockStorageForFork() noexcept {
    if (storage == nullptr) return;
    storage->areasMutex.lock();
    storage->callerStringsMutex.lock();
}
void UnlockStorageAfterFork() noexcept {
    if (storage == nullptr) return;
    storage->callerStringsMutex.unlock();
    storage->areasMutex.unlock();
}
const bool forkWatched = (platform::WatchForks({LockStorageForFork, UnlockStorageAfterFork, UnlockStorageAfterFork}),
                          true);

void ForgetArea(std::string *area) {
    std::lock_guard<std::mutex> lock(storage->areasMutex);
    auto &areas = storage->areas;
    areas.erase(std::remove(areas.begin(), areas.end(), area), areas.end());
}

}  // namespace

LibraryState &State() noexcept { return storage->state; }

void LibraryLoad() noexcept {
    if (storage != nullptr) return;
    storage = new (storageBlock) Storage();
    LibraryState &state = storage->state;
    state.compressionMethod = QUILVAR_METHOD_DEFLATED;
    state.versionText = "2.00";
}

void LibraryUnload() noexcept {
    if (storage == nullptr) return;
    ReleaseKeptArchives();
    held::ReleaseAll();
    // No file outlives the call that opened it, so there is none to close here. The two
    // open archives (slots/slots.h) stay as they are: callers close them before they
    // unload the library.
    for (std::string *area : storage->areas) delete area;
    storage->areas.clear();
    for (void *block : storage->callerStrings) std::free(block);
    storage->callerStrings.clear();
    platform::SetThreadValue(nullptr);  // the unloading thread's area is gone too
    storage->~Storage();
    storage = nullptr;
}

const char *ReturnText(std::string_view text) noexcept {
    try {
        auto *area = static_cast<std::string *>(platform::ThreadValue());
        if (area == nullptr) {
            if (storage == nullptr) return "";
            auto created = std::make_unique<std::string>();
            {
                std::lock_guard<std::mutex> lock(storage->areasMutex);
                storage->areas.push_back(created.get());
            }
            if (!platform::SetThreadValue(created.get())) {
                ForgetArea(created.get());
                return "";
            }
            area = created.release();
        }
        area->assign(text);
        return area->c_str();
    } catch (...) {
        return "";
    }
}

char *StoreCallerString(char *block, std::string_view text) noexcept {
    if (storage == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(storage->callerStringsMutex);
        auto &owned = storage->callerStrings;
        owned.reserve(owned.size() + 1);  // no rehash, so re-inserting a node cannot fail
        char *stored = nullptr;
        if (block != nullptr && owned.count(block) != 0) {
            auto node = owned.extract(block);
            stored = static_cast<char *>(std::realloc(block, text.size() + 1));
            node.value() = stored != nullptr ? stored : block;
            owned.insert(std::move(node));
            if (stored == nullptr) return nullptr;
        } else {
            stored = static_cast<char *>(std::malloc(text.size() + 1));
            if (stored == nullptr) return nullptr;
            try {
                owned.insert(stored);
            } catch (...) {
                std::free(stored);
                throw;
            }
        }
        std::memcpy(stored, text.data(), text.size());
        stored[text.size()] = '\0';
        return stored;
    } catch (...) {
        return nullptr;
    }
}

void ReleaseResultArea(void *area) noexcept {
    if (storage == nullptr || area == nullptr) return;
    auto *text = static_cast<std::string *>(area);
    ForgetArea(text);
    delete text;
}

size_t LiveResultAreas() noexcept {
    if (storage == nullptr) return 0;
    std::lock_guard<std::mutex> lock(storage->areasMutex);
    return storage->areas.size();
}

namespace {

// The platform runs the library's load, unload and thread ends through these.
const bool handedOver = (platform::HandOverLibrary({LibraryLoad, LibraryUnload, ReleaseResultArea}), true);

}  // namespace

}  // namespace quilvar

using quilvar::State;

extern "C" {

QUILVAR_API const char *QUILVAR_CALL QuilvarDLL_GetVersion(void) { return quilvar::ReturnText(State().versionText); }

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetArchivePassword(const char *password) {
    const std::string_view text = quilvar::TextArgument(password);
    return quilvar::Guarded<int32_t>(0, [&] {
        quilvar::LibraryState &state = State();
        // Byte for byte: a password is never converted or trimmed. When the copy cannot be
        // made, the password set before stays.
        state.password.assign(text);
        state.passwordSet = state.password.empty() ? 0 : 1;
        return 0;
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetCompressionAlgorithm(int32_t method) {
    if (method == QUILVAR_METHOD_STORED || method == QUILVAR_METHOD_DEFLATED) State().compressionMethod = method;
    return 0;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetCompressionCallback(CompressionCallback callback) {
    if (quilvar::platform::IsCodeAddress(reinterpret_cast<const void *>(callback)))
        State().compressionCallback = callback;
    return 0;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetProgressionCallback(ProgressionCallback callback) {
    if (quilvar::platform::IsCodeAddress(reinterpret_cast<const void *>(callback)))
        State().progressionCallback = callback;
    return 0;
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetLastFailure(void) {
    return static_cast<int32_t>(quilvar::LastFailure());
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetOption(int32_t option, int32_t value) {
    return quilvar::Reported<int32_t>(-1, quilvar::IsNonZero, [&] {
        using quilvar::ToldByResult;
        switch (option) {
        case QUILVAR_OPTION_BLOCK_PAUSE:
            if (value < 0 || value > 1000) return ToldByResult(-1);
            State().blockPauseMilliseconds = static_cast<uint32_t>(value);
            return 0;
        case QUILVAR_OPTION_EXISTING_TARGETS:
            // Never replacing is decided at the exclusive create of each target.
            if (value != QUILVAR_REPLACE_EXISTING && value != QUILVAR_KEEP_EXISTING) return ToldByResult(-1);
            State().neverReplace = value == QUILVAR_KEEP_EXISTING;
            return 0;
        case QUILVAR_OPTION_EMPTY_COMMENT:
            if (value != QUILVAR_KEEP_COMMENT && value != QUILVAR_CLEAR_COMMENT) return ToldByResult(-1);
            State().emptyCommentClears = value == QUILVAR_CLEAR_COMMENT;
            return 0;
        default:
            return ToldByResult(-1);
        }
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetTextEncoding(int32_t codePage) {
    return quilvar::Reported<int32_t>(-1, quilvar::IsNonZero, [&] {
        const int32_t before = quilvar::platform::CallerCodePage();
        if (!quilvar::platform::SetCallerCodePage(codePage)) return quilvar::ToldByResult(-1);
        // The kept indexes hold the names as the caller's code page shows them.
        if (codePage != before) quilvar::ReleaseKeptArchives();
        return 0;
    });
}

}  // extern "C"
