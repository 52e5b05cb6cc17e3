// The operating-system operations the library needs, named after their job. Two
// implementations, each split along the sections below: platform_win32*.cpp over the
// Windows operations, platform_posix*.cpp with stand-ins that behave as the library
// expects the Windows ones to (their text conversions in code_pages.cpp, which knows no
// system). No other file knows which system it runs on.
//
// Paths are the library's text (below), "\\" and "/" both separating directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvar::platform {

// ---- Times -----------------------------------------------------------------------------
//
// Local time is UTC plus the offset in effect now, not the one in effect at the time
// converted, so that a time written and read back is the same whatever the season.

// A local wall-clock time to the second; month 1 to 12.
struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The last-write time of an existing file, opened for reading while others may read and
// write it, as local time, the fraction of its second dropped. Fails for a missing file, a
// directory, or one that cannot be opened; on POSIX also for anything else that is not a
// regular file (a pipe: never waited for). `time` stays empty for a time that has no local
// calendar form in the system's range (1601 to 30828).
bool ReadLastWriteTime(std::string_view path, std::optional<LocalTime> &time);

// Sets the last-write time of an existing file, opened for writing while others may read
// and write it, to a local time; creation and last-access times stay. Fails, and changes
// nothing, for fields that name no time (month 13, February 30, hour 24, ...) or a time
// outside the system's range, and as above, and for a read-only file.
bool WriteLastWriteTime(std::string_view path, const LocalTime &time);

// The present local wall-clock time.
LocalTime LocalTimeNow();

// ---- Attributes ------------------------------------------------------------------------

// Windows attribute bits, as stored in an entry's external attributes.
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeHidden = 0x02;
inline constexpr uint32_t kAttributeSystem = 0x04;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// The attribute word of a file or directory; kInvalidAttributes when there is none.
uint32_t GetAttributes(std::string_view path);

// Sets the attribute word. Where the system has no such word, only the read-only bit
// is kept.
bool SetAttributes(std::string_view path, uint32_t attributes);

// The POSIX mode word of a file or directory (its type and permission bits, links
// followed), as the high 16 bits of an entry's external attributes carry it; 0 where the
// system has no such word (Windows) or the path cannot be examined.
uint32_t PosixMode(std::string_view path);

// ---- Text ------------------------------------------------------------------------------
//
// Inside the library, names and paths are the library's text: what the system needs to
// name any file exactly. On Windows that is UTF-8 (the wide API's UTF-16, one to one); on
// POSIX the caller's bytes themselves, UTF-8 as a rule. Caller text is converted once, where
// it comes in, and back only where it goes out through the interface.

// The caller's code page: 0 for the system's (Windows: the ANSI code page; POSIX: UTF-8,
// stray bytes as code page 1252), 65001 for UTF-8 on both builds (stray bytes as 1252).
// False for any other value, which changes nothing.
bool SetCallerCodePage(int32_t codePage);
int32_t CallerCodePage();

// Caller text as the library's text, exactly.
std::string FromCallerText(std::string_view text);

// The library's text as the caller's code page writes it: "?" for each character that the
// page lacks (never a look-alike).
std::string ToCallerText(std::string_view text);

// Between the library's text and the archive's code page ("OEM": the Windows OEM code page,
// or 437). Characters the OEM page lacks become a near form or "?"; OemToText is exact.
// Under a UTF-8 process code page names are read in the OEM page of the system's locale.
std::string ToOemText(std::string_view text);
std::string OemToText(std::string_view oemText);

// The library's text as UTF-8, exactly (on POSIX a byte that is not valid UTF-8 is its code
// page 1252 character); and a UTF-8 name as the library's text.
std::string TextToUtf8(std::string_view text);
std::string Utf8ToText(std::string_view utf8);

// True when a name stored in the OEM code page, unmarked, reads back as exactly this text:
// on Windows when the round trip through the OEM page is exact and the process code page
// is not UTF-8 (whose OEM form every reader would take for another page); on POSIX only for
// ASCII, since the tools there read unmarked names as UTF-8.
bool KeepsOemForm(std::string_view text);

