// Entries read in bounded memory: small ones into a block, bigger ones through a file in a
// temporary folder of their own, so that an entry's declared size never decides how much
// memory the tool takes.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

namespace fs = std::filesystem;

// A folder that is gone, with what is in it, when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        std::error_code error;
        const fs::path base = fs::temp_directory_path(error);
        if (error) return;
        std::random_device random;
        for (int attempt = 0; attempt < 20 && path_.empty(); ++attempt) {
            const fs::path candidate = base / ("quilvar-" + std::to_string(random()));
            if (fs::create_directory(candidate, error) && !error) path_ = candidate;
        }
    }
    ~ScratchFolder() {
        if (path_.empty()) return;
        std::error_code error;
        // The entry's attributes may have made its file read-only.
        for (auto it = fs::directory_iterator(path_, error); !error && it != fs::directory_iterator();
             it.increment(error))
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, error);
        fs::remove_all(path_, error);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const fs::path &Path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

EntryRead ReadEntryBounded(const std::string &archive, int32_t index, uint32_t size, std::FILE *out) {
    if (size <= kEntryBlockBound) {
        std::vector<char> block(size + 1);
        const int32_t result = QuilvarDLL_ExtractMemory(archive.c_str(), index, block.data(),
                                                        static_cast<int32_t>(size));
        if (result != static_cast<int32_t>(size)) return {EntryRead::Damaged, result < 0 ? result : -3};
        if (out != nullptr && (std::fwrite(block.data(), 1, size, out) != size || std::fflush(out) != 0))
            return {EntryRead::OutputFailed, 0};
        return {EntryRead::Ok, 0};
    }
    ScratchFolder scratch;
    if (scratch.Path().empty()) return {EntryRead::NoScratch, 0};
    // The library tells only that the copy failed: a disk without room for it is told
    // apart first, and again after a failure (others may have filled it meanwhile).
    const auto room = [&](uintmax_t margin) {
        std::error_code error;
        const fs::space_info space = fs::space(scratch.Path(), error);
        return error || space.available >= size + margin;
    };
    if (!room(0)) return {EntryRead::NoRoom, 0};
    const std::string folder = scratch.Path().string();
    if (QuilvarDLL_ExtractFile(archive.c_str(), index, folder.c_str(), 0, 0) != 1)
        return room(1u << 20) ? EntryRead{EntryRead::Damaged, -3} : EntryRead{EntryRead::NoRoom, 0};
    if (out == nullptr) return {EntryRead::Ok, 0};
    std::error_code error;
    for (auto it = fs::directory_iterator(scratch.Path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::FILE *in = std::fopen(it->path().string().c_str(), "rb");
        if (in == nullptr) return {EntryRead::NoScratch, 0};
        std::vector<char> block(1 << 16);
        size_t count;
        bool ok = true;
        while (ok && (count = std::fread(block.data(), 1, block.size(), in)) > 0)
            ok = std::fwrite(block.data(), 1, count, out) == count;
        const bool readOk = std::ferror(in) == 0;
        std::fclose(in);
        if (!ok || std::fflush(out) != 0) return {EntryRead::OutputFailed, 0};
        return readOk ? EntryRead{EntryRead::Ok, 0} : EntryRead{EntryRead::NoScratch, 0};
    }
    return {EntryRead::NoScratch, 0};
}

}  // namespace quilvar::tool
