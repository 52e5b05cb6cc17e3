// The two open-archive slots: the read archive (QuilvarDLL_Archive_Read and the calls on
// it) and the write archive (QuilvarDLL_Archive_Create and the calls on it), the only
// handles that outlive a call. Each slot owns its handle and what is cached about it, and
// knows whether a call that calls back works on it. Nothing guards them against
// overlapping calls, which callers serialize.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive_file.h"
#include "archive_index.h"
#include "failure.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

// The longest archive comment an archive can hold; longer ones are cut to it.
inline constexpr size_t kLongestComment = 0xFFFF;

// What every call on a slot shares: the busy flag, set for the length of a call that uses
// the slot, so that a call from one of its callbacks may not close, replace or move it.
class Slot {
public:
    bool Busy() const { return busy_; }
    // What a slot held when the process forked belongs to the parent: in the child the
    // slot is dead, and nothing of it is ever committed, removed, unlocked or read. Calls
    // on it fail as on an empty slot (Close and Abandon too); opening another archive
    // drops it without a close.
    bool Dead() const { return dead_; }

protected:
    // Runs work(slot) with the slot marked busy; noArchive when the slot is empty or dead,
    // busy when a call works on it already. Each export has its own two answers, which say
    // all there is to say: the cause reads "none".
    template <class Self, class Result, class Work>
    static Result UseSlot(Self &slot, Result noArchive, Result busy, Work &work) {
        if (!slot.IsOpen() || slot.dead_ || slot.busy_) {
            NoteFailure(Cause::None);
            return slot.IsOpen() && !slot.dead_ ? busy : noArchive;
        }
        const Mark mark(slot.busy_);
        return work(slot);
    }

private:
    class Mark {
    public:
        explicit Mark(bool &flag) noexcept : flag_(flag) { flag_ = true; }
        ~Mark() { flag_ = false; }
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;

    private:
        bool &flag_;
    };

    bool busy_ = false;

protected:
    // In a forked child: the slot is dead if it held anything; a call under way belongs to
    // a thread the child lacks.
    void Die(bool holding) noexcept {
        dead_ = holding;
        busy_ = false;
    }
    bool dead_ = false;
};

class ReadSlot : public Slot {
public:
    bool IsOpen() const { return archive_ != nullptr; }
    unzFile Handle() const { return archive_.get(); }
    // The records of its central directory, counted at opening.
    uint64_t Entries() const { return entries_; }
    // The archive comment the last QuilvarDLL_Archive_GlobalComment read.
    std::string &Comment() { return comment_; }

    // Closes the archive there is and opens the one at path in its place, its first entry
    // current; the handle, or null when it cannot be opened (the slot is empty then).
    unzFile Open(std::string_view path);
    void Close() noexcept;
    void Die() noexcept { Slot::Die(archive_ != nullptr); }

    // The entries that must not be extracted, worked out at the first question after
    // opening; only while the slot is open.
    const Overlaps &Overlapping() const { return *overlaps_; }

    template <class Result, class Work>
    Result Use(Result noArchive, Result busy, Work &&work) {
        return UseSlot(*this, noArchive, busy, work);
    }

private:
    struct Closer {
        void operator()(void *archive) const noexcept { unzClose(archive); }
    };
    std::unique_ptr<void, Closer> archive_;
    uint64_t entries_ = 0;
    std::optional<Overlaps> overlaps_;
    std::string comment_;
};

class WriteSlot : public Slot {
public:
    bool IsOpen() const { return update_ != nullptr; }
    zipFile Handle() const { return update_ != nullptr ? update_->Handle() : nullptr; }
    // What the archive is written through: its file, and the archive it will replace.
    ArchiveUpdate &Update() { return *update_; }

    // Closes the archive there is, without a comment, and opens the one at path in its
    // place with minizip's append status; the handle, or null (the slot is empty then).
    zipFile Open(std::string_view path, int append);
    // Closes the archive with a comment (none when empty, unless clearsComment: then the
    // empty one) and empties the slot. True when the archive on disk is the complete new
    // one, or there was none; otherwise it is as it was before the session (a device: as
    // far as it got).
    bool Close(std::string_view comment, bool clearsComment = false);
    // Empties the slot without a commit: the archive on disk stays as it was before the
    // session. False when the slot was empty.
    bool Abandon() noexcept;
    void Die() noexcept { Slot::Die(update_ != nullptr); }

    template <class Result, class Work>
    Result Use(Result noArchive, Result busy, Work &&work) {
        return UseSlot(*this, noArchive, busy, work);
    }

private:
    std::unique_ptr<ArchiveUpdate> update_;
};

// The slots; made at their first use, and never torn down: like the handles in them,
// callers close them before they unload the library.
ReadSlot &TheReadSlot() noexcept;
WriteSlot &TheWriteSlot() noexcept;

}  // namespace quilvar
