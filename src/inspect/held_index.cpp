#include "held_index.h"

#include "failure.h"
#include "held_archives.h"

namespace quilvar {

std::shared_ptr<const ArchiveIndex> HeldIndexOf(std::string_view name, ArchiveReader *walked) {
    const held::Snapshot snapshot = held::Find(name);
    if (snapshot.bytes == nullptr) {
        NoteFailure(Cause::NoSuchFile);
        return nullptr;
    }
    if (snapshot.index != nullptr) {
        if (walked != nullptr) *walked = ArchiveReader::Adopting(held::OpenForReading(snapshot.bytes));
        return snapshot.index;
    }
    ArchiveReader reader = ArchiveReader::Adopting(held::OpenForReading(snapshot.bytes));
    if (!reader.IsOpen()) {
        NoteFailure(Cause::Damaged);
        return nullptr;
    }
    std::shared_ptr<const ArchiveIndex> index = WalkIndex(reader);
    held::KeepIndex(name, snapshot.version, index);
    if (walked != nullptr) *walked = std::move(reader);
    return index;
}

}  // namespace quilvar
