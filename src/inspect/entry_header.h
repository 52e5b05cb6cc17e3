// What the library reads of one entry's header, below the index: opening an archive for
// reading, counting and walking its entries, an entry's header and its caller-side name,
// and the caller's FileInfo record made from them. Shared by the index, the open archives
// and the extractors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quilvar.h"
#include "unzip.h"

namespace quilvar {

// An archive opened for reading; closed when it goes.
class ArchiveReader {
public:
    ArchiveReader() = default;
    explicit ArchiveReader(std::string_view path);
    // Takes over a handle opened elsewhere (null: not open).
    static ArchiveReader Adopting(unzFile handle) noexcept {
        ArchiveReader reader;
        reader.handle_ = handle;
        return reader;
    }
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader &) = delete;
    ArchiveReader &operator=(const ArchiveReader &) = delete;
    ArchiveReader(ArchiveReader &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    ArchiveReader &operator=(ArchiveReader &&other) noexcept;

    bool IsOpen() const { return handle_ != nullptr; }
    unzFile Handle() const { return handle_; }

private:
    unzFile handle_ = nullptr;
};

// Opens an archive for reading as the library does everywhere: null when it can't be.
unzFile OpenArchive(std::string_view path);

// The entry count, settled by a walk of the central directory (which goes by the
// directory's own size): when the walk reached the directory's end (walkEnd
// UNZ_END_OF_LIST_OF_FILE), the records it found, since the end record's count wraps at
// 65,536 entries and may disagree with them; when a damaged record stopped it, no fewer
// than the end record declares, so that the damage shows at its index.
uint64_t SettledCount(uint64_t walked, int walkEnd, uint64_t declared);

// Walks the archive's central directory and settles its count so. Leaves no entry current.
uint64_t CountEntries(unzFile archive);

// The current entry's central-directory fields and its stored name, whole.
struct EntryHeader {
    unz_file_info64 info{};
    std::string storedName;
    // The UTF-8 name of a Unicode Path field that matches the stored name, else "".
    std::string unicodePathName;
};

// Reads the current entry's header, its extra field included. The result of minizip's
// read: UNZ_OK, or its code.
int ReadEntryHeader(unzFile archive, EntryHeader &header);

// The entry's caller-side name, in the library's text: the one every reader reports (in the
// caller's code page) and every lookup compares.
std::string CallerSideName(const EntryHeader &header);

// What reading an entry needs to know of it, from its header or from the index's record.
struct EntryFacts {
    std::string callerSideName;
    uint64_t size = 0;  // uncompressed
    uint32_t method = 0;
    uint32_t flag = 0;
    uint32_t attributes = 0;     // the external attribute word
    uint32_t versionMadeBy = 0;  // its high byte: the host the entry was made on
    tm_unz date{};
};
EntryFacts FactsOf(const EntryHeader &header);

// What the lookups by name compare (FindFile mode 0: the file part; else the whole name):
// the name as the caller's code page shows it (ShownName), upper-cased and taken as UTF-8,
// so that two texts have the same key exactly when they show the same characters apart
// from case. Both the name sought and each entry's caller-side name go through it.
std::string LookupKey(std::string_view callerSideName, int32_t mode);

// The part of a plain ASCII name (bytes 1 to 127) whose upper-cased bytes are its LookupKey,
// found without converting or copying anything; false for any other name, whose key takes
// LookupKey. ASCII is the same text in every code page, so that only the part and the case
// are left to work out.
bool AsciiKeyPart(std::string_view callerSideName, int32_t mode, std::string_view &part);

// An ASCII byte upper-cased, as the case mapping maps it.
inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// Describes the current entry in a caller's record; the result of the read. On any result
// but UNZ_OK the record is untouched.
int ReadEntryInfo(unzFile archive, FileInfo &record);

// Fields 1 to 20 of a caller's record from an entry's central-directory fields; sizes
// saturate at 0xFFFFFFFF.
void CopyEntryFields(const unz_file_info64 &info, FileInfo &record);

// The record describing no entry: fields 0, filename "".
void ClearFileInfo(FileInfo &record);

// Notes why reading an archive or an entry gave minizip's or zlib's code (UNZ_BADZIPFILE:
// damaged; a CRC or data error: wrong password or damaged data; no memory; a parameter
// error says all itself; a failed read said why already). Returns code.
int NotedReadResult(int code) noexcept;

}  // namespace quilvar
