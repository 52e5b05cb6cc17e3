#include "file_extractor.h"

#include <memory>
#include <new>

#include "archive_index.h"
#include "boundary.h"
#include "dates.h"
#include "library_state.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "slots.h"

namespace quilvar {
namespace {

constexpr uint32_t kEncryptedFlag = 1;

// Cuts the name after the first ":\\", so that "C:\\data\\a.txt" becomes "data\\a.txt".
std::string_view WithoutDrivePart(std::string_view name) {
    const size_t drive = name.find(":\\");
    return drive == std::string_view::npos ? name : name.substr(drive + 2);
}

std::string_view WithoutLeadingSeparators(std::string_view name) {
    while (!name.empty() && FindSeparator(name) == 0) name.remove_prefix(1);
    return name;
}

// Windows drops trailing dots and spaces, so "...", ".. " and "..:stream" all go up.
bool GoesUp(std::string_view part) {
    part = part.substr(0, part.find(':'));
    size_t dots = 0;
    for (const char c : part) {
        if (c == '.')
            ++dots;
        else if (c != ' ')
            return false;
    }
    return dots >= 2;
}

void ReportEntryDone(intptr_t user) { ReportCompression("", 100.0f, user); }

// The entry's date (seconds 0) and attribute word on the written file. A date that forms
// no date leaves the time the file's creation gave it.
// Whether they could be set never changes the result, so no memory for it is no failure
// either: the file is in place by then.
void RestoreTimeAndAttributes(const std::string &path, const EntryHeader &header) noexcept {
    try {
        SetFileDate(path, EntryDate(header.info.tmu_date));
        platform::SetAttributes(path, static_cast<uint32_t>(header.info.external_fa));
    } catch (...) {
    }
}

// The new file an entry is written to, until it takes the target's place: removed however
// the entry ends, an exception included.
struct NewFile {
    NewFile() = default;
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    ~NewFile() {
        if (path.empty()) return;
        try {
            platform::RemoveFile(path);
        } catch (...) {
        }
    }
    std::string path;
};

// True when a part of the relative name, as it stands on disk below the destination,
// is a link: writing or making folders through it could land outside the destination.
// The destination itself may be a link: the caller chose it.
bool PassesThroughLink(std::string_view destination, std::string_view relative) {
    for (size_t start = 0;;) {
        const size_t separator = FindSeparator(relative, start);
        const size_t end = separator == std::string_view::npos ? relative.size() : separator;
        if (end > start) {
            const std::string prefix = std::string(destination) + std::string(relative.substr(0, end));
            const platform::PathKind kind = platform::KindOfPath(prefix);
            if (kind == platform::PathKind::Link) return true;
            if (kind == platform::PathKind::Missing) return false;  // the rest is made here
        }
        if (separator == std::string_view::npos) return false;
        start = separator + 1;
    }
}

// The output is written beside its target and renamed over it, so the target must be
// something a rename may replace: nothing, or a regular file that is not read-only (the
// rename alone would not honour that bit). A folder, a pipe or a device fails the entry.
bool MayReplace(const std::string &path) {
    switch (platform::KindOfPath(path)) {
    case platform::PathKind::Missing:
        return true;
    case platform::PathKind::File: {
        const uint32_t attributes = platform::GetAttributes(path);
        return attributes != platform::kInvalidAttributes && (attributes & platform::kAttributeReadOnly) == 0;
    }
    default:
        return false;
    }
}

// After the last block: the entry counts as read only when minizip delivered all the
// bytes its header promises and their CRC-32 is the recorded one. Closing the entry is
// what makes minizip compare the CRC-32.
int CheckCompleteEntry(unzFile archive) {
    if (unzeof(archive) != 1) return UNZ_CRCERROR;  // the data ended before its size
    return unzCloseCurrentFile(archive);
}

}  // namespace

DateValue EntryDate(const tm_unz &fields) {
    DateFields date;
    date.year = fields.tm_year;
    // A month that cannot be counted from 1 forms no date.
    date.month = fields.tm_mon < 0 || fields.tm_mon > 11 ? 0 : fields.tm_mon + 1;
    date.day = fields.tm_mday;
    date.hour = fields.tm_hour;
    date.minute = fields.tm_min;
    date.second = fields.tm_sec;
    return FromEntryDate(date);
}

std::string CompleteDestination(std::string_view destination) {
    std::string completed(destination);
    if (LastCharacter(completed) != "\\") completed += '\\';
    return completed;
}

int OpenEntryForReading(unzFile archive, const EntryHeader &header) {
    // minizip would hand out the still compressed bytes of a bzip2 entry, unchecked.
    if (header.info.compression_method != 0 && header.info.compression_method != Z_DEFLATED) return UNZ_BADZIPFILE;
    const LibraryState &state = State();
    if (state.passwordSet != 0 && (header.info.flag & kEncryptedFlag) != 0)
        return unzOpenCurrentFilePassword(archive, state.password.c_str());
    return unzOpenCurrentFile(archive);
}

bool RefusedAsOverlapping(const ArchiveIndex &index, unzFile archive, int32_t entry) {
    const std::vector<uint8_t> &overlapping = index.Overlapping(archive);
    const bool refused = static_cast<size_t>(entry) < overlapping.size() && overlapping[static_cast<size_t>(entry)] != 0;
    // Working the overlaps out moved the current entry.
    return refused || index.GoTo(archive, entry) != UNZ_OK;
}

std::string RelativeName(std::string_view callerSideName, int32_t pathMode) {
    if (pathMode == 0) return FilePart(callerSideName);
    return std::string(WithoutDrivePart(callerSideName));
}

std::string OutputName(std::string_view relativeName) {
    return std::string(WithoutLeadingSeparators(platform::ToFileNameCharacters(relativeName)));
}

bool IsSafeRelativeName(std::string_view relativeName) {
    for (size_t start = 0;;) {
        const size_t separator = FindSeparator(relativeName, start);
        const size_t end = separator == std::string_view::npos ? relativeName.size() : separator;
        const std::string_view part = relativeName.substr(start, end - start);
        if (GoesUp(part) || platform::IsDeviceName(part)) return false;
        if (separator == std::string_view::npos) return true;
        start = separator + 1;
    }
}

EntryResult ExtractOpenedEntry(unzFile archive, const EntryHeader &header, std::string_view destination,
                               int32_t pathMode, intptr_t user, Extraction form) {
    EntryResult result;
    const std::string callerSideName = CallerSideName(header);
    const bool isDirectory = pathMode == 1 && LastCharacter(callerSideName) == "\\";
    result.relativeName = RelativeName(callerSideName, pathMode);
    // Judged on the name as stored, before any character is replaced.
    if (!IsSafeRelativeName(result.relativeName)) {
        result.outcome = EntryOutcome::Refused;
        return result;
    }
    const bool emptyName = result.relativeName.empty();
    result.relativeName = platform::ToFileNameCharacters(result.relativeName);
    const std::string relative = OutputName(result.relativeName);
    if (PassesThroughLink(destination, relative)) {
        result.outcome = EntryOutcome::Refused;
        return result;
    }
    const std::string directories = std::string(destination) + DirectoryPart(relative);
    if (isDirectory) {
        platform::MakeDirectoryPath(directories);
        result.outcome = EntryOutcome::Directory;
        return result;
    }
    if (pathMode != 0) platform::MakeDirectoryPath(directories);
    if (emptyName && form == Extraction::OneShot) {
        result.outcome = EntryOutcome::EmptyName;
        return result;
    }

    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlockSize]);
    if (buffer == nullptr) {
        result.outcome = EntryOutcome::NoBuffer;
        return result;
    }

    const std::string outputPath = std::string(destination) + relative;
    NewFile temporary;
    platform::File output;
    // Without a name the path is the destination itself, a directory. The entry is written
    // under a new name and takes the target's place only once it checked out, so that a
    // failure never costs the file it was to replace.
    if (relative.empty() || !MayReplace(outputPath) || !platform::CreateFileBeside(outputPath, output, temporary.path)) {
        result.outcome = EntryOutcome::NotCreated;
        ReportEntryDone(user);
        return result;
    }

    const uint64_t size = header.info.uncompressed_size;
    uint64_t written = 0;
    bool stopped = false;
    bool writeFailed = false;
    int count = unzReadCurrentFile(archive, buffer.get(), kBlockSize);
    while (count > 0) {
        if (!output.Write(buffer.get(), static_cast<size_t>(count))) {
            writeFailed = true;
            break;
        }
        written += static_cast<uint64_t>(count);
        const double percent = size != 0 ? static_cast<double>(written) / static_cast<double>(size) * 100.0 : 100.0;
        const int32_t answer = ReportCompression(result.relativeName.c_str(), static_cast<float>(percent), user);
        // A stop still reads the next block, but writes nothing more.
        count = unzReadCurrentFile(archive, buffer.get(), kBlockSize);
        if (form == Extraction::ReadArchive && answer == 1) {
            stopped = true;
            break;
        }
    }
    output.Close();

    if (stopped) {
        result.outcome = EntryOutcome::Stopped;
    } else if (writeFailed) {
        result.outcome = EntryOutcome::Failed;
        result.code = UNZ_ERRNO;
    } else if (count < 0) {
        result.outcome = EntryOutcome::Failed;
        result.code = count;
    } else if (const int check = CheckCompleteEntry(archive); check != UNZ_OK) {
        result.outcome = EntryOutcome::Failed;
        result.code = check;
    } else {
        result.outcome = EntryOutcome::Written;
    }
    // A stop is a request: the part copied replaces the target as a whole entry would.
    // A failure leaves the target as it was and nothing new behind. On Windows the archive
    // being read cannot be renamed over: an entry named like it fails here.
    const bool keep = result.outcome == EntryOutcome::Written || result.outcome == EntryOutcome::Stopped;
    if (keep && platform::ReplaceByRename(temporary.path, outputPath, false)) {
        temporary.path.clear();
        RestoreTimeAndAttributes(outputPath, header);
    } else if (keep) {
        result.outcome = EntryOutcome::Failed;
        result.code = UNZ_ERRNO;
    }
    ReportEntryDone(user);
    return result;
}

