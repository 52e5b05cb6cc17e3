// The one place where archives meet the disk: minizip's file functions over platform::File.
// Reading goes through a window of the file, so that minizip's many small header reads
// and seeks cost no system call each. Writing never touches the archive itself: an update
// writes a new file beside it, which takes the archive's place by one rename only when the
// whole update succeeded, so that the archive is either as it was or the complete new one,
// whatever happens to the process meanwhile.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "archive_edit.h"
#include "failure.h"
#include "platform.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

namespace archive_file {
struct Stream;
}
namespace held {
class NewBytes;
}

// What a layer above keeps about the archives it reads (the central-directory index) must
// go when the library writes one of them, and all of it at unload. That layer hands its two
// operations over at load (platform/hand_over.h): this layer cannot see it.
struct ArchiveKeeper {
    void (*forget)(std::string_view path) noexcept = nullptr;
    void (*release)() noexcept = nullptr;
};
void HandOverArchiveKeeper(const ArchiveKeeper &keeper) noexcept;

// Drops everything kept about every archive (at unload).
void ReleaseKeptArchives() noexcept;

// Opens an archive for reading: null when it cannot be. unzClose closes its file too.
unzFile OpenArchiveFile(std::string_view path);

// What tells one version of the archive at path from another, and its last tailLength
// bytes (platform::ReadFileStamp's answer for the file that OpenArchiveFile reads).
bool ReadArchiveStamp(std::string_view path, size_t tailLength, platform::FileStamp &stamp, std::string &tail);

// The size of the archive at path, a held one included; -1 when there is none.
int64_t ArchiveFileSize(std::string_view path);

// An archive as the index keeps it between calls: its file, open (null where the system
// keeps no file open between calls, and for a held archive), its stamp and size,
// and its last bytes, from tailStart to the end: the end records and, where it fits, the
// whole central directory, so that walking the directory costs no system call.
struct ArchiveBytes {
    std::shared_ptr<platform::File> file;
    platform::FileStamp stamp;
    uint64_t tailStart = 0;
    std::shared_ptr<const std::string> tail;
    uint64_t Size() const { return static_cast<uint64_t>(stamp.size); }
};

// Opens the archive file at path and reads its stamp and its last tailLength bytes. False
// when it is no regular file or cannot be read.
bool ReadArchiveTail(std::string_view path, size_t tailLength, ArchiveBytes &bytes);
// Reads the bytes from `from` up to the tail too, in one read, so that the tail starts there.
bool ExtendArchiveTail(std::string_view path, ArchiveBytes &bytes, uint64_t from);
// Makes sure bytes.file is open: opened again by path where none is kept, and then only
// while it is still the file of the stamp (identity, size, times).
bool ReopenArchive(std::string_view path, ArchiveBytes &bytes);
// length bytes of the archive from `from` on: from the tail when it holds them, else in one
// read through bytes.file (opened again by path where none is kept).
bool ReadArchiveRange(std::string_view path, ArchiveBytes &bytes, uint64_t from, uint64_t length, std::string &out);
// The stamp of the archive at path by its name alone (platform::StampOfPath), without its
// time step.
bool StampOfArchive(std::string_view path, platform::FileStamp &stamp);
// What a caller may tell the reads of an archive that OpenArchiveOn opened, while it is open.
struct ArchiveView {
    // Where minizip read the first central-directory record when it opened the archive.
    uint64_t directoryAt = 0;
    // From now on, bytes from blockStart are read from block, and no read through a window
    // goes past windowEnd: the one entry read needs no more.
    void Hint(uint64_t windowEnd, uint64_t blockStart, std::shared_ptr<const std::string> block);
    archive_file::Stream *stream = nullptr;
};
// Opens minizip on those bytes: reads inside the tail cost no system call; others read the
// file at their position (opened by path when none is kept, and then only when it is still
// the file of the stamp). view, if given, stays valid until unzClose. Null when minizip
// refuses the archive.
unzFile OpenArchiveOn(std::string_view path, const ArchiveBytes &bytes, ArchiveView *view = nullptr);

