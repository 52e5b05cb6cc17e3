#include "file_extractor.h"

#include <memory>
#include <new>

#include "boundary.h"
#include "dates.h"
#include "failure.h"
#include "library_state.h"
#include "paths.h"
#include "platform.h"
#include "progress.h"
#include "slots.h"

namespace quilvar {
namespace {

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

// The mode word of an entry made on a Unix host (the high 16 bits of its external
// attributes), or 0 for any other host or no mode.
uint32_t UnixMode(const EntryFacts &entry) {
    constexpr uint32_t kUnixHost = 3;
    if (((entry.versionMadeBy >> 8) & 0xFF) != kUnixHost) return 0;
    return (entry.attributes >> 16) & 0xFFFFu;
}

// The entry's date (seconds 0) and attribute word, through the written file's handle. A
// date that forms no date leaves the time the file's creation gave it.
// Whether they could be set never changes the result, so no memory for it is no failure
// either, and why they could not be set is no cause of the call's.
void RestoreTimeAndAttributes(platform::File &file, const EntryFacts &entry) noexcept {
    const FailureProbe probe;
    try {
        if (const DateValue date = EntryDate(entry.date); date >= 0) {
            const DateFields f = SplitDate(date);
            platform::OutputTree::SetLastWriteTime(file, {f.year, f.month, f.day, f.hour, f.minute, f.second});
        }
        platform::OutputTree::SetAttributes(file, entry.attributes);
    } catch (...) {}
}

}  // namespace

std::string CompleteDestination(std::string_view destination) {
    std::string completed(destination);
    if (LastCharacter(completed) != "\\") completed += '\\';
    return completed;
}

std::string RelativeName(std::string_view callerSideName, PathMode pathMode) {
    if (pathMode == PathMode::FileName) return FilePart(callerSideName);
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
        if (GoesUp(part)) return false;
        if (separator == std::string_view::npos) return true;
        start = separator + 1;
    }
}

OutputDecision DecideOutput(std::string_view callerSideName, platform::OutputTree &tree, PathMode pathMode,
                            Extraction form) {
    using Target = platform::OutputTree::Target;
    OutputDecision decision;
    const bool isDirectory = pathMode == PathMode::WholePath && LastCharacter(callerSideName) == "\\";
    decision.relativeName = RelativeName(callerSideName, pathMode);
    // Judged on the name as stored, before any character is replaced.
    if (!IsSafeRelativeName(decision.relativeName)) {
        decision.outcome = EntryOutcome::Refused;
        return decision;
    }
    const bool emptyName = decision.relativeName.empty();
    decision.relativeName = platform::ToFileNameCharacters(decision.relativeName);
    decision.relative = OutputName(decision.relativeName);
    const Target folders = pathMode != PathMode::FileName ? tree.MakeFolders(DirectoryPart(decision.relative))
                                                          : Target::File;
    if (folders == Target::Link) {
        decision.outcome = EntryOutcome::Refused;
        return decision;
    }
    if (isDirectory) {
        // A folder that cannot be made (a file of its name is there) is no success.
        decision.outcome = folders == Target::File ? EntryOutcome::Directory : EntryOutcome::NoFolder;
        return decision;
    }
    if (emptyName && form == Extraction::OneShot) decision.outcome = EntryOutcome::EmptyName;
    return decision;
}

