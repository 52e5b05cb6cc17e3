#include "file_writer.h"

#include <memory>
#include <new>

#include "archive_file.h"
#include "boundary.h"
#include "dates.h"
#include "failure.h"
#include "library_state.h"
#include "names.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "slots.h"

namespace quilvar {
namespace {

// A zero-filled block buffer, or null when there is no memory for one.
std::unique_ptr<unsigned char[]> NewBlock() {
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kBlockSize]());
}

// The CRC pass: the CRC-32 of a file's content, read in paced blocks. ZIP_ERRNO when the
// file cannot be opened or a read fails: a CRC of part of the file would make the
// encryption header's check wrong and the entry unreadable. Z_BUF_ERROR without memory
// for the block.
int ContentCrc(const std::string &path, uLong &crc) {
    platform::File file;
    if (!file.Open(path, platform::File::Mode::ReadExisting)) return ZIP_ERRNO;
    const auto block = NewBlock();
    if (!block) return NoteFailure(Cause::OutOfMemory), Z_BUF_ERROR;
    crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const int64_t count = file.Read(block.get(), kBlockSize);
        if (count < 0) return ZIP_ERRNO;
        if (count == 0) return ZIP_OK;
        crc = crc32(crc, block.get(), static_cast<uInt>(count));
        PauseAfterBlock();
    }
}

// A file may hold more than its size said (one under /proc reads as 0 bytes) or grow
// meanwhile: the share done never passes 100.
float Percent(int64_t done, int64_t size) {
    if (done >= size) return 100.0f;
    return static_cast<float>(static_cast<double>(done) / static_cast<double>(size) * 100.0);
}

int32_t AddFile(const std::string &archivePath, const std::string &file, EntryNaming naming, intptr_t user) {
    DateValue date = 0;
    if (!GetFileDate(file, date)) return 0;
    FileEntryRequest request;
    if (!StoredName(naming == EntryNaming::WholePath ? file : FilePart(file), request.storedName)) return 0;
    ArchiveWriter archive = OpenArchiveForAdding(archivePath);
    if (!archive.IsOpen()) return 0;
    // The archive read while it grows would be stored garbled; Windows' share modes keep
    // it unreadable (access denied), and everywhere it is treated so.
    if (archive.Update().Involves(file)) {
        NoteFailure(Cause::AccessDenied);
        archive.CommitUnchanged();
        return State().passwordSet != 0 ? ZIP_ERRNO : 0;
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
    // Success only when the whole content reached the archive on disk; an empty file's
    // empty entry gives 0 too, and is no failure.
    if (committed && outcome.end == EntryEnd::Empty) return ToldByResult(0);
    return outcome.end == EntryEnd::Whole && committed ? 1 : 0;
}

// Archive_Compress, and Archive_CompressAs with the caller's entry name.
int32_t ArchiveCompress(const std::string &file, EntryNaming naming, intptr_t user,
                        const std::string *entryName = nullptr) {
    return TheWriteSlot().Use<int32_t>(QUILVAR_ERRNO, ZIP_PARAMERROR, [&](WriteSlot &slot) -> int32_t {
        ArchiveUpdate &update = slot.Update();
        // A name that would land outside a destination, or name nothing, is never written.
        if (entryName != nullptr && (RefusedEntryName(*entryName) || NamesFolder(*entryName))) {
            NoteFailure(Cause::NameRefused);
            return ZIP_PARAMERROR;
        }
        DateValue date = 0;
        FileEntryRequest request;
        // Opened once: date, attributes, size and mode are read from the open file.
        if (!request.content.OpenToRead(file, request.facts) || !FileDateOf(request.facts, date)) return ZIP_ERRNO;
        // The archive, or the file it is written to, read while it grows would never end.
        if (update.Involves(file)) return NoteFailure(Cause::AccessDenied), ZIP_ERRNO;
        const std::string &name = entryName != nullptr ? *entryName
                                                       : (naming == EntryNaming::WholePath ? file : FilePart(file));
        if (!StoredName(name, request.storedName)) {
            if (entryName != nullptr) NoteFailure(Cause::NameRefused);
            return ZIP_PARAMERROR;
        }
        if (!update.ClaimName(name, request.storedName.bytes)) return ZIP_PARAMERROR;
        request.archive = slot.Handle();
        request.path = file;
        request.fields = EntryFields(date, request.facts.attributes);
        request.user = user;
        request.target = EntryTarget::WriteArchive;
        std::string added;
        try {
            added = EditKey(ToCallerSideName(request.storedName.bytes, request.storedName.utf8 ? kUtf8NameFlag : 0));
            update.RoomForAdded();
        } catch (...) {
            update.Fail();  // out of memory: the session fails whole
            throw;
        }
        const FileEntryOutcome outcome = WriteFileEntry(request);
        // A callback closed the archive: the caller knows.
        if (outcome.end == EntryEnd::ArchiveGone) return ToldByResult(QUILVAR_ERRNO);
        if (outcome.end != EntryEnd::NotOpened && outcome.end != EntryEnd::Unreadable &&
            outcome.end != EntryEnd::CutShort)
            update.NoteAdded(std::move(added));
        // The session's archive lost data: it will not replace the one on disk.
        if (outcome.archiveFailed) update.Fail();
        switch (outcome.end) {
        case EntryEnd::Unreadable:
            return ZIP_ERRNO;
        case EntryEnd::Empty:
            return ToldByResult(ZIP_ERRNO);  // an empty entry was written
        case EntryEnd::Stopped:
            return QUILVAR_STOPPED;
        default:
            return outcome.code;  // NotOpened, CutShort, WriteFailed, Whole
        }
    });
}

}  // namespace

