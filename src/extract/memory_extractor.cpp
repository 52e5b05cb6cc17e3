// Unpacking one entry into a caller's memory block: by index from an archive named by
// its path (QuilvarDLL_ExtractMemory), or the current entry of the read archive
// (QuilvarDLL_Archive_ExtractMem).

#include "quilvar.h"

#include <limits>
#include <string>

#include "boundary.h"
#include "entry_source.h"
#include "slots.h"

namespace quilvar {
namespace {

// Up to size bytes of the entry straight into the caller's block: a copy that fills the
// block is complete, and when it reached the entry's end the entry is checked whole.
class MemorySink : public EntrySink {
public:
    MemorySink(void *block, int32_t size) : block_(static_cast<char *>(block)), size_(static_cast<size_t>(size)) {}
    Room NextRoom() override { return {block_ + copied_, size_ - copied_}; }
    bool Block(size_t count) override {
        copied_ += count;
        return true;
    }
    // What the block holds stays there, whatever the end: the caller's memory.
    void Finish(const CopyEnd &) override {}

private:
    char *block_;
    size_t size_;
    size_t copied_ = 0;
};

// The copy's result: the bytes copied, or the code it failed with.
int32_t CopyIntoBlock(EntrySource &source, void *block, int32_t size) {
    MemorySink sink(block, size);
    const CopyEnd end = source.CopyTo(sink);
    return end.code != UNZ_OK ? end.code : static_cast<int32_t>(end.copied);
}

int32_t ExtractByIndex(const std::string &archivePath, int32_t index, void *block, int32_t length) {
    if (index < 0) return NoteFailure(Cause::NoSuchFile), 0;  // no such entry
    EntrySource source;
    if (!source.Find(archivePath)) return 0;
    if (const int reached = source.At(index); reached != UNZ_OK) {
        // Past the last entry there is no such entry; else its header is damaged.
        if (reached == UNZ_END_OF_LIST_OF_FILE) NoteFailure(Cause::NoSuchFile);
        return NotedReadResult(reached);
    }
    if (const int opened = source.Open(); opened != UNZ_OK) return opened;
    const uint64_t size = source.Entry().size;
    // A block too small is refused before anything is unpacked; so is a negative size or
    // a missing block. An empty entry is no failure, with the same 0.
    if (size == 0 || block == nullptr || length < 0 || size > static_cast<uint64_t>(length)) return ToldByResult(0);
    return CopyIntoBlock(source, block, static_cast<int32_t>(size));
}

int32_t ExtractCurrent(void *block, int32_t length) {
    // Busy, from a callback of Archive_Extract: reopening its entry would cut its copy short.
    return TheReadSlot().Use<int32_t>(QUILVAR_ERRNO, UNZ_PARAMERROR, [&](ReadSlot &slot) -> int32_t {
        // No current entry (an archive without entries): what opening it would say.
        if (unzGetOffset64(slot.Handle()) == 0) return ToldByResult(UNZ_PARAMERROR);
        EntrySource source;
        if (const int read = source.Current(slot.Handle(), slot.Overlapping()); read != UNZ_OK)
            return NotedReadResult(read);
        // Opening again restarts the entry from its first byte.
        if (const int opened = source.Open(); opened != UNZ_OK) return opened;
        // minizip would take a negative size as a huge one.
        if (length < 0 || block == nullptr) length = 0;
        return CopyIntoBlock(source, block, length);
    });
}

}  // namespace
}  // namespace quilvar

extern "C" {

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractMemory(const char *archive, int32_t index, void *block,
                                                          int32_t length) {
    // 0 is a failure too (no such entry), or an empty entry, which says "none".
    return quilvar::Reported<int32_t>(
        UNZ_INTERNALERROR, [](int32_t result) { return result <= 0; },
        [&] { return quilvar::ExtractByIndex(quilvar::ArchiveArgument(archive), index, block, length); });
}

QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_ExtractMem(void *block, int32_t length) {
    return quilvar::Reported<int32_t>(UNZ_INTERNALERROR, quilvar::IsNegative,
                                      [&] { return quilvar::ExtractCurrent(block, length); });
}

}  // extern "C"
