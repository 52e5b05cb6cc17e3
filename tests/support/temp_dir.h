// Fixtures made fresh by each test in a temporary folder of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quilvar::test {

// A fresh, empty folder, removed with everything in it (read-only files included) when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &Path() const { return path_; }
    // The path of a name inside the folder, as the library takes it.
    std::string operator/(std::string_view name) const;

    // Writes a file (with its folders) and returns its path.
    std::string WriteFile(std::string_view name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

std::string ReadFile(const std::string &path);

// Every item below root (only its own items unless deep), relative paths with "/", sorted;
// links are listed, not followed.
std::vector<std::string> Listing(const std::filesystem::path &root, bool deep = true);

// True when the process can write a file that has no write permission (root on POSIX):
// tests of what the system itself refuses then skip.
bool SystemIgnoresReadOnly();

}  // namespace quilvar::test
