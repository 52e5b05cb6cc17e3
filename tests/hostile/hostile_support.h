// What the hostile-input tests share: content, listings, limits and the settings reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quilvar::test::hostile {

// Bytes deflate cannot shrink, and text it can (so that damage lands in coded data).
std::string Noise(size_t size, unsigned seed = 1);
std::string Text(size_t size);

// Every item below root (only its own items unless deep), relative paths with "/", sorted;
// links are listed, not followed.
std::vector<std::string> Listing(const std::filesystem::path &root, bool deep = true);

// Default settings, no callbacks, both archive slots closed.
void ResetLibrary();

// While it lives, files of the process cannot grow past bytes (0: no limit): a full disk
// as far as the process can tell. Only where the system has such a limit (POSIX).
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    bool active_ = false;
    uint64_t saved_ = 0;
    void (*handler_)(int) = nullptr;
};

}  // namespace quilvar::test::hostile