namespace {

// The one-shot form: archive, entry, output file and buffers all go before it returns.
int32_t ExtractFileByIndex(const std::string &archivePath, int32_t index, const std::string &destDir,
                           int32_t pathMode, intptr_t user) {
    if (index < 0) return 0;
    const auto archiveIndex = IndexOf(archivePath);
    if (archiveIndex == nullptr) return 0;
    ArchiveReader archive(archivePath);
    if (!archive.IsOpen()) return 0;
    // Made before the entry is looked up: it exists even when the call fails later.
    const std::string destination = CompleteDestination(destDir);
    platform::MakeDirectoryPath(destination);
    EntryHeader header;
    if (archiveIndex->GoTo(archive.Handle(), index) != UNZ_OK ||
        ReadEntryHeader(archive.Handle(), header) != UNZ_OK ||
        RefusedAsOverlapping(*archiveIndex, archive.Handle(), index) ||
        OpenEntryForReading(archive.Handle(), header) != UNZ_OK)
        return 0;
    const EntryResult result =
        ExtractOpenedEntry(archive.Handle(), header, destination, pathMode, user, Extraction::OneShot);
    return result.outcome == EntryOutcome::Written || result.outcome == EntryOutcome::Directory
               ? 1
               : 0;
}

int32_t ExtractCurrentEntry(const std::string &destDir, int32_t pathMode, intptr_t user) {
    return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) -> int32_t {
        const unzFile archive = slot.Handle();
        const std::string destination = CompleteDestination(destDir);
        platform::MakeDirectoryPath(destination);
        EntryHeader header;
        if (const int read = ReadEntryHeader(archive, header); read != UNZ_OK) return read;
        if (slot.CurrentEntryOverlaps()) return UNZ_BADZIPFILE;
        if (const int opened = OpenEntryForReading(archive, header); opened != UNZ_OK) return opened;
        const EntryResult result =
            ExtractOpenedEntry(archive, header, destination, pathMode, user, Extraction::ReadArchive);
        switch (result.outcome) {
        case EntryOutcome::Written:
        case EntryOutcome::Directory:
            return 0;
        case EntryOutcome::Stopped:
            return QUILVAR_STOPPED;
        case EntryOutcome::Failed:
            return result.code;
        default:
            return UNZ_ERRNO;
        }
    });
}

}  // namespace
}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractFile(const char *archive, int32_t index, const char *destDir,
                                                        int32_t pathMode, intptr_t user) {
    return quilvar::Guarded<int32_t>(0, [&] {
        return quilvar::ExtractFileByIndex(std::string(quilvar::TextArgument(archive)), index,
                                           std::string(quilvar::TextArgument(destDir)), pathMode, user);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Extract(const char *destDir, int32_t pathMode, intptr_t user) {
    return quilvar::Guarded<int32_t>(UNZ_ERRNO, [&] {
        return quilvar::ExtractCurrentEntry(std::string(quilvar::TextArgument(destDir)), pathMode, user);
    });
}

}  // extern "C"
