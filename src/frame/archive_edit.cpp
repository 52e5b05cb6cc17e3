/*
 * Rebuilds a ZIP archive after an update that removed, renamed or added entries.
 * ReadCentralDirectory finds the end records, works out where the archive really begins in the
 * file and splits the directory into records. WriteEditedArchive reads the directory of the file
 * the update made, plans a new place for each kept entry, and only then writes: added entries are
 * moved first, kept ones are copied from the original, and a new directory and ending close the
 * file. The small helpers patch little-endian fields inside raw headers, so whatever is not edited
 * keeps its bytes. Failures come back as false, with damage noted as the cause.
 */
#include "archive_edit.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "failure.h"

namespace quilvar {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
// Lengths of the parts that are fixed in size; name, extra field and comment follow them. Code
// that reads a record must have checked for these many bytes first, since Get checks nothing.
constexpr size_t kLocalFixed = 30, kCentralFixed = 46, kEndFixed = 22, kZip64EndFixed = 56, kLocatorSize = 20;
constexpr uint16_t kZip64Tag = 0x0001, kUnicodePathTag = 0x7075;
// All ones in the 32-bit offset field is a marker, not an offset: the real value then stands in
// the zip64 extra field. The largest offset that fits without zip64 is therefore 0xFFFFFFFE.
constexpr uint32_t kNoOffset = 0xFFFFFFFFu;
// An entry with a UTF-8 name made on an MS-DOS host is marked as made on NTFS by a writer
// of format 6.3: readers take FAT hosts' names for OEM text whatever the flag says.
constexpr uint32_t kUtf8VersionMadeBy = (11u << 8) | 63u;
constexpr size_t kMoveBlock = 1 << 20;

// Little-endian, built from the highest byte down: the bytes 50 4B 03 04 give 0x04034b50. The
// caller guarantees that at + width lies within bytes, and width is at most 8.
uint64_t Get(std::string_view bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Overwrites bytes that are already there and never lengthens the string. Bits above width bytes
// are dropped, so a value must have been checked or clamped to its field beforehand.
void Put(std::string &bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void Append(std::string &bytes, uint64_t value, int width) {
    bytes.append(static_cast<size_t>(width), '\0');
    Put(bytes, bytes.size() - width, value, width);
}

// Returns false so that a caller can note the cause and fail in one statement.
bool Damaged() {
    NoteFailure(Cause::Damaged);
    return false;
}

// Read may deliver less than asked, so it is repeated until size bytes are there. An end of file
// before that means the archive promises more than it holds, which counts as damage; a failing
// seek or read adds no cause here.
bool ReadExactly(platform::File &file, uint64_t at, size_t size, std::string &out) {
    out.assign(size, '\0');
    if (!file.Seek(static_cast<int64_t>(at))) return false;
    for (size_t done = 0; done < size;) {
        const int64_t got = file.Read(out.data() + done, size - done);
        if (got < 0) return false;
        if (got == 0) return Damaged();
        done += static_cast<size_t>(got);
    }
    return true;
}

bool WriteAt(platform::File &file, uint64_t at, std::string_view bytes) {
    return file.Seek(static_cast<int64_t>(at)) && file.Write(bytes.data(), bytes.size());
}

// Moves length bytes of a file from one position to another, the ranges possibly
// overlapping, as memmove does.
bool MoveWithin(platform::File &file, uint64_t from, uint64_t to, uint64_t length) {
    if (from == to || length == 0) return true;
    std::string block;
    uint64_t done = 0;
    while (done < length) {
        // Moving 2.5 MiB upwards takes the offsets 1.5 MiB, 0.5 MiB and 0, the short block last;
        // moving it downwards takes 0, 1 MiB and 2 MiB. Each block is read whole before it is
        // written, so even a shift of a few bytes is correct.
        const uint64_t part = std::min<uint64_t>(kMoveBlock, length - done);
        // Downwards front to back, upwards back to front: no byte is written before it is read.
        const uint64_t offset = to < from ? done : length - done - part;
        if (!ReadExactly(file, from + offset, static_cast<size_t>(part), block) || !WriteAt(file, to + offset, block))
            return false;
        done += part;
    }
    return true;
}

// The fields of an extra field, walked: tag, where its data starts, its size. A field
// that would run past the end stops the walk.
template <class Visit>
void WalkExtra(std::string_view extra, Visit &&visit) {
    // Four bytes are the least a field needs, for tag and size; a shorter rest ends the walk
    // unvisited.
    for (size_t at = 0; at + 4 <= extra.size();) {
        const auto tag = static_cast<uint16_t>(Get(extra, at, 2));
        const auto size = static_cast<size_t>(Get(extra, at + 2, 2));
        if (at + 4 + size > extra.size()) return;
        // The position handed over is that of the field's tag, so its data starts 4 bytes further
        // on. A visitor returns false to end the walk.
        if (!visit(tag, at, size)) return;
        at += 4 + size;
    }
}

std::string WithoutUnicodePath(std::string_view extra) {
    std::string kept;
    size_t walked = 0;
    WalkExtra(extra, [&](uint16_t tag, size_t at, size_t size) {
        if (tag != kUnicodePathTag) kept.append(extra.substr(at, 4 + size));
        // Remembers the end of the last whole field, so that bytes after it, which the walk does
        // not visit, can be carried over below.
        walked = at + 4 + size;
        return true;
    });
    kept.append(extra.substr(walked));  // what no field holds stays as it was
    return kept;
}

// Where a record's zip64 field stores its local header offset (within the record), or 0.
size_t Zip64OffsetAt(const std::string &record) {
    const size_t nameLength = Get(record, 28, 2), extraLength = Get(record, 30, 2);
    const std::string_view extra = std::string_view(record).substr(kCentralFixed + nameLength, extraLength);
    size_t found = 0;
    WalkExtra(extra, [&](uint16_t tag, size_t at, size_t size) {
        if (tag != kZip64Tag) return true;
        // A zip64 field holds only the values whose 32-bit fields are all ones, in a fixed order:
        // uncompressed size, compressed size, offset. The offset thus lies 0, 8 or 16 bytes into
        // the data. With a 5-byte name, the zip64 field first and both sizes wide, it is found at
        // 46 + 5 + 0 + 4 + 16 = 71.
        size_t skip = 0;
        if (Get(record, 24, 4) == 0xFFFFFFFFu) skip += 8;
        if (Get(record, 20, 4) == 0xFFFFFFFFu) skip += 8;
        if (skip + 8 <= size) found = kCentralFixed + nameLength + at + 4 + skip;
        return false;
    });
    return found;
}

// Gives a record a new local header offset, in its zip64 field where it has one or the
// offset needs it.
bool SetOffset(std::string &record, uint64_t offset) {
    // A record that already keeps its offset in the zip64 field goes on doing so, even when the
    // new offset would fit 32 bits: the field's layout depends on the marker, and the record keeps
    // its length.
    if (Get(record, 42, 4) == kNoOffset) {
        const size_t at = Zip64OffsetAt(record);
        if (at == 0) return Damaged();
        Put(record, at, offset, 8);
        return true;
    }
    if (offset < kNoOffset) {
        Put(record, 42, offset, 4);
        return true;
    }
    const size_t nameLength = Get(record, 28, 2), extraLength = Get(record, 30, 2);
    const size_t extraStart = kCentralFixed + nameLength;
    std::string extra = record.substr(extraStart, extraLength);
    bool grown = false;
    WalkExtra(extra, [&](uint16_t tag, size_t at, size_t size) {
        if (tag != kZip64Tag) return true;
        size_t skip = 0;
        if (Get(record, 24, 4) == 0xFFFFFFFFu) skip += 8;
        if (Get(record, 20, 4) == 0xFFFFFFFFu) skip += 8;
        if (skip > size) return false;
        std::string value;
        Append(value, offset, 8);
        // The offset goes right behind the sizes the field holds, before anything that follows
        // them, because readers find it by that order.
        extra.insert(at + 4 + skip, value);
        Put(extra, at + 2, size + 8, 2);
        grown = true;
        // The walk must end here: the insertion may have moved the string's storage, and the walk
        // still looks at the old one.
        return false;
    });
    // No zip64 field took the offset, so a new 12-byte one is put in front: tag, data size 8,
    // offset.
    if (!grown) {
        std::string field;
        Append(field, kZip64Tag, 2);
        Append(field, 8, 2);
        Append(field, offset, 8);
        extra.insert(0, field);
    }
    // The extra field's length is stored in 16 bits; one byte more than 65535 would wrap and
    // misplace all that follows.
    if (extra.size() > 0xFFFF) return Damaged();
    record.replace(extraStart, extraLength, extra);
    Put(record, 30, extra.size(), 2);
    Put(record, 42, kNoOffset, 4);
    // Version 4.5 is the lowest that a reader needs for zip64; a higher demand stays.
    if (Get(record, 6, 2) < 45) Put(record, 6, 45, 2);
    return true;
}

// The record and the local header of a renamed entry: the new name, its flag, no Unicode
// Path field (it would name the entry by its old name).
void RenameRecord(std::string &record, const StoredEntryName &name) {
    const size_t nameLength = Get(record, 28, 2), extraLength = Get(record, 30, 2);
    const std::string extra = WithoutUnicodePath(
        std::string_view(record).substr(kCentralFixed + nameLength, extraLength));
    // Name and extra field lie next to each other and are replaced in one step; an entry comment
    // behind them moves along. The old lengths had to be read before this, and the new ones are
    // stored after it.
    record.replace(kCentralFixed, nameLength + extraLength, name.bytes + extra);
    Put(record, 28, name.bytes.size(), 2);
    Put(record, 30, extra.size(), 2);
    uint64_t flag = Get(record, 8, 2);
    flag = name.utf8 ? (flag | kUtf8NameFlag) : (flag & ~uint64_t{kUtf8NameFlag});
    Put(record, 8, flag, 2);
    if (name.utf8 && (Get(record, 4, 2) >> 8) == 0) Put(record, 4, kUtf8VersionMadeBy, 2);
}

// Takes a header complete with name and extra field. CRC and sizes stay as they were, since the
// entry's data is copied unchanged; the result may be longer or shorter than the old header, which
// the caller must allow for in its layout.
std::string RenamedLocalHeader(const std::string &header, const StoredEntryName &name) {
    const size_t nameLength = Get(header, 26, 2), extraLength = Get(header, 28, 2);
    const std::string extra = WithoutUnicodePath(
        std::string_view(header).substr(kLocalFixed + nameLength, extraLength));
    std::string renamed = header.substr(0, kLocalFixed) + name.bytes + extra;
    Put(renamed, 26, name.bytes.size(), 2);
    Put(renamed, 28, extra.size(), 2);
    uint64_t flag = Get(renamed, 6, 2);
    flag = name.utf8 ? (flag | kUtf8NameFlag) : (flag & ~uint64_t{kUtf8NameFlag});
    Put(renamed, 6, flag, 2);
    return renamed;
}

// Needs bytes to be one whole record, its length already checked. Compressed size and offset are
// taken from the zip64 field where their 32-bit fields carry the marker; if that field is absent
// or too short the record is rejected.
bool ParseRecord(std::string_view bytes, DirectoryRecord &record) {
    record.bytes.assign(bytes);
    record.versionMadeBy = static_cast<uint32_t>(Get(bytes, 4, 2));
    record.flag = static_cast<uint32_t>(Get(bytes, 8, 2));
    record.compressedSize = Get(bytes, 20, 4);
    record.offset = Get(bytes, 42, 4);
    const bool wideUncompressed = Get(bytes, 24, 4) == 0xFFFFFFFFu;
    const bool wideCompressed = record.compressedSize == 0xFFFFFFFFu;
    const bool wideOffset = record.offset == kNoOffset;
    if (!wideCompressed && !wideOffset) return true;
    bool found = false;
    const std::string_view extra = record.Extra();
    WalkExtra(extra, [&](uint16_t tag, size_t at, size_t size) {
        if (tag != kZip64Tag) return true;
        size_t next = at + 4;
        const size_t end = at + 4 + size;
        // The uncompressed size is not kept, but it comes first in the field, so its 8 bytes have
        // to be stepped over.
        if (wideUncompressed) next += 8;
        if (wideCompressed) {
            if (next + 8 > end) return false;
            record.compressedSize = Get(extra, next, 8);
            next += 8;
        }
        if (wideOffset) {
            if (next + 8 > end) return false;
            record.offset = Get(extra, next, 8);
        }
        found = true;
        return false;
    });
    return found;
}

}  // namespace

// A view into the record's own bytes, as is Extra: it holds only until they are changed or the
// record goes.
std::string_view DirectoryRecord::Name() const {
    return std::string_view(bytes).substr(kCentralFixed, static_cast<size_t>(Get(bytes, 28, 2)));
}

std::string_view DirectoryRecord::Extra() const {
    return std::string_view(bytes).substr(kCentralFixed + static_cast<size_t>(Get(bytes, 28, 2)),
                                          static_cast<size_t>(Get(bytes, 30, 2)));
}

bool ReadCentralDirectory(platform::File &file, CentralDirectory &directory) {
    const int64_t size = file.Size();
    if (size < 0) return false;
    if (size < static_cast<int64_t>(kEndFixed)) return Damaged();
    // The end record can be followed by a comment of up to 65535 bytes and preceded by the zip64
    // locator, so at most 65535 + 22 + 20 = 65577 bytes are needed.
    const auto tailLength = static_cast<size_t>(std::min<int64_t>(size, 0xFFFF + kEndFixed + kLocatorSize));
    const uint64_t tailStart = static_cast<uint64_t>(size) - tailLength;
    std::string tail;
    if (!ReadExactly(file, tailStart, tailLength, tail)) return false;
    // One more than the last possible position, since the loop lowers it before each look.
    // Searching backwards finds the last end record whose comment fits; with a 10-byte comment at
    // the file's end that is at tailLength - 32.
    size_t at = tailLength - kEndFixed + 1;
    bool found = false;
    while (at-- > 0) {
        if (Get(tail, at, 4) == kEndSignature && at + kEndFixed + Get(tail, at + 20, 2) <= tailLength) {
            found = true;
            break;
        }
    }
    if (!found) return Damaged();
    const uint64_t endPosition = tailStart + at;
    uint64_t directorySize = Get(tail, at + 12, 4), directoryOffset = Get(tail, at + 16, 4);
    directory.comment = tail.substr(at + kEndFixed, static_cast<size_t>(Get(tail, at + 20, 2)));
    uint64_t central = endPosition;  // what the directory ends at
    if (at >= kLocatorSize && Get(tail, at - kLocatorSize, 4) == kZip64LocatorSignature) {
        const uint64_t locator = endPosition - kLocatorSize;
        std::string record;
        // Where the locator says, else right before it.
        uint64_t place = Get(tail, at - kLocatorSize + 8, 8);
        if (place + kZip64EndFixed > locator || !ReadExactly(file, place, kZip64EndFixed, record) ||
            Get(record, 0, 4) != kZip64EndSignature) {
            if (locator < kZip64EndFixed) return Damaged();
            // The locator's position does not count bytes put before the archive, so with such
            // bytes it misses. The zip64 end record is then expected directly in front of the
            // locator.
            place = locator - kZip64EndFixed;
            if (!ReadExactly(file, place, kZip64EndFixed, record)) return false;
            if (Get(record, 0, 4) != kZip64EndSignature) return Damaged();
        }
        directorySize = Get(record, 40, 8);
        directoryOffset = Get(record, 48, 8);
        central = place;
    }
    // The order matters: the second comparison subtracts, and would wrap round if the size were
    // not known to fit.
    if (directorySize > central || directoryOffset > central - directorySize) return Damaged();
    directory.start = central - directorySize;
    // The directory is located by its end, and the difference from its stated offset is what
    // precedes the archive. If it ends at 5000, is 300 long and claims offset 4200, it starts at
    // 4700 and 500 bytes come before; record offsets count from there.
    directory.byteBefore = directory.start - directoryOffset;
    std::string records;
    if (!ReadExactly(file, directory.start, static_cast<size_t>(directorySize), records)) return false;
    directory.records.clear();
    for (size_t next = 0; next < records.size();) {
        if (records.size() - next < kCentralFixed || Get(records, next, 4) != kCentralSignature) return Damaged();
        const size_t length = kCentralFixed + Get(records, next + 28, 2) + Get(records, next + 30, 2) +
                              Get(records, next + 32, 2);
        if (length > records.size() - next) return Damaged();
        DirectoryRecord record;
        if (!ParseRecord(std::string_view(records).substr(next, length), record)) return Damaged();
        directory.records.push_back(std::move(record));
        next += length;
    }
    return true;
}

// The original is only read; made is rewritten in place and is left half done when this returns
// false. Made must hold the added entries from edit.base on, followed by a directory that lists
// the starting entries first, in their old order, because edits and new positions are matched to
// records by index.
bool WriteEditedArchive(ArchiveEdit &edit) {
    platform::File &original = *edit.original;
    platform::File &made = *edit.made;
    const CentralDirectory &before = edit.before;
    CentralDirectory after;
    // Has to come before any writing, which may overwrite this directory.
    if (!ReadCentralDirectory(made, after)) return false;
    const size_t starting = before.records.size();
    if (edit.edits.size() != starting || after.records.size() < starting || after.byteBefore != before.byteBefore ||
        after.start < edit.base || before.start != edit.base)
        return Damaged();

    // The entries the update began with, in the file's order; each reaches the next one's
    // start, the last the directory's. Entries that share bytes cannot be taken apart.
    std::vector<size_t> order(starting);
    std::iota(order.begin(), order.end(), size_t{0});
    const auto startOf = [&](size_t i) { return before.byteBefore + before.records[i].offset; };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return startOf(a) < startOf(b); });
    std::vector<uint64_t> endOf(starting), newStart(starting);
    for (size_t k = 0; k < starting; ++k) {
        const size_t i = order[k];
        const uint64_t end = k + 1 < starting ? startOf(order[k + 1]) : before.start;
        const DirectoryRecord &record = before.records[i];
        // Two entries with the same start fail here, as the first would have no room. The second
        // comparison catches an offset so large that the sum wrapped.
        if (startOf(i) + kLocalFixed + record.Name().size() + record.compressedSize > end ||
            startOf(i) < before.byteBefore)
            return Damaged();
        // The end is the next entry's start, not the end of the data, so a data descriptor or
        // padding behind an entry is kept or dropped with it.
        endOf[i] = end;
    }
    // What precedes the first entry is kept even when that entry is removed.
    const uint64_t stubLength = starting > 0 ? startOf(order[0]) : before.start;

