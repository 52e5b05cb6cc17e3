// The one way an extractor reaches an entry: the entry source makes it ready to read, from
// an index position of an archive named by its path or from the current entry of an open
// archive (the read archive, or a walk of the extraction by pattern), and copies it into a
// sink block by block, checking it at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive_index.h"
#include "entry_header.h"
#include "unzip.h"

namespace quilvar {

// How a copy ended.
struct CopyEnd {
    // UNZ_OK: the sink has what it asked for, and where that reached the entry's end, the
    // entry is whole: minizip delivered all the bytes its header promises and their CRC-32
    // is the recorded one. Else a read's code, minizip's code from that check, or
    // UNZ_CRCERROR for data that ends before its size.
    int code = UNZ_OK;
    // The sink ended the copy (it failed, or was told to stop): no check was made.
    bool sinkEnded = false;
    uint64_t copied = 0;
};

// Where an entry's bytes go: the source reads each block into the sink's room.
class EntrySink {
public:
    struct Room {
        void *bytes = nullptr;
        size_t size = 0;  // 0: the sink takes no more
    };
    virtual Room NextRoom() = 0;
    // count bytes came into the room; false ends the copy.
    virtual bool Block(size_t count) = 0;
    // The copy ended: the sink keeps what it took or discards it.
    virtual void Finish(const CopyEnd &end) = 0;

protected:
    ~EntrySink() = default;
};

class EntrySource {
public:
    // The archive at path, through its index, read through the file the index keeps (on
    // POSIX; Windows opens it again, once), its directory from memory. False when the
    // archive cannot be indexed or opened.
    bool Find(std::string_view path);
    // Makes entry index of the archive found current, with what the index read of it.
    // UNZ_OK; what walking to it gives (the walk's end code past the last entry); the code
    // its header was read with when that failed.
    int At(int32_t index);
    // Makes the current entry of an open archive the one read, with its own header and the
    // overlaps given. UNZ_OK or the header's code.
    int Current(unzFile archive, const Overlaps &overlaps);

    // Opens the entry for reading. UNZ_BADZIPFILE for an entry whose stored data overlaps
    // an earlier entry's (cause: damaged), and for methods other than stored and deflated
    // (AES entries among them; cause: unsupported); minizip's code when it refuses. The password goes along only for an
    // entry marked as encrypted, so that plain entries unpack right while a password is set.
    int Open();
    // Copies the opened entry into sink and tells the sink how it ended.
    CopyEnd CopyTo(EntrySink &sink);

    unzFile Handle() const { return archive_; }
    const EntryFacts &Entry() const { return entry_; }

private:
    std::shared_ptr<const ArchiveIndex> index_;
    std::string path_;
    ArchiveBytes bytes_;  // the index's, with the file this call reads through
    ArchiveView view_;
    int32_t at_ = -1;  // the index's entry made current, else -1
    ArchiveReader reader_;
    unzFile archive_ = nullptr;
    const Overlaps *overlaps_ = nullptr;
    EntryFacts entry_;
};

}  // namespace quilvar