// Where a seek of minizip's from position `from` lands, as with C stdio's fseeko: the offset
// counts as signed, and no position lies before the start or past the largest. False when the
// seek would leave that range.
inline bool SeekTarget(int64_t from, ZPOS64_T offset, uint64_t &to) {
    const auto by = static_cast<int64_t>(offset);
    if ((by < 0 && from + by < 0) || (by > 0 && from > std::numeric_limits<int64_t>::max() - by)) return false;
    to = static_cast<uint64_t>(from + by);
    return true;
}

// True for a name the library gives its temporary files (the new file of an update, an
// extracted file on its way): the directory walk leaves only such files out, also those a
// killed process left behind.
bool IsUpdateFileName(std::string_view name);

// What an archive was when an update copied it, so that the commit can tell a change by a
// program that takes no turn (an in-place append, a rewrite of the same size): its identity,
// size and last-write time and, while those times were too recent to trust (within the
// file system's time step of the copy, or of whole seconds), a hash of its last bytes,
// which hold the end records and the central directory. Free of any system's calls, so
// that every platform's commit uses the same rule.
struct CopiedArchive {
    platform::FileStamp stamp;
    bool racy = false;
    size_t tailLength = 0;  // the bytes hashed: the end records and the directory before them
    uint64_t tailHash = 0;
};
// Reads what CopiedArchive keeps of the open archive, through that handle; false when it
// cannot be read.
bool NoteCopiedArchive(platform::File &archive, CopiedArchive &copied);
// True when the open archive is, as far as CopiedArchive can tell, as noted. Whether the
// path still names it is the turn's to tell.
bool StillAsCopied(platform::File &archive, const CopiedArchive &copied);

// Who updates an archive.
enum class Updater {
    OneShot,  // a one-shot export, within its call
    Session,  // the write archive, from QuilvarDLL_Archive_Create to its close
};

class ArchiveUpdate {
public:
    // How long an update waits while another update of the same archive holds its turn.
    static constexpr uint32_t kTurnWaitMilliseconds = 30000;

    // Takes the turn of the archive at path: waits while another update of it holds the turn
    // (one of another process, or of another thread), up to kTurnWaitMilliseconds; fails at
    // once when this process's write archive holds it, or the calling thread does, since
    // neither can end meanwhile. Null when the turn cannot be had, and for a link loop.
    static std::unique_ptr<ArchiveUpdate> Take(std::string_view path, Updater updater);
    // Then opens the archive for writing with minizip's append status (APPEND_STATUS_CREATE,
    // _CREATEAFTER or _ADDINZIP). The archive is opened for writing first, so that what may
    // not be written (a read-only archive, even for root) is refused; the new file starts as
    // its copy (modes 1 and 2) and has its owner, permissions and attributes. False when it
    // cannot be opened, also where the folder takes no new file: a regular archive is never
    // written in place. The update must then be dropped.
    bool Open(int append);
    // Both steps.
    static std::unique_ptr<ArchiveUpdate> Open(std::string_view path, int append, Updater updater);
    // Without a commit: the new file goes and the archive stays as it was.
    ~ArchiveUpdate();
    ArchiveUpdate(const ArchiveUpdate &) = delete;
    ArchiveUpdate &operator=(const ArchiveUpdate &) = delete;

    zipFile Handle() const { return handle_; }
    // Nothing was at the path (links followed) when the turn was taken.
    bool FoundNoFile() const { return noFile_; }
    // Something was lost on the way (a write of minizip's failed): the update will not take
    // the archive's place. The cause noted in the call that lost it is kept for the commit,
    // which a later call makes (a session's close).
    void Fail() {
        failed_ = true;
        if (lost_ == Cause::None) lost_ = NotedFailure();
    }
    bool Failed() const;
    // Closes the archive with a comment (null: minizip keeps the one it read) and, when all
    // of it reached the disk and the archive is still the file that was copied, puts it in
    // the archive's place (a new archive only where none was made meanwhile). True when the
    // archive on disk is now the complete new one. The turn ends.
    bool Commit(const char *comment);
    // Closes the archive and leaves the one on disk as it was. The turn ends.
    void Abandon() noexcept;
    // True when path names the archive or its new file: neither may be read as content.
    bool Involves(std::string_view path) const;
    // Involves for many paths in turn: the archive and its new file are looked at once,
    // each path once.
    class Involvement {
    public:
        explicit Involvement(const ArchiveUpdate &update);
        bool Involves(std::string_view path) const;