    // Where each kept entry goes, and the new local headers of the renamed ones.
    std::vector<std::string> headers(starting);
    std::vector<uint64_t> dataStartOf(starting);
    // With entries at 0, 1000 and 3000 and the directory at 4500, removing the second leaves the
    // first at 0, puts the third at 1000 and ends the kept part at 2500.
    uint64_t next = stubLength;
    for (const size_t i : order) {
        const EntryEdit &change = edit.edits[i];
        if (change.removed) continue;
        newStart[i] = next;
        if (change.name.has_value()) {
            std::string fixed;
            // The fixed part is read first because the local name and extra lengths stand in it,
            // and they may differ from those in the directory.
            if (!ReadExactly(original, startOf(i), kLocalFixed, fixed)) return false;
            if (Get(fixed, 0, 4) != kLocalSignature) return Damaged();
            const uint64_t headerLength = kLocalFixed + Get(fixed, 26, 2) + Get(fixed, 28, 2);
            if (startOf(i) + headerLength > endOf[i]) return Damaged();
            std::string header;
            if (!ReadExactly(original, startOf(i), static_cast<size_t>(headerLength), header)) return false;
            headers[i] = RenamedLocalHeader(header, *change.name);
            dataStartOf[i] = startOf(i) + headerLength;
            next += headers[i].size() + (endOf[i] - startOf(i) - headerLength);
        } else {
            next += endOf[i] - startOf(i);
        }
    }
    const uint64_t keptEnd = next;

