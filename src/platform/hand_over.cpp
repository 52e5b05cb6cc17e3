/*
 * Joins two events that may come in either order: each sets its own flag, then tries
 * LoadWhenReady, which returns until both have happened.
 */
#include "hand_over.h"

namespace quilvar::platform {
namespace {

constinit HandOver<LibraryHooks> library;
bool systemLoaded = false;
bool libraryLoaded = false;

void LoadWhenReady() noexcept {
    if (!systemLoaded || !library.Taken() || libraryLoaded) return;
    // Set before the hook runs, so that a nested attempt returns at once.
    libraryLoaded = true;
    if (library.Get().load != nullptr) library.Get().load();
}

}  // namespace

void HandOverLibrary(const LibraryHooks &hooks) noexcept {
    library.Take(hooks);
    LoadWhenReady();
}

void SystemLoaded() noexcept {
    systemLoaded = true;
    LoadWhenReady();
}

void SystemUnloading() noexcept {
    if (libraryLoaded && library.Get().unload != nullptr) library.Get().unload();
    // The hooks stay taken, so another SystemLoaded would run load again.
    libraryLoaded = false;
    systemLoaded = false;
}

void ThreadValueEnded(void *value) noexcept {
    if (library.Taken() && library.Get().threadEnded != nullptr) library.Get().threadEnded(value);
}

}  // namespace quilvar::platform
