// The file entry writer: one file on disk becomes one entry (QuilvarDLL_AddFile into an
// archive named by its path, QuilvarDLL_Archive_Compress into the write archive), and the
// pieces that the directory tree adder and the memory writer share with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <memory>

#include "archive_file.h"
#include "dates.h"
#include "names.h"
#include "quilvar.h"
#include "zip.h"

namespace quilvar {

// The pause after every block read, which paces the library.
inline constexpr uint32_t kBlockPauseMilliseconds = 10;

// The longest entry name an entry's header can hold.
inline constexpr size_t kLongestEntryName = 0xFFFF;

// Why an entry was not opened, beside minizip's own codes.
inline constexpr int kCrcPassUnreadable = -1;
inline constexpr int kCrcPassNoBlock = -5;
// With a password: the content read for the entry is not the content the CRC pass read.
inline constexpr int kContentChanged = -105;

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

// The header fields of an entry: the date's fields, dosDate 0, internal attributes 0.
zip_fileinfo EntryFields(DateValue date, uint32_t attributes);

// The stored form of a caller-side name; false when it is too long for an entry header.
bool StoredName(std::string_view callerSideName, StoredEntryName &stored);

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

// What an entry is written into.
enum class EntryTarget {
    // An archive the call opened for itself (QuilvarDLL_AddFile, QuilvarDLL_AddFiles).
    OwnArchive,
    // The write archive (QuilvarDLL_Archive_Compress): the compression callback may stop the
    // copy, and may close the archive itself.
    WriteArchive,
};

struct FileEntryRequest {
    zipFile archive = nullptr;
    std::string path;        // the file as the caller named it; also the callbacks' name
    StoredEntryName storedName;  // the entry's name, in its stored form
    zip_fileinfo fields{};
    bool isDirectory = false;  // a directory record: no content to read
    intptr_t user = 0;
    EntryTarget target = EntryTarget::OwnArchive;
};

// How writing one file as one entry ended.
enum class EntryEnd {
    NotOpened,    // the CRC pass failed, or minizip refused the entry: nothing written
    Unreadable,   // the file's content could not be opened: no entry written
    Empty,        // an entry without content: a directory record, or a file with none
    Whole,        // the entry holds the file's whole content
    CutShort,     // the content was not read to its end (a read failed, no block buffer,
                  // or with a password not what the CRC pass read): the entry was discarded
    WriteFailed,  // minizip did not take a block
    Stopped,      // the compression callback asked the write archive's copy to stop
    ArchiveGone,  // a callback closed the write archive: the handle is gone
};

struct FileEntryOutcome {
    EntryEnd end = EntryEnd::Whole;
    // NotOpened: kCrcPassUnreadable, kCrcPassNoBlock or minizip's code. CutShort: ZIP_ERRNO,
    // or kContentChanged when content was written. WriteFailed, and Empty or Whole whose
    // entry could not be closed: minizip's code. Else ZIP_OK.
    int code = ZIP_OK;
    // A call of minizip's failed (opening, writing or closing the entry): the archive being
    // written cannot be trusted and must not replace the one on disk.
    bool archiveFailed = false;
};

// Writes one file as one entry: the CRC pass when a password is set, the entry, the
// content pass with its callbacks and pauses, the entry closed.
FileEntryOutcome WriteFileEntry(const FileEntryRequest &request);

}  // namespace quilvar
