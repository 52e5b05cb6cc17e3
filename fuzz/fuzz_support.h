// What the fuzz targets share: a private scratch folder per process, the input held as an
// archive for the exports that take one, and a hard stop for broken invariants
// (libFuzzer, and the replay runner, report an abort as a crash with the input that caused
// it). Standard C++ only: the targets build with clang for libFuzzer and with g++ and
// mingw-w64 for the replay of their inputs in every test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "quilvar.h"

namespace quilvar::fuzz {

#define QUILVAR_FUZZ_CHECK(condition)                                                          \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The same password as the seed generator's password archives.
inline constexpr const char *kPassword = "secret";

// Removes a tree, read-only files and folders included.
inline void RemoveTree(const std::filesystem::path &path) {
    std::error_code error;
    if (std::filesystem::remove_all(path, error) != static_cast<std::uintmax_t>(-1) && !error) return;
    for (const auto &item : std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, error))
        std::filesystem::permissions(item.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                     error);
    std::filesystem::remove_all(path, error);
}

// A fresh folder of this process's own below the temporary folder (TMPDIR), removed at exit.
class Scratch {
public:
    static Scratch &Get() {
        static Scratch scratch;
        return scratch;
    }

    const std::filesystem::path &Root() const { return root_; }

private:
    Scratch() {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        QUILVAR_FUZZ_CHECK(!error);
        std::random_device random;
        // create_directory is false for a name that exists: another process's folder.
        for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / ("quilvar-fuzz-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, error)) root_ = candidate;
        }
        QUILVAR_FUZZ_CHECK(!root_.empty());
    }
    ~Scratch() { RemoveTree(root_); }

    std::filesystem::path root_;
};

// One input as the archive named Path() while it lives: an archive held in memory, so that
// an input costs no file and no system call. Each input gets a name of its own, and when it
// goes nothing of it stays in the library (its index goes with its bytes): every input runs
// as the first would, and frees what it allocated, as libFuzzer's leak check expects.
class Input {
public:
    Input(const uint8_t *data, size_t size) {
        static unsigned long count = 0;
        path_ = "?held:input-" + std::to_string(++count) + ".zip";
        QUILVAR_FUZZ_CHECK(size <= 0x7FFFFFFF);
        QUILVAR_FUZZ_CHECK(QuilvarDLL_HoldArchive(path_.c_str(), data, static_cast<int32_t>(size)) == 1);
    }
    ~Input() { QuilvarDLL_HoldArchive(path_.c_str(), nullptr, -1); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// One record for the whole run: the library owns its name string and reuses it.
inline FileInfo &Record() {
    static FileInfo record{};
    return record;
}

}  // namespace quilvar::fuzz
