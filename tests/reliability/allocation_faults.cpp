#include "allocation_faults.h"

#include <cstdlib>
#include <new>

#include "zip.h"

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
// C allocations of this size are neither counted nor failed (any size for kAnySize).
size_t shieldedSize = 0;
constexpr size_t kAnySize = static_cast<size_t>(-1);

// Counts one allocation; true when it is the one to fail.
bool Injected() {
    if (!counting) return false;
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

namespace quilvar::test::allocation {
namespace {

bool Shielded(size_t size) { return shieldedSize == kAnySize || (shieldedSize != 0 && size == shieldedSize); }

// minizip 1.3.1 uses two of its blocks without checking them: the central-directory
// header block of a new entry (zipOpenNewFileInZip4_64) and the read buffer for the
// central directory of an archive opened for appending (4,080 bytes, in zipOpen3). Those
// allocations are not failed, so the sweep reaches the ones minizip does check.
class Shield {
public:
    explicit Shield(size_t size) : saved_(shieldedSize) { shieldedSize = size; }
    ~Shield() { shieldedSize = saved_; }
    Shield(const Shield &) = delete;
    Shield &operator=(const Shield &) = delete;

private:
    size_t saved_;
};

}  // namespace
}  // namespace quilvar::test::allocation

extern "C" {

zipFile __real_zipOpen2_64(const void *path, int append, zipcharpc *comment, zlib_filefunc64_def *functions);
int __real_zipOpenNewFileInZip4_64(zipFile file, const char *name, const zip_fileinfo *info, const void *localExtra,
                                   uInt localExtraSize, const void *globalExtra, uInt globalExtraSize,
                                   const char *comment, int method, int level, int raw, int windowBits, int memLevel,
                                   int strategy, const char *password, uLong crc, uLong versionMadeBy, uLong flagBase,
                                   int zip64);

zipFile __wrap_zipOpen2_64(const void *path, int append, zipcharpc *comment, zlib_filefunc64_def *functions) {
    const alloc::Shield shield(4096 - 4 * 4);  // SIZEDATA_INDATABLOCK
    return __real_zipOpen2_64(path, append, comment, functions);
}

int __wrap_zipOpenNewFileInZip4_64(zipFile file, const char *name, const zip_fileinfo *info, const void *localExtra,
                                   uInt localExtraSize, const void *globalExtra, uInt globalExtraSize,
                                   const char *comment, int method, int level, int raw, int windowBits, int memLevel,
                                   int strategy, const char *password, uLong crc, uLong versionMadeBy, uLong flagBase,
                                   int zip64) {
    const alloc::Shield shield(alloc::kAnySize);
    return __real_zipOpenNewFileInZip4_64(file, name, info, localExtra, localExtraSize, globalExtra, globalExtraSize,
                                          comment, method, level, raw, windowBits, memLevel, strategy, password, crc,
                                          versionMadeBy, flagBase, zip64);
}

void *__wrap_malloc(size_t size) {
    return alloc::Shielded(size) ? alloc::AllocateUncounted(size) : alloc::Allocate(size);
}

void *__wrap_calloc(size_t count, size_t size) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
    void *block = alloc::Shielded(count * size) ? alloc::AllocateUncounted(count * size) : alloc::Allocate(count * size);
    if (block != nullptr) __builtin_memset(block, 0, count * size);
    return block;
}

void *__wrap_realloc(void *block, size_t size) {
    if (block == nullptr) return alloc::Allocate(size);
    if (alloc::Injected()) return nullptr;  // the old block stays
    return __real_realloc(block, size == 0 ? 1 : size);
}

void __wrap_free(void *block) { alloc::Release(block); }

}  // extern "C"
