// What every writer shares: a named archive opened for adding, an entry's stored name, the
// choice of zip64 headers, and opening an entry with the settings in force (the file entry
// writer, the directory tree adder and the memory writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive_file.h"
#include "names.h"
#include "zip.h"

namespace quilvar {

// The longest entry name an entry's header can hold.
inline constexpr size_t kLongestEntryName = 0xFFFF;

// A named archive opened for adding; when it goes without a commit, the archive on disk is
// as it was.
class ArchiveWriter {
public:
    ArchiveWriter(std::unique_ptr<ArchiveUpdate> update, bool appending)
        : update_(std::move(update)), appending_(appending) {}

    bool IsOpen() const { return update_ != nullptr; }
    zipFile Handle() const { return update_->Handle(); }
    ArchiveUpdate &Update() { return *update_; }
    // Puts the written archive in place; true when the archive on disk is the complete new one.
    bool Commit() { return update_->Commit(nullptr); }
    // Nothing was added: an archive that had entries stays byte for byte as it was, a new
    // one is still made (empty), as when the file could not be read.
    void CommitUnchanged() {
        if (appending_)
            update_->Abandon();
        else
            update_->Commit(nullptr);
    }

private:
    std::unique_ptr<ArchiveUpdate> update_;
    bool appending_ = false;
};

// Opens a named archive for adding: behind the entries of an archive that has some, as a
// new archive where there is none (no file, a 0-byte file, an archive without entries).
// A file there that is not a readable archive is never replaced: not open, as when the
// archive cannot be written.
ArchiveWriter OpenArchiveForAdding(std::string_view path);

// How an entry is named after the file's path (the exports' pathMode and fullPath).
enum class EntryNaming {
    FilePart,   // the file's name alone
    WholePath,  // the path as the caller gave it
    BelowBase,  // QuilvarDLL_AddFiles: the path below the folder walked
};

// The stored form of a caller-side name; false when it is too long for an entry header.
bool StoredName(std::string_view callerSideName, StoredEntryName &stored);

// True for a caller's entry name that the library does not write under a name of the
// caller's choosing: empty, with a drive ("C:"), a leading separator, or an empty, "." or
// ".." part (a separator at the end names a folder). Notes the cause "name refused".
bool RefusedEntryName(std::string_view callerSideName);

// True when a caller-side name ends in a separator: a folder entry's name.
bool NamesFolder(std::string_view callerSideName);

// The caller-side form of a name as the lookups of an edit compare it: "\\" between
// folders, case and everything else as given.
std::string EditKey(std::string_view callerSideName);

// Whether an entry for content of this size is opened with zip64: when what it stores could
// reach 0xFFFFFFFF bytes, deflate's worst-case growth and the encryption header included.
// Smaller entries keep their 32-bit headers byte for byte.
bool NeedsZip64(uint64_t contentSize);

// Opens an entry with the current method, level 9, and the password when one is set (crc:
// the content's CRC-32, which the encryption header needs first); a UTF-8 name gets its
// flag; with zip64 headers when asked. A file's POSIX mode word (0: none) makes the entry
// one made on a Unix host, the mode in the high 16 bits of its external attributes.
// ZIP_OK or minizip's code.
int OpenEntry(zipFile archive, const StoredEntryName &storedName, const zip_fileinfo &fields, uLong crc, bool zip64,
              uint32_t posixMode = 0);

}  // namespace quilvar
