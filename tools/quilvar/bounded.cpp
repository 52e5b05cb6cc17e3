// Entries read in bounded memory: small ones into a block, bigger ones through a file in a
// temporary folder of their own, so that an entry's declared size never decides how much
// memory the tool takes.
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// A folder that is gone, with what is in it, when the object goes.
class ScratchFolder {
public:
    ScratchFolder() : path_(MakeScratchFolder()) {}
    ~ScratchFolder() {
        if (!path_.empty()) RemoveScratchFolder(path_);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

EntryRead ReadEntryBounded(const std::string &archive, int32_t index, uint32_t size, std::FILE *out) {
    if (size <= kEntryBlockBound) {
        std::vector<char> block(size + 1);
        const int32_t result = QuilvarDLL_ExtractMemory(archive.c_str(), index, block.data(),
                                                        static_cast<int32_t>(size));
        if (result != static_cast<int32_t>(size))
            return {EntryRead::Damaged, result < 0 ? result : -3, QuilvarDLL_GetLastFailure()};
        if (out != nullptr && (std::fwrite(block.data(), 1, size, out) != size || std::fflush(out) != 0))
            return {EntryRead::OutputFailed, 0};
        return {EntryRead::Ok, 0};
    }
    ScratchFolder scratch;
    if (scratch.Path().empty()) return {EntryRead::NoScratch, 0};
    // The library tells only that the copy failed: a disk without room for it is told
    // apart first, and again after a failure (others may have filled it meanwhile).
    const auto room = [&](long long margin) {
        const long long available = AvailableBytes(scratch.Path());
        return available < 0 || available >= static_cast<long long>(size) + margin;
    };
    if (!room(0)) return {EntryRead::NoRoom, 0};
    if (QuilvarDLL_ExtractFile(archive.c_str(), index, scratch.Path().c_str(), 0, 0) != 1) {
        const int32_t cause = QuilvarDLL_GetLastFailure();
        if (cause == QUILVAR_CAUSE_NO_SPACE || !room(1u << 20)) return {EntryRead::NoRoom, 0};
        return {EntryRead::Damaged, -3, cause};
    }
    if (out == nullptr) return {EntryRead::Ok, 0};
    std::vector<FolderItem> items;
    if (!ListFolder(scratch.Path(), items)) return {EntryRead::NoScratch, 0};
    for (const FolderItem &item : items) {
        std::FILE *in = OpenFile(scratch.Path() + "/" + item.name, "rb");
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
