// Pattern extraction into a fresh folder. Whatever the stored names say, nothing may be
// created outside that folder, and nothing there may be a link.
#include <filesystem>
#include <string>

#include "fuzz_support.h"

using namespace quilvar::fuzz;
namespace fs = std::filesystem;

namespace {

// The scratch folder holds the destination, nothing else (the input is held in memory).
void CheckContained(const fs::path &root, const fs::path &destination) {
    for (const auto &item : fs::directory_iterator(root)) {
        if (item.path() != destination) {
            std::fprintf(stderr, "written outside the destination: %s\n", item.path().string().c_str());
            std::abort();
        }
    }
    std::error_code error;
    if (!fs::exists(destination, error)) return;
    for (auto it = fs::recursive_directory_iterator(destination, error); !error && it != fs::end(it);
         it.increment(error)) {
        QUILVAR_FUZZ_CHECK(!it->is_symlink());
    }
}

void ExtractInto(const char *archive, const char *pattern, int32_t pathMode, const char *password) {
    Scratch &scratch = Scratch::Get();
    const fs::path destination = scratch.Root() / "out";
    QuilvarDLL_SetArchivePassword(password);
    const int32_t extracted = QuilvarDLL_ExtractFiles(archive, pattern, destination.string().c_str(), pathMode, 0);
    QUILVAR_FUZZ_CHECK(extracted >= 0);
    CheckContained(scratch.Root(), destination);
    RemoveTree(destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input input(data, size);
    const std::string &archive = input.Path();
    ExtractInto(archive.c_str(), "*.*", 1, nullptr);
    ExtractInto(archive.c_str(), "*", 0, kPassword);
    ExtractInto(archive.c_str(), "*.txt", 1, kPassword);
    QuilvarDLL_SetArchivePassword(nullptr);
    return 0;
}
