// What the fuzz targets share: a private scratch folder per process, the input written
// there as a file for the exports that take an archive path, and a hard stop for broken
// invariants (libFuzzer, and the replay runner, report an abort as a crash with the input
// that caused it). Standard C++ only: the targets build with clang for libFuzzer and with
// g++ and mingw-w64 for the replay of their inputs in every test run.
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

    // Writes the input as the archive file and returns its path.
    std::string WriteArchive(const uint8_t *data, size_t size) const {
        const std::filesystem::path path = root_ / "input.zip";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
        out.close();
        QUILVAR_FUZZ_CHECK(out.good());
        return path.string();
    }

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

// One record for the whole run: the library owns its name string and reuses it.
inline FileInfo &Record() {
    static FileInfo record{};
    return record;
}

}  // namespace quilvar::fuzz