namespace {

// The entry's bytes into its target. A missing target is made exclusively and written in
// place, removed again on failure; an existing one is written beside and takes the new
// file only once the entry checked out, so that a failure or a stop never costs it.
class FileSink : public EntrySink {
public:
    FileSink(const OutputDecision &decision, platform::OutputTree &tree, const EntryFacts &entry, intptr_t user,
             Extraction form)
        : decision_(decision), tree_(tree), entry_(entry), user_(user), form_(form) {
        result_.relativeName = decision.relativeName;
    }
    // Finish never came (an exception): what was made for the entry goes.
    ~FileSink() {
        if (output_.IsOpen()) tree_.Discard(decision_.relative, output_);
    }
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // The block buffer and the output file; false (the result says why) when either cannot
    // be had. Without a name the path is the destination itself, a directory.
    bool Create() {
        using Target = platform::OutputTree::Target;
        buffer_.reset(new (std::nothrow) char[kBlockSize]);
        if (buffer_ == nullptr) {
            NoteFailure(Cause::OutOfMemory);
            result_.outcome = EntryOutcome::NoBuffer;
            return false;
        }
        // A new target takes the permissions the entry was made with on a Unix host, by the
        // umask, from its creation on; an existing one keeps its own.
        const uint32_t mode = UnixMode(entry_);
        if (!decision_.relative.empty() &&
            !tree_.CreateNew(decision_.relative, output_, mode != 0 ? mode & 0777 : 0666)) {
            const Target existing = tree_.Examine(decision_.relative);
            // Never replacing is decided here, at the exclusive create: a target that
            // appeared after any look the caller took is an existing one all the same.
            if (State().neverReplace && existing != Target::Missing) {
                NoteFailure(Cause::TargetExists);
                result_.outcome = EntryOutcome::NotCreated;
                ReportEntryDone(user_);
                return false;
            }
            switch (existing) {
            case Target::File:
                replacing_ = tree_.CreateBeside(decision_.relative, output_);
                break;
            case Target::Link:
                NoteFailure(Cause::OutsideDestination);
                result_.outcome = EntryOutcome::Refused;
                return false;
            case Target::ReadOnly:
                NoteFailure(Cause::ReadOnly);
                break;
            case Target::Other:
                // A folder, a pipe or a device: no file replaces it (as Windows refuses it).
                NoteFailure(Cause::AccessDenied);
                break;
            case Target::Missing:
                break;  // the create said why
            }
        }
        if (!output_.IsOpen()) {
            result_.outcome = EntryOutcome::NotCreated;
            ReportEntryDone(user_);
            return false;
        }
        return true;
    }

    Room NextRoom() override { return {buffer_.get(), kBlockSize}; }

    bool Block(size_t count) override {
        if (!output_.Write(buffer_.get(), count)) {
            writeFailed_ = true;
            return false;
        }
        written_ += count;
        const double percent = entry_.size != 0
                                   ? static_cast<double>(written_) / static_cast<double>(entry_.size) * 100.0
                                   : 100.0;
        const int32_t answer = ReportCompression(result_.relativeName, static_cast<float>(percent), user_);
        stopped_ = form_ == Extraction::ReadArchive && answer == 1;
        return !stopped_;
    }

    void Finish(const CopyEnd &end) override {
        if (stopped_) {
            result_.outcome = EntryOutcome::Stopped;
        } else if (writeFailed_) {
            result_.outcome = EntryOutcome::Failed;
            result_.code = UNZ_ERRNO;
        } else if (end.code != UNZ_OK) {
            result_.outcome = EntryOutcome::Failed;
            result_.code = end.code;
        } else {
            result_.outcome = EntryOutcome::Written;
        }
        // A stop keeps the part copied only where there was no file: the file that was
        // there stays as it was. On Windows the archive being read cannot be renamed over:
        // an entry named like it fails here.
        const bool keep = result_.outcome == EntryOutcome::Written ||
                          (result_.outcome == EntryOutcome::Stopped && !replacing_);
        if (keep) {
            RestoreTimeAndAttributes(output_, entry_);
            if (replacing_ && !tree_.Replace(decision_.relative, output_)) {
                result_.outcome = EntryOutcome::Failed;
                result_.code = UNZ_ERRNO;
            }
        }
        if (!keep || result_.outcome == EntryOutcome::Failed) tree_.Discard(decision_.relative, output_);
        output_.Close();
        ReportEntryDone(user_);
    }

