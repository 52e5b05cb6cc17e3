#include "file_writer.h"

#include <memory>
#include <new>

#include "boundary.h"
#include "library_state.h"
#include "names.h"
#include "archive_file.h"
#include "entry_info.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "slots.h"

namespace quilvar {
namespace {

constexpr int kLevel = 9;
// "Version made by": an MS-DOS host (FAT), as minizip writes by default. An entry with a
// UTF-8 name is marked as made on NTFS by a writer of format 6.3, which defined flag bit 11:
// readers take the names of FAT hosts for OEM text whatever the flag says (Info-ZIP's unzip
// does), and the external attributes keep their MS-DOS meaning on NTFS.
constexpr uLong kVersionMadeBy = 0;
constexpr uLong kUtf8VersionMadeBy = (11u << 8) | 63u;
// An entry that carries a file's POSIX mode is marked as made on a Unix host (3), where
// readers look for the mode in the external attributes' high 16 bits.
constexpr uLong kUnixVersionMadeBy = (3u << 8) | 63u;

// A zero-filled block buffer, or null when there is no memory for one.
std::unique_ptr<unsigned char[]> NewBlock() { return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kBlockSize]()); }

// The CRC-32 of a file's content, read in paced blocks. kCrcPassUnreadable when the file
// cannot be opened or a read fails: a CRC of part of the file would make the encryption
// header's check wrong and the entry unreadable.
int ContentCrc(const std::string &path, uLong &crc) {
    platform::File file;
    if (!file.Open(path, platform::File::Mode::ReadExisting)) return kCrcPassUnreadable;
    const auto block = NewBlock();
    if (!block) return kCrcPassNoBlock;
    crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const int64_t count = file.Read(block.get(), kBlockSize);
        if (count < 0) return kCrcPassUnreadable;
        if (count == 0) return ZIP_OK;
        crc = crc32(crc, block.get(), static_cast<uInt>(count));
        platform::Sleep(kBlockPauseMilliseconds);
    }
}

// A file may hold more than its size said (one under /proc reads as 0 bytes) or grow
// meanwhile: the share done never passes 100.
float Percent(int64_t done, int64_t size) {
    if (done >= size) return 100.0f;
    return static_cast<float>(static_cast<double>(done) / static_cast<double>(size) * 100.0);
}

int32_t AddFile(const std::string &archivePath, const std::string &file, int32_t pathMode, intptr_t user) {
    DateValue date = 0;
    if (!GetFileDate(file, date)) return 0;
    FileEntryRequest request;
    if (!StoredName(pathMode == 1 ? file : FilePart(file), request.storedName)) return 0;
    ArchiveWriter archive = OpenArchiveForAdding(archivePath);
    if (!archive.IsOpen()) return 0;
    // The archive read while it grows would be stored garbled; Windows' share modes keep
    // it unreadable, and everywhere it is treated so.
    if (archive.Update().Involves(file)) {
        archive.CommitUnchanged();
        return State().passwordSet != 0 ? kCrcPassUnreadable : 0;
    }
    request.archive = archive.Handle();
    request.path = file;
    request.fields = EntryFields(date, platform::GetAttributes(file));
    request.user = user;
    const FileEntryOutcome outcome = WriteFileEntry(request);
    const bool notOpened = outcome.end == EntryEnd::NotOpened;
    // All or nothing: a file not read whole, or an archive not written whole, leaves the
    // archive as it was.
    if (outcome.archiveFailed || outcome.end == EntryEnd::CutShort) return notOpened ? outcome.code : 0;
    if (notOpened || outcome.end == EntryEnd::Unreadable) {
        archive.CommitUnchanged();
        return notOpened ? outcome.code : 0;
    }
    const bool committed = archive.Commit();
    // Success only when the whole content reached the archive on disk.
    return outcome.end == EntryEnd::Whole && committed ? 1 : 0;
}