// A relative output path made a name the system keeps as given, part by part; separators
// stay. Windows: each of <>:"|?* and 1 to 31 becomes "_" (so that "C:x" names no stream),
// a device name (CON, NUL, COM1, ... with any extension) gets "_" after its base
// ("CON.txt" becomes "CON_.txt"), and a part ending in "." or " " gets "_" at its end (the
// system would drop them); "." and ".." stay. Unchanged on POSIX.
std::string ToFileNameCharacters(std::string_view relativePath);

// Case mapping of the library's text, for every letter of at least ASCII, Latin-1 and
// Latin Extended-A (on Windows every letter the system knows).
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);

// The length in bytes of the character that starts at byte `at` of the library's text
// (at least 1 while at < text.size(), 0 at the end).
size_t CharacterLength(std::string_view text, size_t at);

// ---- Files and directories -------------------------------------------------------------

// Creates every missing directory of a path up to its last separator ("a\\b\\c" creates
// a and a\\b). True when they all exist afterwards.
bool MakeDirectoryPath(std::string_view path);

// True when a path part names a device rather than a file on this system (Windows opens
// CON, NUL, COM1 and the like in every directory, extensions included).
bool IsDeviceName(std::string_view part);

// The size of a file: -1 for a missing file or an empty path, -2 for a directory.
int64_t FileSize(std::string_view path);

// True when both paths name the same existing file (through links or other spellings).
bool IsSameFile(std::string_view first, std::string_view second);

// The identity of the existing file a path names (links followed) as IsSameFile compares
// it: device and inode, volume serial and file index. A probe: notes nothing.
bool FileIdentity(std::string_view path, uint64_t &volume, uint64_t &fileIndex);

// What tells one version of a file from another without reading it: its identity (device
// and inode; volume serial and file index), its size, and its last-write and change times
// at the system's full precision (POSIX ctime; Windows ChangeTime where the system has it,
// else 0). The times are only compared, never converted, and with StampNow.
struct FileStamp {
    uint64_t volume = 0;
    uint64_t fileIndex = 0;
    int64_t size = 0;
    int64_t lastWrite = 0;
    int64_t change = 0;
    // How far apart two writes may be and still get the same times, in the times' units:
    // 2 seconds where the file system's times are coarse by nature or it is not known (FAT,
    // exFAT, network file systems) and for a change time of whole seconds (POSIX), 20 ms
    // elsewhere (the ticks of a kernel's coarse clock).
    int64_t timeStep = 0;
    bool operator==(const FileStamp &) const = default;
};

// The present moment in the units and from the origin of FileStamp's times.
int64_t StampNow();

// The stamp of an existing regular file and its last tailLength bytes (all of them when it
// is shorter), read through one handle that lets others read, write and delete the file
// meanwhile and is closed before it returns. Fails for a missing file, a directory or
// another kind of file, and when the file cannot be opened or read.
bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail);

// The stamp of the regular file at path without opening it for its bytes: POSIX one statx;
// Windows opens it for its attributes alone (every sharing allowed) and closes it. The time
// step is left as it was: it is the file system's, known from the file's opening.
bool StampOfPath(std::string_view path, FileStamp &stamp);

// True where a file may stay open between calls without standing in another program's way
// (POSIX). Windows keeps none: a handle held open, even one that shares deletion, makes
// another program's replacing rename of the file fail.
bool KeepsFilesOpen();

struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;  // a directory, or a link to one
    bool isLink = false;       // a link (a symbolic link or a reparse point)
};

// Every entry of a directory ("" is the current one), "." and ".." and hidden entries
// included, in the system's order. Fails when the directory cannot be listed.
bool ListDirectory(std::string_view directory, std::vector<DirectoryEntry> &entries);

class ReplacementFile;
class OutputTree;