namespace {

// What the content copy saw.
struct ContentPass {
    int failure = ZIP_OK;      // the first failure: of a read, of minizip's write, or of closing
    bool read = false;         // content was read and written
    bool cutShort = false;     // the content was not read whole, or not what the CRC pass read
    bool writeFailed = false;  // minizip did not take a block
    bool stopped = false;
    bool archiveGone = false;  // a callback closed the write archive: stop at once
};

// The content copy: the file's content, read to its end whatever its size said (a file
// whose size reads 0 may have content), into the open entry, with the callbacks and
// pauses. With a password the encryption header holds the CRC pass's CRC-32, so what is
// written must have that CRC too: a file that changed between the passes is cut short.
ContentPass CopyContent(const FileEntryRequest &request, platform::File &content, int64_t size, bool encrypted,
                        uLong crc) {
    ContentPass pass;
    auto block = NewBlock();
    if (block == nullptr) {
        NoteFailure(Cause::OutOfMemory);
        pass.cutShort = true;  // no memory to read it with
        return pass;
    }
    const bool writeArchive = request.target == EntryTarget::WriteArchive;
    const auto archiveGone = [&] { return writeArchive && TheWriteSlot().Handle() != request.archive; };
    uLong writtenCrc = crc32(0L, Z_NULL, 0);
    int64_t done = 0;
    for (;;) {
        const int64_t count = content.Read(block.get(), kBlockSize);
        if (count < 0) {
            pass.failure = ZIP_ERRNO;  // a cut entry is not the file
            pass.cutShort = true;
            break;
        }
        if (count == 0) break;
        pass.read = true;
        writtenCrc = crc32(writtenCrc, block.get(), static_cast<uInt>(count));
        const int written = zipWriteInFileInZip(request.archive, block.get(), static_cast<unsigned>(count));
        if (written != ZIP_OK) {
            pass.failure = written;
            pass.writeFailed = true;
        }
        done += count;
        const int32_t answer = ReportCompression(request.path, Percent(done, size), request.user);
        if (archiveGone()) {
            pass.archiveGone = true;
            return pass;
        }
        PauseAfterBlock();
        // Data minizip did not take is lost: the rest would only hide that.
        if (pass.failure != ZIP_OK) break;
        if (writeArchive && answer == 1) {
            pass.stopped = true;
            break;
        }
    }
    block.reset();
    // An empty file gets no callback at all.
    if (pass.read) ReportCompression("", 100.0f, request.user);
    if (archiveGone()) {
        pass.archiveGone = true;
        return pass;
    }
    if (encrypted && pass.failure == ZIP_OK && !pass.stopped && writtenCrc != crc) {
        pass.failure = UNZ_CRCERROR;
        pass.cutShort = true;
    }
    return pass;
}

// Closes the entry, or discards it when its content was cut short: a cut entry would look
// like the file, so it gets no entry at all, unless minizip's writing failed too (then the
// archive is abandoned anyway). False when minizip failed at it; its code becomes the
// pass's failure when there was none before.
bool CloseOrDiscard(zipFile archive, ContentPass &pass) {
    const bool discard = pass.cutShort && !pass.writeFailed;
    const int closed = discard ? zipDiscardFileInZip(archive) : zipCloseFileInZip(archive);
    if (closed == ZIP_OK) return true;
    if (pass.failure == ZIP_OK) pass.failure = closed;
    return false;
}

// How the entry ended, from what the copy saw and whether the archive lost data.
FileEntryOutcome Classify(const ContentPass &pass, bool archiveFailed) {
    FileEntryOutcome outcome;
    outcome.archiveFailed = archiveFailed;
    outcome.code = pass.failure;
    if (pass.cutShort) {
        outcome.end = EntryEnd::CutShort;
        if (!pass.read) outcome.code = ZIP_ERRNO;  // nothing of the content was written
    } else if (pass.stopped) {
        outcome.end = EntryEnd::Stopped;
    } else if (pass.writeFailed) {
        outcome.end = EntryEnd::WriteFailed;
    } else {
        outcome.end = pass.read ? EntryEnd::Whole : EntryEnd::Empty;
    }
    return outcome;
}

}  // namespace

