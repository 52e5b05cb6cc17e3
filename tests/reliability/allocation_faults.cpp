/*
 * Counts allocations, makes a chosen one fail and keeps the number of blocks in use. The operators
 * new and the wrapped malloc and calloc go through Allocate, which asks Injected first and takes
 * memory from __real_malloc only if this one is not to fail. The operators delete and the wrapped
 * free end in Release, so live rises and falls in one place for C and C++ blocks alike. Fail comes
 * before the code under test and Stop after it, while live moves whether counting is on or off.
 */
#include "allocation_faults.h"

#include <cstdlib>
#include <new>

extern "C" {
void *__real_malloc(size_t size);
void *__real_realloc(void *block, size_t size);
void *__real_calloc(size_t count, size_t size);
void __real_free(void *block);
}

namespace quilvar::test::allocation {
namespace {

// Plain globals: the program is single-threaded while it counts, and they must work
// before any constructor has run.
bool counting = false;
long failAt = 0;
long seen = 0;
long live = 0;

// Counts one allocation; true when it is the one to fail.
bool Injected() {
    if (!counting) return false;
    // The fault strikes once: after Fail(3), calls 1 and 2 pass, call 3 fails and call 4 passes
    // again. As seen is already 1 at the first comparison, failAt 0 never matches.
    return ++seen == failAt;
}

}  // namespace

void Fail(long n) {
    failAt = n;
    seen = 0;
    counting = true;
}

long Stop() {
    counting = false;
    return seen;
}

long Live() { return live; }

void *AllocateUncounted(size_t size);

void *Allocate(size_t size) {
    if (Injected()) return nullptr;
    return AllocateUncounted(size);
}

void *AllocateUncounted(size_t size) {
    // malloc(0) may return null, which operator new would take for a failure, so an empty request
    // gets one byte.
    void *block = __real_malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++live;
    return block;
}

void Release(void *block) {
    if (block == nullptr) return;
    --live;
    __real_free(block);
}

}  // namespace quilvar::test::allocation

namespace alloc = quilvar::test::allocation;

void *operator new(size_t size) {
    if (void *block = alloc::Allocate(size)) return block;
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    if (void *block = alloc::Allocate(size)) return block;
    throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept { return alloc::Allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return alloc::Allocate(size); }
void operator delete(void *block) noexcept { alloc::Release(block); }
void operator delete[](void *block) noexcept { alloc::Release(block); }
void operator delete(void *block, size_t) noexcept { alloc::Release(block); }
void operator delete[](void *block, size_t) noexcept { alloc::Release(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { alloc::Release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { alloc::Release(block); }

extern "C" {

void *__wrap_malloc(size_t size) { return alloc::Allocate(size); }

void *__wrap_calloc(size_t count, size_t size) {
    // Tested before the product is formed, which would otherwise wrap round to a small block. A
    // refusal here is not counted as an allocation.
    if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
    void *block = alloc::Allocate(count * size);
    if (block != nullptr) __builtin_memset(block, 0, count * size);
    return block;
}

void *__wrap_realloc(void *block, size_t size) {
    if (block == nullptr) return alloc::Allocate(size);
    // A resize is counted as an allocation, but live stays: one block goes in and one comes out.
    if (alloc::Injected()) return nullptr;  // the old block stays
    // Size 0 could free the block in the C library, and live would then be one too high.
    return __real_realloc(block, size == 0 ? 1 : size);
}

void __wrap_free(void *block) { alloc::Release(block); }

}  // extern "C"