// One open file. Closed when it goes out of scope.
class File {
public:
    enum class Mode {
        // An existing regular file, for reading; others may read it meanwhile but not write
        // it. Anything else (a pipe, a device) fails at once, without waiting for it.
        ReadExisting,
        // Create a file, or empty an existing one, for reading and writing. Fails for a
        // read-only file, and on Windows for a hidden or system one.
        CreateAlways,
        // Empty an existing file for writing. Fails for a read-only file.
        TruncateExisting,
        // Create a file exclusively, for reading and writing; fails when the name exists.
        CreateNew,
        // As CreateNew, but only the owner may open it (POSIX mode 0600) until it is given
        // other permissions.
        CreateNewOwnerOnly,
        // An existing archive, for reading; others may read it, and rename or remove it
        // (so that an update can replace it meanwhile), but not write it.
        ReadArchive,
        // An existing file for reading and writing, kept as it is: a regular file or a
        // device. Fails for a directory, a pipe, and a read-only file, even for a user whom
        // the system would let write it.
        UpdateExisting,
    };

    File() = default;
    ~File() { Close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
    File &operator=(File &&other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kClosed;
        }
        return *this;
    }

    bool Open(std::string_view path, Mode mode);
    bool IsOpen() const { return handle_ != kClosed; }
    // Bytes read (0 at the end of the file), or -1 on an error.
    int64_t Read(void *buffer, size_t size);
    // Bytes read from position on, whatever the file's position (POSIX pread, which leaves it:
    // threads and a forked child sharing the descriptor read the same); 0 at the end, -1 on
    // an error.
    int64_t ReadAt(void *buffer, size_t size, uint64_t position);
    // The open regular file's stamp, as ReadFileStamp gives it.
    bool Stamp(FileStamp &stamp);
    // True when every byte was written.
    bool Write(const void *buffer, size_t size);
    // The size of the file (its end), or -1.
    int64_t Size();
    // What an entry records of the open file, from one look at it (a file added is looked
    // at once, not by its path again for each): its size, its last-write time as
    // ReadLastWriteTime gives it (`dated` false where that fails: a time before 1601), its
    // attributes as GetAttributes and its mode as PosixMode give them. False, the system's
    // cause noted, when the file cannot be looked at.
    struct Facts {
        int64_t size = -1;
        bool dated = false;
        std::optional<LocalTime> lastWrite;
        uint32_t attributes = kInvalidAttributes;
        uint32_t posixMode = 0;
    };
    bool Describe(Facts &facts);
    // Open(path, ReadExisting) and Describe in one (POSIX: the open's own look serves).
    bool OpenToRead(std::string_view path, Facts &facts);
    // Moves to a position from the start; true when there.
    bool Seek(int64_t position);
    // Flushes the file's data to the disk (fsync / FlushFileBuffers).
    bool Flush();
    // Cuts the file to a size no larger than it has.
    bool Truncate(int64_t size);
    // True for a file on a disk: not a device, a pipe or a socket.
    bool IsRegular();
    void Close() noexcept;
    // The system's handle (a descriptor on POSIX), for the operations below.
    intptr_t Handle() const { return handle_; }

private:
    friend class ReplacementFile;
    friend class OutputTree;
    static constexpr intptr_t kClosed = -1;
    intptr_t handle_ = kClosed;
};

// What a path names, a link itself not followed: a symbolic link (and on Windows a
// junction or any other reparse point) is a Link. Other is a device, pipe, socket, or a
// path that cannot be examined.
enum class PathKind { Missing, File, Directory, Link, Other };
PathKind KindOfPath(std::string_view path);