FileEntryOutcome WriteFileEntry(FileEntryRequest &request) {
    uLong crc = 0;
    const bool encrypted = State().passwordSet != 0;
    if (encrypted) {
        if (const int pass = ContentCrc(request.path, crc); pass != ZIP_OK) return {EntryEnd::NotOpened, pass, false};
    }
    // Opened before the entry, so that a file whose content cannot be read gets no entry
    // rather than an empty one that looks like the file.
    platform::File &content = request.content;
    if (!request.isDirectory && !content.IsOpen()) {
        // The size decides the entry's headers, so it is taken before the entry is opened.
        if (!content.Open(request.path, platform::File::Mode::ReadExisting))
            return {EntryEnd::Unreadable, ZIP_OK, false};
        if (!content.Describe(request.facts)) request.facts.size = -1;
    }
    const int64_t size = request.isDirectory ? 0 : request.facts.size;
    const uint32_t mode = request.isDirectory ? platform::PosixMode(request.path) : request.facts.posixMode;
    if (const int opened = OpenEntry(request.archive, request.storedName, request.fields, crc,
                                     size > 0 && NeedsZip64(static_cast<uint64_t>(size)), mode);
        opened != ZIP_OK) {
        // A write that failed said why; minizip's own failure is one of memory.
        if (opened == ZIP_INTERNALERROR) NoteFailure(Cause::OutOfMemory);
        return {EntryEnd::NotOpened, opened, true};
    }

    ContentPass pass;
    if (size < 0) {
        pass.failure = ZIP_ERRNO;
        pass.cutShort = true;
    } else if (!request.isDirectory) {
        pass = CopyContent(request, content, size, encrypted, crc);
        if (pass.archiveGone) return {EntryEnd::ArchiveGone, pass.failure, pass.writeFailed};
    }
    content.Close();
    const bool closed = CloseOrDiscard(request.archive, pass);
    return Classify(pass, pass.writeFailed || !closed);
}

}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddFile(const char *archive, const char *file, int32_t pathMode,
                                                    intptr_t user) {
    return quilvar::Reported<int32_t>(0, quilvar::IsNotOne, [&] {
        return quilvar::AddFile(quilvar::ArchiveArgument(archive), quilvar::CallerText(file),
                                pathMode == 1 ? quilvar::EntryNaming::WholePath : quilvar::EntryNaming::FilePart, user);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Compress(const char *file, int32_t fullPath, intptr_t user) {
    return quilvar::Reported<int32_t>(ZIP_INTERNALERROR, quilvar::IsArchiveFailure, [&] {
        return quilvar::ArchiveCompress(
            quilvar::CallerText(file), fullPath != 0 ? quilvar::EntryNaming::WholePath : quilvar::EntryNaming::FilePart,
            user);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressAs(const char *file, const char *entryName, intptr_t user) {
    return quilvar::Reported<int32_t>(
        ZIP_INTERNALERROR, [](int32_t result) { return result != ZIP_OK; },
        [&] {
            const std::string name = quilvar::CallerText(entryName);
            return quilvar::ArchiveCompress(quilvar::CallerText(file), quilvar::EntryNaming::WholePath, user, &name);
        });
}

}  // extern "C"
