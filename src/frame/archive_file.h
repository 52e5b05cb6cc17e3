// The one place where archives meet the disk: minizip's file functions over platform::File.
// Reading goes through a window of the file, so that minizip's many small header reads
// and seeks cost no system call each. Writing never touches the archive itself: an update
// writes a new file beside it, which takes the archive's place by one rename only when the
// whole update succeeded, so that the archive is either as it was or the complete new one,
// whatever happens to the process meanwhile.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "unzip.h"
#include "zip.h"

namespace quilvar {

namespace archive_file {
struct Stream;
}
namespace platform {
struct FileStamp;
}

// What a layer above keeps about the archives it reads (the central-directory index) must
// go when the library writes one of them, and all of it at unload. That layer hands its two
// operations over once, at load: this layer cannot see it.
struct ArchiveKeeper {
    void (*forget)(std::string_view path) noexcept = nullptr;
    void (*release)() noexcept = nullptr;
};
void SetArchiveKeeper(const ArchiveKeeper &keeper) noexcept;

// Drops everything kept about every archive (at unload).
void ReleaseKeptArchives() noexcept;

// Opens an archive for reading: null when it cannot be. unzClose closes its file too.
unzFile OpenArchiveFile(std::string_view path);

// What tells one version of the archive at path from another, and its last tailLength
// bytes (platform::ReadFileStamp's answer for the file that OpenArchiveFile reads).
bool ReadArchiveStamp(std::string_view path, size_t tailLength, platform::FileStamp &stamp, std::string &tail);

// Where a seek of minizip's from position `from` lands, as with C stdio's fseeko: the offset
// counts as signed, and no position lies before the start or past the largest. False when the
// seek would leave that range.
inline bool SeekTarget(int64_t from, ZPOS64_T offset, uint64_t &to) {
    const auto by = static_cast<int64_t>(offset);
    if ((by < 0 && from + by < 0) || (by > 0 && from > std::numeric_limits<int64_t>::max() - by)) return false;
    to = static_cast<uint64_t>(from + by);
    return true;
}

// True for a name the library gives the new file of an update (".qv*.qvtmp"). The
// directory walk leaves such files out, also those a killed process left behind.
bool IsUpdateFileName(std::string_view name);

class ArchiveUpdate {
public:
    // Opens the archive at path for writing with minizip's append status (APPEND_STATUS_CREATE,
    // _CREATEAFTER or _ADDINZIP). The archive is opened for writing first, so that what may
    // not be written (a read-only archive, even for root) is refused; the new file starts as
    // its copy (modes 1 and 2), with its permissions. Where the folder refuses new files, the
    // archive itself is written, as a last resort. Null when it cannot be opened.
    static std::unique_ptr<ArchiveUpdate> Open(std::string_view path, int append);
    // Without a commit: the new file is removed and the archive stays as it was.
    ~ArchiveUpdate();
    ArchiveUpdate(const ArchiveUpdate &) = delete;
    ArchiveUpdate &operator=(const ArchiveUpdate &) = delete;

    zipFile Handle() const { return handle_; }
    // Something was lost on the way (a write of minizip's failed): the update will not take
    // the archive's place.
    void Fail() { failed_ = true; }
    bool Failed() const;
    // Closes the archive with a comment (null: minizip keeps the one it read) and, when all
    // of it reached the disk, puts it in the archive's place. True when the archive on disk
    // is now the complete new one.
    bool Commit(const char *comment);
    // Closes the archive and leaves the one on disk as it was (the new file is removed).
    void Abandon() noexcept;
    // The archive is written in place (its folder takes no new file): no way back.
    bool InPlace() const { return inPlace_; }
    // True when path names the archive or its new file: neither may be read as content.
    bool Involves(std::string_view path) const;

private:
    ArchiveUpdate();

    std::string path_;     // the archive's path as given (its index is kept under it)
    std::string target_;   // the archive's file, links followed
    std::string newFile_;  // the new file beside it; "" when writing in place
    std::unique_ptr<archive_file::Stream> stream_;
    zipFile handle_ = nullptr;
    bool failed_ = false;
    bool inPlace_ = false;
};

}  // namespace quilvar
