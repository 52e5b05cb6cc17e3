// What the platform's load hooks call in the library above it: loading and unloading the
// library (or the program it is linked into), and a thread's end. Defined with the
// library's state.
#pragma once

namespace quilvar {

// Process attach and detach.
void LibraryLoad() noexcept;
void LibraryUnload() noexcept;

// A thread that held a result area (the value it stored with platform::SetThreadValue) ends.
void ReleaseResultArea(void *area) noexcept;

}  // namespace quilvar
