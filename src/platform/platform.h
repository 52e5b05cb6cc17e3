// The operating-system operations the library needs, named after their job. Two
// implementations: platform_win32.cpp over the Windows operations, platform_posix.cpp
// with stand-ins that behave as the library expects the Windows ones to (their text
// conversions in code_pages.cpp, which knows no system). No other file knows which system
// it runs on.
//
// Paths are caller-side: "\\" and "/" both separate directories.
#pragma once

#include <cstddef>
#include <cstdint>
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

class File;
// Gives a new file the permission bits of a mode word (0777 of it, less the process's
// umask; never setuid, setgid or sticky), through its open handle. True where done; false
// where the system has no such bits (Windows) or the change failed.
bool ApplyPosixPermissions(File &file, uint32_t mode);

// ---- Text ------------------------------------------------------------------------------

// Between the caller's code page ("ANSI": the Windows ANSI code page, or UTF-8) and the
// archive's ("OEM": the Windows OEM code page, or 437). Characters the target lacks become
// a near form or "?"; the OEM to ANSI direction is exact.
std::string ToOemText(std::string_view text);
std::string ToAnsiText(std::string_view text);

// UTF-8 text (a name its writer marked as UTF-8) in the caller's code page; characters the
// page lacks become a near form or "?".
std::string Utf8ToAnsiText(std::string_view text);

// Caller-side text as UTF-8, exactly: on Windows from the ANSI code page through UTF-16; on
// POSIX a byte that is not valid UTF-8 is its code page 1252 character.
std::string AnsiToUtf8Text(std::string_view text);

// True when a name stored in the OEM code page, unmarked, reads back as exactly this text:
// on Windows when the round trip through the OEM page is exact; on POSIX only for ASCII,
// since the tools there read unmarked names as UTF-8.
bool KeepsOemForm(std::string_view text);

// A relative output path with each character that the system forbids in a file name made
// "_" (Windows: <>:"|?* and 1 to 31, so that "C:x" names no stream); separators stay.
// Unchanged where every character but the separator is allowed.
std::string ToFileNameCharacters(std::string_view relativePath);

// Case mapping of caller-side text, for every letter of the caller's code page.
std::string LowerText(std::string_view text);
std::string UpperText(std::string_view text);

// The length in bytes of the character that starts at byte `at` of caller-side text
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

// What tells one version of a file from another without reading it: its identity (device
// and inode; volume serial and file index), its size, and its last-write and change times
// at the system's full precision (POSIX ctime; Windows ChangeTime where the system has it,
// else 0). The times are only compared, never converted.
struct FileStamp {
    uint64_t volume = 0;
    uint64_t fileIndex = 0;
    int64_t size = 0;
    int64_t lastWrite = 0;
    int64_t change = 0;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of an existing regular file and its last tailLength bytes (all of them when it
// is shorter), read through one handle that lets others read, write and delete the file
// meanwhile and is closed before it returns. Fails for a missing file, a directory or
// another kind of file, and when the file cannot be opened or read.
bool ReadFileStamp(std::string_view path, size_t tailLength, FileStamp &stamp, std::string &tail);

struct DirectoryEntry {
    std::string name;
    bool isDirectory = false;  // a directory, or a link to one
    bool isLink = false;       // a link (a symbolic link or a reparse point)
};

// Every entry of a directory ("" is the current one), "." and ".." and hidden entries
// included, in the system's order. Fails when the directory cannot be listed.
bool ListDirectory(std::string_view directory, std::vector<DirectoryEntry> &entries);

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
    // True when every byte was written.
    bool Write(const void *buffer, size_t size);
    // The size of the file (its end), or -1.
    int64_t Size();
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
    static constexpr intptr_t kClosed = -1;
    intptr_t handle_ = kClosed;
};

// What a path names, a link itself not followed: a symbolic link (and on Windows a
// junction or any other reparse point) is a Link. Other is a device, pipe, socket, or a
// path that cannot be examined.
enum class PathKind { Missing, File, Directory, Link, Other };
PathKind KindOfPath(std::string_view path);

// Creates a new, empty file in the folder of `target` under a name no file has (a leading "."
// and the suffix ".qvtmp"), exclusively, open for reading and writing; `created` gets its path.
// Fails when the folder cannot take a new file. With `ownerOnly`, nobody else can open it
// until it is given other permissions (POSIX; a Windows file takes the folder's access at
// creation and keeps it, so there it changes nothing).
bool CreateFileBeside(std::string_view target, File &file, std::string &created, bool ownerOnly = false);

// Renames `from` over `to` in one step, replacing `to` when it exists. With `durable`, the
// folder's entry is flushed too (POSIX fsync of the folder; Windows MOVEFILE_WRITE_THROUGH).
// True once the rename is done: nothing after it can undo it, so nothing after it fails.
bool ReplaceByRename(std::string_view from, std::string_view to, bool durable);

// Removes a file; true when it is gone.
bool RemoveFile(std::string_view path);

// The file a path names once links are followed (the path itself where it is no link, or
// the system has none). A link to a missing file gives the missing file's path.
std::string FollowLinks(std::string_view path);

// True when the folder of `target` refuses new files to this process (no permission), as
// opposed to any other reason a file cannot be made there.
bool FolderRefusesNewFiles(std::string_view target);

// Copies the whole content of `source` into the empty `target`, as cheaply as the system
// allows (a clone that shares the data where the file system can, else a copy inside the
// system). Both are named too, for systems that copy by name; `source` may be closed.
bool CopyFileInto(File &source, std::string_view sourcePath, File &target, std::string_view targetPath);

// Gives `target` the permissions (POSIX: mode bits, and the owner where allowed) or the
// attributes (Windows) of `source`.
bool CarryOverPermissions(File &source, File &target);

// ---- Process ---------------------------------------------------------------------------

// One pointer per thread, for the per-thread result areas. When a thread that stored a
// value ends, the value goes to quilvar::ReleaseResultArea.
void *ThreadValue() noexcept;
bool SetThreadValue(void *value) noexcept;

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
}  // namespace faults

}  // namespace quilvar::platform