int32_t ArchiveCompress(const std::string &file, int32_t fullPath, intptr_t user) {
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        ArchiveUpdate &update = slot.Update();
        DateValue date = 0;
        if (!GetFileDate(file, date)) return ZIP_ERRNO;
        // The archive, or the file it is written to, read while it grows would never end.
        if (update.Involves(file)) return ZIP_ERRNO;
        FileEntryRequest request;
        if (!StoredName(fullPath != 0 ? file : FilePart(file), request.storedName)) return ZIP_PARAMERROR;
        request.archive = slot.Handle();
        request.path = file;
        request.fields = EntryFields(date, platform::GetAttributes(file));
        request.user = user;
        request.target = EntryTarget::WriteArchive;
        const FileEntryOutcome outcome = WriteFileEntry(request);
        if (outcome.end == EntryEnd::ArchiveGone) return QUILVAR_ERRNO;
        // The session's archive lost data: it will not replace the one on disk.
        if (outcome.archiveFailed) update.Fail();
        switch (outcome.end) {
        case EntryEnd::Unreadable:
        case EntryEnd::Empty:
            return ZIP_ERRNO;
        case EntryEnd::Stopped:
            return QUILVAR_STOPPED;
        default:
            return outcome.code;  // NotOpened, CutShort, WriteFailed, Whole
        }
    });
}

}  // namespace

ArchiveWriter OpenArchiveForAdding(std::string_view path) {
    std::unique_ptr<ArchiveUpdate> update = ArchiveUpdate::Take(path, Updater::OneShot);
    if (update == nullptr) return ArchiveWriter(nullptr, false);
    // Counted in the archive's turn: no other update changes it before this one is done.
    const int32_t count = EntryCount(path);
    const bool appending = count > 0;
    // Something that is not an archive would be lost if a new archive replaced it.
    if (count < 0 && platform::FileSize(path) > 0) return ArchiveWriter(nullptr, false);
    if (!update->Open(appending ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE)) return ArchiveWriter(nullptr, false);
    return ArchiveWriter(std::move(update), appending);
}

zip_fileinfo EntryFields(DateValue date, uint32_t attributes) {
    const DateFields entryDate = ToEntryDate(date);
    zip_fileinfo fields{};
    fields.tmz_date.tm_sec = entryDate.second;
    fields.tmz_date.tm_min = entryDate.minute;
    fields.tmz_date.tm_hour = entryDate.hour;
    fields.tmz_date.tm_mday = entryDate.day;
    fields.tmz_date.tm_mon = entryDate.month - 1;
    fields.tmz_date.tm_year = entryDate.year;
    fields.dosDate = 0;  // minizip takes the date from the fields
    fields.internal_fa = 0;
    fields.external_fa = attributes;
    return fields;
}

bool StoredName(std::string_view callerSideName, StoredEntryName &stored) {
    stored = ToStoredName(callerSideName);
    return stored.bytes.size() <= kLongestEntryName;
}

bool NeedsZip64(uint64_t contentSize) {
    // zlib's compressBound, in 64 bits, and the 12 bytes of the encryption header.
    const uint64_t worst = contentSize + (contentSize >> 12) + (contentSize >> 14) + (contentSize >> 25) + 13 + 12;
    return worst >= 0xFFFFFFFFu;
}

int OpenEntry(zipFile archive, const StoredEntryName &storedName, const zip_fileinfo &fieldsIn, uLong crc, bool zip64,
              uint32_t posixMode) {
    const LibraryState &state = State();
    const std::string password = state.passwordSet != 0 ? state.password : std::string();
    zip_fileinfo fields = fieldsIn;
    uLong versionMadeBy = storedName.utf8 ? kUtf8VersionMadeBy : kVersionMadeBy;
    if (posixMode != 0) {
        fields.external_fa = (fields.external_fa & 0xFFFFu) | (static_cast<uLong>(posixMode) << 16);
        versionMadeBy = kUnixVersionMadeBy;
    }
    return zipOpenNewFileInZip4_64(archive, storedName.bytes.c_str(), &fields, nullptr, 0, nullptr, 0, nullptr,
                                   state.compressionMethod, kLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                   state.passwordSet != 0 ? password.c_str() : nullptr, state.passwordSet != 0 ? crc : 0,
                                   versionMadeBy, storedName.utf8 ? kUtf8NameFlag : 0, zip64 ? 1 : 0);
}

