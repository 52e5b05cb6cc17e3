// How a floor reaches the one above it: it cannot name what that floor defines, so it keeps
// a HandOver of the operations it needs, a struct of function pointers, and the floor above
// fills it at load, once, from a static object of its own:
//
//     const bool handedOver = (HandOverArchiveKeeper({ForgetArchive, ReleaseArchiveIndexes}), true);
//
// Until then the lower floor finds it empty and calls nothing. This is the only way up.
#pragma once

namespace quilvar::platform {

template <class Operations>
class HandOver {
public:
    // Constant: it holds nothing before any static object runs, whatever their order.
    constexpr HandOver() noexcept = default;
    void Take(const Operations &operations) noexcept {
        operations_ = operations;
        taken_ = true;
    }
    bool Taken() const noexcept { return taken_; }
    const Operations &Get() const noexcept { return operations_; }

private:
    Operations operations_{};
    bool taken_ = false;
};

// What the library above the platform does when it is loaded and unloaded (the library,
// or the program it is linked into), and when a thread that stored a value
// (SetThreadValue) ends.
struct LibraryHooks {
    void (*load)() noexcept = nullptr;
    void (*unload)() noexcept = nullptr;
    void (*threadEnded)(void *value) noexcept = nullptr;
};

// The library's hand-over. Its load runs once both the platform's own load (the system's
// load hook) and the hand-over have happened, whichever comes first.
void HandOverLibrary(const LibraryHooks &hooks) noexcept;

// For the system's load hooks alone: the platform's part of loading is done; the library is
// being unloaded; a thread that stored value ends.
void SystemLoaded() noexcept;
void SystemUnloading() noexcept;
void ThreadValueEnded(void *value) noexcept;

}  // namespace quilvar::platform
