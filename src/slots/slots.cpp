#include "slots.h"

#include <new>
#include <vector>

#include "entry_header.h"
#include "platform.h"

namespace quilvar {
namespace {

// Built in static blocks at their first use and never destroyed, so that no handle is
// closed behind the caller's back when the process or the library goes.
struct Slots {
    ReadSlot read;
    WriteSlot write;
};

alignas(Slots) unsigned char slotsBlock[sizeof(Slots)];

Slots &TheSlots() noexcept {
    static Slots *const slots = new (slotsBlock) Slots();
    return *slots;
}

// What dead slots held: kept as they were and never freed, since freeing them would close
// (or, for a session, commit or remove) what is the parent's.
template <class Held>
void Bury(Held &held) {
    static auto *const graves = new std::vector<Held>;
    graves->push_back(std::move(held));
}

void KillSlotsInChild() noexcept {
    TheSlots().read.Die();
    TheSlots().write.Die();
}
const bool forkWatched = (platform::WatchForks({nullptr, nullptr, KillSlotsInChild}), true);

}  // namespace

ReadSlot &TheReadSlot() noexcept { return TheSlots().read; }
WriteSlot &TheWriteSlot() noexcept { return TheSlots().write; }

unzFile ReadSlot::Open(std::string_view path) {
    if (dead_) {
        Bury(archive_);
        dead_ = false;
    }
    Close();
    archive_.reset(OpenArchive(path));
    if (archive_ != nullptr) {
        overlaps_.emplace();
        entries_ = CountEntries(Handle());
        unzGoToFirstFile(Handle());  // current again, as opening left it
    }
    return Handle();
}

void ReadSlot::Close() noexcept {
    if (dead_) return;
    archive_.reset();
    entries_ = 0;
    overlaps_.reset();
    comment_.clear();
}

zipFile WriteSlot::Open(std::string_view path, int append) {
    if (dead_) {
        Bury(update_);
        dead_ = false;
    }
    Close("");
    update_ = ArchiveUpdate::Open(path, append, Updater::Session);
    return Handle();
}

bool WriteSlot::Abandon() noexcept {
    if (dead_) return false;
    const std::unique_ptr<ArchiveUpdate> update = std::move(update_);
    if (update == nullptr) return false;
    update->Abandon();
    return true;
}

bool WriteSlot::Close(std::string_view comment, bool clearsComment) {
    if (dead_) return false;
    const std::unique_ptr<ArchiveUpdate> update = std::move(update_);
    if (update == nullptr) return true;
    // minizip writes the comment the archive had for none, and none for "".
    if (comment.empty()) return update->Commit(clearsComment ? "" : nullptr);
    // The end record holds the comment's length in 16 bits. Without memory for the cut
    // copy, the session fails like any other that could not be written.
    std::string cut;
    try {
        cut.assign(comment.substr(0, kLongestComment));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return update->Commit(cut.c_str());
}

}  // namespace quilvar
