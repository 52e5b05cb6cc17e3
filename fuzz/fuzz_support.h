// What the fuzz targets share: a private scratch folder per process, the input written
// there as a file for the exports that take an archive path, and a hard stop for broken
// invariants (libFuzzer reports an abort as a crash, with the input that caused it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A fresh folder of this process's own below TMPDIR, removed at exit.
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
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quilvar-fuzz-XXXXXX";
        QUILVAR_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        root_ = pattern;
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
