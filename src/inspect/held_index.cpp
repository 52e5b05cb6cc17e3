#include "held_index.h"

#include "archive_file.h"
#include "failure.h"
#include "held_archives.h"

namespace quilvar {

std::shared_ptr<const ArchiveIndex> HeldIndexOf(std::string_view name) {
    const held::Snapshot snapshot = held::Find(name);
    if (snapshot.bytes == nullptr) {
        NoteFailure(Cause::NoSuchFile);
        return nullptr;
    }
    if (snapshot.index != nullptr) return snapshot.index;
    // All of the bytes in memory: the walk and every entry's reads need no file.
    auto bytes = std::make_shared<ArchiveBytes>();
    bytes->stamp.size = static_cast<int64_t>(snapshot.bytes->size());
    bytes->tail = snapshot.bytes;
    std::shared_ptr<const ArchiveIndex> index = BuildIndex(name, std::move(bytes));
    if (index == nullptr) {
        NoteFailure(Cause::Damaged);
        return nullptr;
    }
    held::KeepIndex(name, snapshot.version, index);
    return index;
}

}  // namespace quilvar
