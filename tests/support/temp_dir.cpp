/*
 * Gives a test a folder of its own and the helpers to fill, read and list it. The constructor
 * makes the folder, and the destructor hands it to RemoveTree, which copes with read-only content.
 */
#include "temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "test_platform.h"

namespace fs = std::filesystem;

namespace quilvar::test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // The random part keeps processes running side by side apart, the counter the folders within
    // one process, across threads too.
    const auto tag = std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = fs::temp_directory_path() / ("quilvar-test-" + tag);
    fs::create_directories(path_);
}

TempDir::~TempDir() { RemoveTree(path_.string()); }

// An absolute name would replace the folder's path, as the filesystem operator does.
std::string TempDir::operator/(std::string_view name) const { return (path_ / fs::path(std::string(name))).string(); }

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
    const fs::path path = path_ / fs::path(std::string(name));
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return path.string();
}

std::string ReadFile(const std::string &path) {
    // Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Listing(const fs::path &root, bool deep) {
    std::vector<std::string> out;
    // A root that cannot be opened gives an empty list, not an exception.
    std::error_code error;
    if (deep) {
        for (auto it = fs::recursive_directory_iterator(root, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            out.push_back(fs::relative(it->path(), root).generic_string());
    } else {
        for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator();
             it.increment(error))
            out.push_back(it->path().filename().generic_string());
    }
    // Directory order is unspecified, so tests could not compare the lists unsorted.
    std::sort(out.begin(), out.end());
    return out;
}

bool SystemIgnoresReadOnly() {
    TempDir dir;
    const std::string path = dir.WriteFile("probe", "x");
    // Nobody may write the probe now; whether it still opens for appending is the answer.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    return out.is_open();
}

}  // namespace quilvar::test