FileEntryOutcome WriteFileEntry(const FileEntryRequest &request) {
    uLong crc = 0;
    const bool encrypted = State().passwordSet != 0;
    if (encrypted) {
        if (const int pass = ContentCrc(request.path, crc); pass != ZIP_OK) return {EntryEnd::NotOpened, pass, false};
    }
    // Opened before the entry, so that a file whose content cannot be read gets no entry
    // rather than an empty one that looks like the file.
    platform::File content;
    if (!request.isDirectory && !content.Open(request.path, platform::File::Mode::ReadExisting))
        return {EntryEnd::Unreadable, ZIP_OK, false};
    // The size decides the entry's headers, so it is taken before the entry is opened.
    const int64_t size = request.isDirectory ? 0 : content.Size();
    if (const int opened = OpenEntry(request.archive, request.storedName, request.fields, crc,
                                     size > 0 && NeedsZip64(static_cast<uint64_t>(size)), platform::PosixMode(request.path));
        opened != ZIP_OK)
        return {EntryEnd::NotOpened, opened, true};

    const bool writeArchive = request.target == EntryTarget::WriteArchive;
    const auto archiveGone = [&] { return writeArchive && TheWriteSlot().Handle() != request.archive; };
    int failure = ZIP_OK;  // the first failure of the loop or of closing the entry
    bool contentPass = false;  // the block loop read content
    bool contentReadFailed = size < 0;
    bool writeFailed = false;
    bool stopped = false;
    if (size < 0) failure = ZIP_ERRNO;
    // Read to the end whatever the size said: a file whose size reads 0 may have content.
    // The encryption header holds the CRC pass's CRC-32, so what this pass writes must
    // have that CRC too: a file that changed between the passes fails.
    uLong writtenCrc = crc32(0L, Z_NULL, 0);
    if (!request.isDirectory && size >= 0) {
        if (auto block = NewBlock()) {
            int64_t done = 0;
            for (;;) {
                const int64_t count = content.Read(block.get(), kBlockSize);
                if (count < 0) {
                    failure = ZIP_ERRNO;  // a cut entry is not the file
                    contentReadFailed = true;
                    break;
                }
                if (count == 0) break;
                contentPass = true;
                writtenCrc = crc32(writtenCrc, block.get(), static_cast<uInt>(count));
                const int written = zipWriteInFileInZip(request.archive, block.get(), static_cast<unsigned>(count));
                if (written != ZIP_OK) {
                    failure = written;
                    writeFailed = true;
                }
                done += count;
                const int32_t answer = ReportCompression(request.path.c_str(), Percent(done, size), request.user);
                if (archiveGone()) return {EntryEnd::ArchiveGone, failure, writeFailed};
                platform::Sleep(kBlockPauseMilliseconds);
                // Data minizip did not take is lost: the rest would only hide that.
                if (failure != ZIP_OK) break;
                if (writeArchive && answer == 1) {
                    stopped = true;
                    break;
                }
            }
            block.reset();
            // An empty file gets no callback at all.
            if (contentPass) ReportCompression("", 100.0f, request.user);
            if (archiveGone()) return {EntryEnd::ArchiveGone, failure, writeFailed};
            // What was written is not what the CRC pass read: not the file either.
            if (encrypted && failure == ZIP_OK && !stopped && writtenCrc != crc) {
                failure = kContentChanged;
                contentReadFailed = true;
            }
        } else {
            contentReadFailed = true;  // no memory to read it with
        }
    }
    content.Close();
    FileEntryOutcome outcome;
    outcome.archiveFailed = writeFailed;
    // A cut entry would look like the file: it gets no entry at all, unless minizip's
    // writing failed too (then the archive is abandoned anyway).
    const bool discard = contentReadFailed && !writeFailed;
    const int closed = discard ? zipDiscardFileInZip(request.archive) : zipCloseFileInZip(request.archive);
    if (closed != ZIP_OK) {
        outcome.archiveFailed = true;
        if (failure == ZIP_OK) failure = closed;
    }
    outcome.code = failure;
    if (contentReadFailed) {
        outcome.end = EntryEnd::CutShort;
        if (!contentPass) outcome.code = ZIP_ERRNO;  // nothing of the content was written
    } else if (stopped) {
        outcome.end = EntryEnd::Stopped;
    } else if (writeFailed) {
        outcome.end = EntryEnd::WriteFailed;
    } else {
        outcome.end = contentPass ? EntryEnd::Whole : EntryEnd::Empty;
    }
    return outcome;
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddFile(const char *archive, const char *file, int32_t pathMode,
                                                    intptr_t user) {
    return quilvar::Guarded<int32_t>(0, [&] {
        return quilvar::AddFile(std::string(quilvar::TextArgument(archive)), std::string(quilvar::TextArgument(file)),
                                pathMode, user);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Compress(const char *file, int32_t fullPath, intptr_t user) {
    return quilvar::Guarded<int32_t>(ZIP_INTERNALERROR, [&] {
        return quilvar::ArchiveCompress(std::string(quilvar::TextArgument(file)), fullPath, user);
    });
}

}  // extern "C"
