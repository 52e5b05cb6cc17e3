#include "entry_source.h"

#include <algorithm>
#include <limits>

#include "failure.h"
#include "library_state.h"

namespace quilvar {
namespace {

constexpr uint32_t kEncryptedFlag = 1;

}  // namespace

bool EntrySource::Find(std::string_view path) {
    index_ = IndexOf(path);
    if (index_ == nullptr) return false;
    path_ = std::string(path);
    bytes_ = *index_->bytes;
    // Where no file is kept between calls, the entry's reads and the overlap check's share one.
    if (!bytes_.file && bytes_.tailStart != 0 && !ReopenArchive(path_, bytes_)) return false;
    reader_ = ArchiveReader::Adopting(OpenArchiveOn(path_, bytes_, &view_));
    archive_ = reader_.Handle();
    overlaps_ = &index_->Overlapping();
    return reader_.IsOpen();
}

int EntrySource::At(int32_t index) {
    at_ = -1;
    if (const int walked = index_->GoTo(archive_, index); walked != UNZ_OK) return walked;
    const IndexedEntry &entry = index_->entries[static_cast<size_t>(index)];
    if (entry.headerResult != UNZ_OK) return entry.headerResult;
    entry_ = FactsOf(entry);
    at_ = index;
    return UNZ_OK;
}

int EntrySource::Current(unzFile archive, const Overlaps &overlaps) {
    at_ = -1;
    archive_ = archive;
    overlaps_ = &overlaps;
    EntryHeader header;
    if (const int read = ReadEntryHeader(archive, header); read != UNZ_OK) return read;
    entry_ = FactsOf(header);
    return UNZ_OK;
}

int EntrySource::Open() {
    if (at_ >= 0 && index_->located) {
        // Only the headers around the entry are read; what was read serves the entry's own.
        OverlapVerdict verdict = index_->Refuses(path_, bytes_, at_);
        if (verdict.refused) return NoteFailure(Cause::Damaged), UNZ_BADZIPFILE;
        view_.Hint(verdict.end, verdict.blockStart, std::move(verdict.block));
    } else if (overlaps_->RefusesCurrent(archive_)) {
        return NoteFailure(Cause::Damaged), UNZ_BADZIPFILE;
    }
    // minizip would hand out the still compressed bytes of a bzip2 entry, or an AES one
    // (method 99), unchecked.
    if (entry_.method != 0 && entry_.method != Z_DEFLATED) return NoteFailure(Cause::Unsupported), UNZ_BADZIPFILE;
    const LibraryState &state = State();
    if (state.passwordSet != 0 && (entry_.flag & kEncryptedFlag) != 0)
        return NotedReadResult(unzOpenCurrentFilePassword(archive_, state.password.c_str()));
    return NotedReadResult(unzOpenCurrentFile(archive_));
}

CopyEnd EntrySource::CopyTo(EntrySink &sink) {
    CopyEnd end;
    bool dataEnded = false;
    for (;;) {
        const EntrySink::Room room = sink.NextRoom();
        if (room.size == 0) break;
        const auto size = static_cast<unsigned>(std::min<size_t>(room.size, std::numeric_limits<int>::max()));
        const int count = unzReadCurrentFile(archive_, room.bytes, size);
        if (count < 0) {
            end.code = count;
            break;
        }
        if (count == 0) {
            dataEnded = true;
            break;
        }
        end.copied += static_cast<uint64_t>(count);
        if (!sink.Block(static_cast<size_t>(count))) {
            end.sinkEnded = true;
            break;
        }
    }
    // Closing the entry at its end is what makes minizip compare the CRC-32.
    if (end.code == UNZ_OK && !end.sinkEnded) {
        if (unzeof(archive_) == 1)
            end.code = unzCloseCurrentFile(archive_);
        else if (dataEnded)
            end.code = UNZ_CRCERROR;  // the data ended before its size
    }
    // Noted before the sink discards what it made: a clean-up cannot take the cause's place.
    NotedReadResult(end.code);
    sink.Finish(end);
    return end;
}

}  // namespace quilvar