    // The added entries first, behind the kept ones (which may reach past where they were).
    const uint64_t addedLength = after.start - edit.base;
    // Longer names can push the end of the kept part beyond edit.base, and copying the kept
    // entries first would then overwrite added ones not yet moved.
    if (!MoveWithin(made, edit.base, keptEnd, addedLength)) return false;
    if (!platform::CopyFileRange(original, 0, made, 0, static_cast<int64_t>(stubLength))) return false;
    for (size_t k = 0; k < starting;) {
        const size_t i = order[k];
        const EntryEdit &change = edit.edits[i];
        if (change.removed) {
            ++k;
            continue;
        }
        if (change.name.has_value()) {
            const uint64_t dataStart = dataStartOf[i];
            if (!WriteAt(made, newStart[i], headers[i]) ||
                !platform::CopyFileRange(original, static_cast<int64_t>(dataStart), made,
                                         static_cast<int64_t>(newStart[i] + headers[i].size()),
                                         static_cast<int64_t>(endOf[i] - dataStart)))
                return false;
            ++k;
            continue;
        }
        // A run of kept entries that follow each other, unchanged: one copy.
        size_t last = k;
        while (last + 1 < starting && !edit.edits[order[last + 1]].removed &&
               !edit.edits[order[last + 1]].name.has_value())
            ++last;
        // The run has no gaps in the original, and each of its entries was given the place right
        // after the one before, so one copy puts them all where newStart says.
        const uint64_t from = startOf(i), to = endOf[order[last]];
        if (!platform::CopyFileRange(original, static_cast<int64_t>(from), made, static_cast<int64_t>(newStart[i]),
                                     static_cast<int64_t>(to - from)))
            return false;
        k = last + 1;
    }