// True for a name of the form the library gives its temporary files: "." , "qv", 16
// lowercase hex digits, ".qvtmp" (".qv0123456789abcdef.qvtmp"). No other name has it.
inline bool IsTemporaryFileName(std::string_view name) {
    constexpr std::string_view kPrefix = ".qv", kSuffix = ".qvtmp";
    if (name.size() != kPrefix.size() + 16 + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    for (const char c : name.substr(kPrefix.size(), 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Creates a new, empty file in the folder of `target` under a temporary name no file has
// (IsTemporaryFileName), exclusively, open for reading and writing; `created` gets its path.
// Fails when the folder cannot take a new file. With `ownerOnly`, nobody else can open it
// until it is given other permissions (POSIX; a Windows file takes the folder's access at
// creation and keeps it, so there it changes nothing).
bool CreateFileBeside(std::string_view target, File &file, std::string &created, bool ownerOnly = false);

// ---- Output below a destination ----------------------------------------------------------

// How many folders an OutputTree holds open at most; the least recently used go first.
inline constexpr size_t kOutputFolders = 64;

// The folders and files an extraction writes below its destination, reached so that no link
// planted below the destination, at any moment, leads anything outside it. The destination
// itself may be a link: the caller chose it. POSIX opens each folder from the destination
// down without following links and creates, renames, dates and sets modes through those
// handles; Windows holds each folder it checked open without delete sharing, so that it can
// be neither moved nor replaced, and checks the final path of every file it creates against
// the destination's. A folder checked once stays checked for the tree's life (one call).
// Relative paths take either separator and never start with one; they carry no ".." part.
class OutputTree {
public:
    explicit OutputTree(std::string destination);
    ~OutputTree();
    OutputTree(const OutputTree &) = delete;
    OutputTree &operator=(const OutputTree &) = delete;

    // What stands at a relative path, as far as the folders on the way are real folders.
    enum class Target {
        Missing,   // nothing: a new file goes in its place
        File,      // a regular file that may be replaced
        ReadOnly,  // a regular file with the read-only attribute: no output replaces it
        Link,      // a link, on the way or at the end: nothing is written through it
        Other,     // a folder, a device, a pipe, or a folder on the way that cannot be made
    };

    // Makes the missing folders of a relative folder path ("a\\b\\", "a\\b"; "" is the
    // destination). Link when a part is one; Other when a part is no folder or cannot be made.
    Target MakeFolders(std::string_view folders);
    // What a relative path names, its folders made as MakeFolders makes them.
    Target Examine(std::string_view path);

    // Creates the file at a relative path exclusively, open for reading and writing; fails
    // when anything is there. POSIX: with the permission bits given (0777 of them), less the
    // umask, as the system applies it at creation; Windows has no such bits.
    bool CreateNew(std::string_view path, File &file, uint32_t permissions = 0666);
    // Creates a new file beside the existing one at a relative path, open for reading and
    // writing, with the existing file's owner, group, access rules and extended attributes
    // and its permission bits but setuid, setgid and sticky; it has no name (or one of the
    // library's own form, removed at the end) until Replace puts it in the target's place.
    bool CreateBeside(std::string_view path, File &file);
    // Puts the file that CreateBeside made in the place of the one at path, in one rename.
    bool Replace(std::string_view path, File &file);
    // Removes what CreateNew or CreateBeside made for path (file stays open or closed).
    void Discard(std::string_view path, File &file) noexcept;

    // Through a file the tree made, open: its last-write time (fields that name no time
    // change nothing) and its attribute word (only the read-only bit where the system has
    // no such word).
    static bool SetLastWriteTime(File &file, const LocalTime &time);
    static bool SetAttributes(File &file, uint32_t attributes);

    struct Folder;  // a folder held open

private:
    // A relative path as the folder's key ("/"-separated, no separator at either end) and
    // the name in it: "a\\b/c" gives "a/b" and "c".
    static void Split(std::string_view path, std::string &folder, std::string &name);
    Folder *Open(std::string_view folders, bool make, Target &failure);
    bool KeptBelow(std::string_view path, File &file);  // Windows: the final path check

    std::string destination_;
    std::vector<Folder *> folders_;  // most recently used last
    Folder *root_ = nullptr;
    std::string pending_;          // the name CreateBeside gave, if it gave one
    std::wstring rootFinal_;       // Windows: the destination's final path
    uint32_t keptAttributes_ = 0;  // Windows: the hidden and system bits of the file CreateBeside replaces
};

// Renames `from` over `to` in one step, replacing `to` when it exists. With `durable`, the
// folder's entry is flushed too (POSIX fsync of the folder; Windows MOVEFILE_WRITE_THROUGH).
// True once the rename is done: nothing after it can undo it, so nothing after it fails.
bool ReplaceByRename(std::string_view from, std::string_view to, bool durable);

// Removes a file; true when it is gone.
bool RemoveFile(std::string_view path);

// The file a path names once links are followed (the path itself where it is no link, or
// the system has none). A link to a missing file gives the missing file's path; a loop or
// a chain of more than 40 links, which the system does not follow, gives "" (ELOOP).
std::string FollowLinks(std::string_view path);

// Copies `length` bytes of `source` from position `from` to position `to` of `target` (a
// different file), as cheaply as the system allows (a clone of the range or a copy inside
// the system where it can, else reads and writes). False when a read or write fails or the
// source ends before them.
bool CopyFileRange(File &source, int64_t from, File &target, int64_t to, int64_t length);

// Gives `target` what `source` has beside its content and times, so that replacing
// `source` by `target` widens no access. POSIX: the owner and group (where the process may
// set them), the mode, and every extended attribute the process can list (POSIX ACLs are
// the attributes system.posix_acl_*). Windows: the attributes (read-only aside), the
// security descriptor (owner and group where permitted) and the alternate data streams.
// False when a restriction cannot be carried over: an attribute listed but not set (an ACL
// entry, a label), or a group the process cannot give while the group has access that
// others lack. Attributes the process cannot list (Linux trusted.* without privilege) are
// not seen. `source` open for reading, `target` for writing.
bool CarryOverMetadata(File &source, File &target);

// A new file that is to take the place of a target file, or to be made where none is.
// Where the system allows, it dies with its process whatever happens: Linux O_TMPFILE (no
// name until its commit), Windows a delete disposition set at its creation and cleared at
// its commit. It is made beside the target under a temporary name (IsTemporaryFileName)
// where it has one. Removed when it goes without a commit.
class ReplacementFile {
public:
    enum class Naming {
        // A name no file has.
        Unique,
        // One name per target file, for a caller that holds the target's turn (FileTurn):
        // a file already under it is a leftover of a killed process, and is removed.
        PerTarget,
    };
    enum class Placement {
        Replace,  // over the target (which may be missing)
        OnlyNew,  // only where no file is: fails when one was made meanwhile
    };

    ReplacementFile() = default;
    ~ReplacementFile() { Discard(); }
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Creates the file, empty, for reading and writing, in the folder of `target` (links
    // followed already). With `ownerOnly` only the owner may open it (POSIX 0600) until it
    // is given other permissions; else it gets the default mode (by the umask). Fails when
    // the folder takes no new file.
    bool Create(std::string_view target, bool ownerOnly, Naming naming);
    File &Content() { return file_; }
    // Its path while it has one ("" where it has none until its commit).
    const std::string &Path() const { return named_ ? path_ : kNoPath; }
    // Puts the file at `target` in one step. With `durable`, the file and the folder's entry
    // are flushed to the disk first and after. `stillWanted`, when given, is asked after the
    // flush, right before the step: false keeps the target as it is. The file is then
    // closed. True once it is there: nothing after that can undo it.
    bool Commit(std::string_view target, Placement placement, bool durable,
                const std::function<bool()> &stillWanted = nullptr);
    // Closes and removes the file (where it has a name).
    void Discard() noexcept;

private:
    static const std::string kNoPath;
    File file_;
    std::string path_;  // the name it has, or the one it gets on its way to the target
    std::string folder_;
    bool named_ = false;
    bool perTarget_ = false;
    bool dying_ = false;  // Windows: deleted by the system when its handle closes
};

// The turn of one file among the threads and processes that update it: one holder at a
// time. POSIX: an open-file-description lock on the file, polled, since such locks have
// no timed wait; Windows: a named mutex keyed on the file's volume serial and index, as no
// handle of the file may stay open while it is replaced. Readers take no turn.
class FileTurn {
public:
    enum class Outcome {
        Taken,   // held until Release: no other FileTurn of that file is
        NoFile,  // nothing is at the path: nothing held (a new file must not replace one made meanwhile)
        Busy,    // another holder kept it the whole wait
        Failed,  // the path names nothing that can be opened for writing (a link loop, no access)
    };

    FileTurn() = default;
    ~FileTurn() { Release(); }
    FileTurn(const FileTurn &) = delete;
    FileTurn &operator=(const FileTurn &) = delete;

    // Waits up to `milliseconds` for the turn of the file at `path` (links followed). A path
    // that names no regular file (a device) is Taken with nothing held: there is no other
    // file to replace it with. Where the file system refuses locks (POSIX: ENOLCK,
    // EOPNOTSUPP, as some network file systems do) the turn is an exclusive lock file
    // beside the file, in the library's own name form, holding this host's boot id and
    // name, the pid and the process's start time; another's is waited for, and taken over
    // only when it is this host's and its process is gone (or the pid is another process's).
    Outcome Take(std::string_view path, uint32_t milliseconds);
    // True when `path` names the file whose turn is held (the file may have been replaced
    // meanwhile by a writer that takes no turn).
    bool StillNames(std::string_view path) const;
    // The held file's identity (FileStamp's volume and fileIndex); 0 and 0 when none.
    uint64_t Volume() const { return volume_; }
    uint64_t FileIndex() const { return fileIndex_; }
    void Release() noexcept;

private:
    intptr_t handle_ = -1;  // the locked descriptor (POSIX) or the mutex (Windows)
    uint64_t volume_ = 0;
    uint64_t fileIndex_ = 0;
    // POSIX, where the file system refuses locks (ENOLCK, EOPNOTSUPP): the lock file
    // beside the file that holds the turn instead, and its identity.
    std::string lockFile_;
    uint64_t lockFileIndex_ = 0;
};

// The absolute form of a path, its folder's links followed: two spellings of one place give
// the same text. The path itself when its folder cannot be resolved.
std::string AbsolutePath(std::string_view path);

// ---- Process ---------------------------------------------------------------------------

// One pointer per thread, for the per-thread result areas. When a thread that stored a
// value ends, the value goes to the library's threadEnded hook (hand_over.h).
void *ThreadValue() noexcept;
bool SetThreadValue(void *value) noexcept;

// What the library does around a fork of the process: `before` in the parent ahead of the
// fork (taking its locks, so that no lock is held by a thread the child lacks), then
// `parent` or `child` after it. Each part of the library that holds locks or handles of its
// process hands its three over at load; `before` runs in the reverse order of handing over,
// the others in that order. POSIX: pthread_atfork; Windows has no fork and calls none.
struct ForkHooks {  // trivial, so that a table of them is zero before any constructor runs
    void (*before)() noexcept;
    void (*parent)() noexcept;
    void (*child)() noexcept;
};
void WatchForks(const ForkHooks &hooks) noexcept;

// True when the address can be called: not null and inside readable memory of the process.
bool IsCodeAddress(const void *address);

// Pauses the calling thread.
void Sleep(uint32_t milliseconds);

// ---- Fault injection ---------------------------------------------------------------------

// Only the tests' static library defines these (built with QUILVAR_FAULT_INJECTION); the
// shipped libraries have no such code. Every file, attribute, time, directory and listing
// operation above is counted, and the n-th one counted after FailOperation(n) fails as that
// operation fails; FailOperation(0) fails none. OperationsSeen counts since FailOperation.
namespace faults {
void FailOperation(long n);
long OperationsSeen();
// Files open now, so that a test can tell one was left open.
long OpenFiles();
// Files opened since the process started (ReadFileStamp's included), so that a test can
// count what a call opens.
long FilesOpened();
// Pauses of Sleep last at most this long from now on (-1: as asked), so that a test can
// move gigabytes through the paced writers; the shipped libraries always pause as asked.
void CapPauses(long milliseconds);
// The milliseconds of pause asked of Sleep since the process started, capped or not.
long PausedMilliseconds();
// FileTurn::Take waits at most this long from now on (-1: as asked).
void CapTurnWaits(long milliseconds);
// With true, ReplacementFile always makes a named file, as where the system has no
// unnamed ones.
void RefuseUnnamedFiles(bool refuse);
// With true, FileTurn meets a file system that refuses locks (ENOLCK).
void RefuseLocks(bool refuse);
}  // namespace faults

}  // namespace quilvar::platform
