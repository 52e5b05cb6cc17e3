// The file entry writer: one file on disk becomes one entry (QuilvarDLL_AddFile into an
// archive named by its path, QuilvarDLL_Archive_Compress into the write archive, and each
// file of QuilvarDLL_AddFiles).
#pragma once

#include <cstdint>
#include <string>

#include "archive_writer.h"
#include "names.h"
#include "platform.h"
#include "quilvar.h"
#include "unzip.h"
#include "zip.h"

namespace quilvar {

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
    std::string path;            // the file as the caller named it; also the callbacks' name
    StoredEntryName storedName;  // the entry's name, in its stored form
    zip_fileinfo fields{};
    bool isDirectory = false;  // a directory record: no content to read
    intptr_t user = 0;
    EntryTarget target = EntryTarget::OwnArchive;
    // The file as the caller opened and looked at it (each file of a batch is opened once:
    // its date and attributes come from there too); when not open, WriteFileEntry opens
    // the path and looks at it itself.
    platform::File content;
    platform::File::Facts facts;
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
    // NotOpened: ZIP_ERRNO (the CRC pass could not read the file), Z_BUF_ERROR (no memory
    // for its block) or minizip's code. CutShort: ZIP_ERRNO, or UNZ_CRCERROR for content
    // written that is not what the CRC pass read. WriteFailed, and Empty or Whole whose
    // entry could not be closed: minizip's code. Else ZIP_OK.
    int code = ZIP_OK;
    // A call of minizip's failed (opening, writing or closing the entry): the archive being
    // written cannot be trusted and must not replace the one on disk.
    bool archiveFailed = false;
};

// Writes one file as one entry: the CRC pass when a password is set, the entry, the
// content pass with its callbacks and pauses, the entry closed.
FileEntryOutcome WriteFileEntry(FileEntryRequest &request);

}  // namespace quilvar