    // The directory: the kept records with their new offsets and names, then the added ones.
    std::string records;
    uint64_t count = 0;
    for (size_t j = 0; j < after.records.size(); ++j) {
        std::string record = after.records[j].bytes;
        uint64_t start = 0;
        if (j < starting) {
            const EntryEdit &change = edit.edits[j];
            if (change.removed) continue;
            if (change.name.has_value()) RenameRecord(record, *change.name);
            start = newStart[j];
        } else {
            // Added entries moved as one block and keep their distance from its start: with base
            // 4500 and the kept part ending at 2500, one at 4700 is now at 2700.
            start = after.byteBefore + after.records[j].offset - edit.base + keptEnd;
        }
        if (!SetOffset(record, start - after.byteBefore)) return false;
        records += record;
        ++count;
    }
    const uint64_t directoryStart = keptEnd + addedLength;
    const uint64_t directoryOffset = directoryStart - after.byteBefore;
    const uint64_t directorySize = records.size();
    std::string ending;
    // The limits themselves already need zip64, because all ones in the plain end record means
    // that the value stands elsewhere.
    if (count >= 0xFFFF || directoryOffset >= 0xFFFFFFFFu || directorySize >= 0xFFFFFFFFu) {
        const uint64_t zip64End = directoryStart + directorySize;
        Append(ending, kZip64EndSignature, 4);
        // The size stored here leaves out the signature and the size field itself: 56 - 12 = 44.
        Append(ending, kZip64EndFixed - 12, 8);
        Append(ending, 45, 2);
        Append(ending, 45, 2);
        Append(ending, 0, 4);
        Append(ending, 0, 4);
        Append(ending, count, 8);
        Append(ending, count, 8);
        Append(ending, directorySize, 8);
        Append(ending, directoryOffset, 8);
        Append(ending, kZip64LocatorSignature, 4);
        Append(ending, 0, 4);
        Append(ending, zip64End - after.byteBefore, 8);
        Append(ending, 1, 4);
    }
    Append(ending, kEndSignature, 4);
    Append(ending, 0, 2);
    Append(ending, 0, 2);
    Append(ending, std::min<uint64_t>(count, 0xFFFF), 2);
    Append(ending, std::min<uint64_t>(count, 0xFFFF), 2);
    Append(ending, std::min<uint64_t>(directorySize, 0xFFFFFFFFu), 4);
    Append(ending, std::min<uint64_t>(directoryOffset, 0xFFFFFFFFu), 4);
    Append(ending, after.comment.size(), 2);
    ending += after.comment;
    records += ending;
    // The file may have been longer before. Without the cut, old bytes would follow the new
    // ending, and a search from the end could meet the former end record first.
    return WriteAt(made, directoryStart, records) &&
           made.Truncate(static_cast<int64_t>(directoryStart + records.size()));
}

}  // namespace quilvar