    const EntryResult &Result() const { return result_; }

private:
    const OutputDecision &decision_;
    platform::OutputTree &tree_;
    const EntryFacts &entry_;
    const intptr_t user_;
    const Extraction form_;
    std::unique_ptr<char[]> buffer_;
    platform::File output_;
    bool replacing_ = false;
    uint64_t written_ = 0;
    bool writeFailed_ = false;
    bool stopped_ = false;
    EntryResult result_;
};

}  // namespace

EntryResult ExtractOpenedEntry(EntrySource &source, platform::OutputTree &tree, PathMode pathMode, intptr_t user,
                               Extraction form) {
    const OutputDecision decision = DecideOutput(source.Entry().callerSideName, tree, pathMode, form);
    switch (decision.outcome) {
    case EntryOutcome::Refused:  // a ".." part, or a link on the way
        NoteFailure(Cause::OutsideDestination);
        break;
    case EntryOutcome::EmptyName:
        NoteFailure(Cause::NameRefused);
        break;
    default:
        break;  // a folder that could not be made said why
    }
    if (decision.outcome != EntryOutcome::Written) {
        EntryResult result;
        result.outcome = decision.outcome;
        result.relativeName = decision.relativeName;
        return result;
    }
    FileSink sink(decision, tree, source.Entry(), user, form);
    if (sink.Create()) source.CopyTo(sink);
    return sink.Result();
}

namespace {

// The one-shot form: archive, entry, output file and buffers all go before it returns.
int32_t ExtractFileByIndex(const std::string &archivePath, int32_t index, const std::string &destDir, PathMode pathMode,
                           intptr_t user) {
    if (index < 0) return NoteFailure(Cause::NoSuchFile), 0;  // no such entry
    EntrySource source;
    if (!source.Find(archivePath)) return 0;
    // Made before the entry is looked up: it exists even when the call fails later.
    const std::string destination = CompleteDestination(destDir);
    platform::MakeDirectoryPath(destination);
    if (const int reached = source.At(index); reached != UNZ_OK) {
        // Past the last entry there is no such entry; else its header is damaged.
        if (reached == UNZ_END_OF_LIST_OF_FILE) NoteFailure(Cause::NoSuchFile);
        NotedReadResult(reached);
        return 0;
    }
    if (source.Open() != UNZ_OK) return 0;
    platform::OutputTree tree(destination);
    const EntryResult result = ExtractOpenedEntry(source, tree, pathMode, user, Extraction::OneShot);
    return result.outcome == EntryOutcome::Written || result.outcome == EntryOutcome::Directory ? 1 : 0;
}

int32_t ExtractCurrentEntry(const std::string &destDir, PathMode pathMode, intptr_t user) {
    return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) -> int32_t {
        const std::string destination = CompleteDestination(destDir);
        platform::MakeDirectoryPath(destination);
        EntrySource source;
        if (const int read = source.Current(slot.Handle(), slot.Overlapping()); read != UNZ_OK)
            return NotedReadResult(read);
        if (const int opened = source.Open(); opened != UNZ_OK) return opened;
        platform::OutputTree tree(destination);
        const EntryResult result = ExtractOpenedEntry(source, tree, pathMode, user, Extraction::ReadArchive);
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
    return quilvar::Reported<int32_t>(0, quilvar::IsNotOne, [&] {
        return quilvar::ExtractFileByIndex(quilvar::ArchiveArgument(archive), index, quilvar::CallerText(destDir),
                                           quilvar::ExtractionPathMode(pathMode), user);
    });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Extract(const char *destDir, int32_t pathMode, intptr_t user) {
    return quilvar::Reported<int32_t>(UNZ_ERRNO, quilvar::IsArchiveFailure, [&] {
        return quilvar::ExtractCurrentEntry(quilvar::CallerText(destDir), quilvar::ExtractionPathMode(pathMode), user);
    });
}

}  // extern "C"