    private:
        struct Identity {
            bool known = false;
            uint64_t volume = 0, fileIndex = 0;
        } target_, replacement_;
        bool held_ = false;
    };
    // Takes a stored name for the caller-side name it came from. False (name refused) when
    // another caller-side name of this update gave the same stored bytes only through the
    // text decoding: two files would be merged under one name. The same name twice is no
    // conflict.
    bool ClaimName(std::string_view callerSideName, std::string_view storedBytes);

    // The entries the archive held when the update began (an update that adds to an
    // archive; none for the others), read at the first ask, with their caller-side names.
    // Null (the cause noted) when they cannot be read.
    struct Starting {
        CentralDirectory directory;
        std::vector<std::string> names;  // caller-side, "\\" between folders
        std::vector<EntryEdit> edits;    // what the commit does to each
    };
    Starting *StartingEntries();
    // The caller-side names of the entries added in the update, in their order. A writer
    // makes room for its entry's name before it writes the entry, so that noting it after
    // the entry was written allocates nothing and cannot fail.
    void RoomForAdded() {
        if (added_.size() == added_.capacity()) added_.reserve(added_.empty() ? 16 : 2 * added_.size());
    }
    void NoteAdded(std::string &&callerSideName) noexcept { added_.push_back(std::move(callerSideName)); }
    const std::vector<std::string> &Added() const { return added_; }

private:
    ArchiveUpdate();
    bool OpenHeld(int append);
    void EndTurn() noexcept;
    // The archive as it was, held open from the opening to the commit; null (the cause
    // noted) when the path names another file now.
    platform::File *Original();
    bool Complete();
    friend struct HeldTurns;

    std::string path_;    // the archive's path as given (its index is kept under it)
    std::string target_;  // the archive's file, links followed
    std::string place_;   // target_ as an absolute path: an archive not made yet is known by it
    Updater updater_ = Updater::OneShot;
    std::thread::id thread_;
    platform::FileTurn turn_;
    CopiedArchive copied_;  // what the archive was when the update opened it (modes 1 and 2)
    bool copiedNoted_ = false;
    bool noFile_ = false;                                     // nothing was at the path when the turn was taken
    std::unique_ptr<platform::ReplacementFile> replacement_;  // null when writing in place
    std::unique_ptr<archive_file::Stream> stream_;
    zipFile handle_ = nullptr;
    bool failed_ = false;
    Cause lost_ = Cause::None;  // why, when failed_
    bool inPlace_ = false;      // a device, written where it is
    // A held archive (held_archives.h): its bytes are built in memory and replace the held
    // ones at the commit, when no other hold came since heldVersion_.
    bool held_ = false;
    bool heldTurn_ = false;
    uint64_t heldVersion_ = 0;
    std::unique_ptr<held::NewBytes> newBytes_;
    std::map<std::string, std::string, std::less<>> claimed_;  // stored name -> caller-side name, '/' separated
    // The new file holds only what minizip wrote, from where it began writing: what comes
    // before is the archive's, copied at the commit, so that the kept bytes are read once.
    // The archive stays open from the opening until right before the rename: the copy and
    // the commit's check read it without opening it again, and the rename then finds no
    // handle of ours on it.
    bool keepsOriginal_ = false;
    platform::File original_;
    bool addsToArchive_ = false;  // APPEND_STATUS_ADDINZIP: the update began with the archive's entries
    std::unique_ptr<Starting> starting_;
    std::vector<std::string> added_;
};

}  // namespace quilvar
