/*
 * Gives the tests one set of system helpers, each with a Windows and a POSIX body: file times,
 * links, pipes, tree removal, descriptor counts and a cap on file size. The Windows half converts
 * between 100 ns ticks and seconds from 1970, and reaches the system beneath wine through
 * HostPath, which gives an empty string outside wine. Some helpers do nothing there and just
 * return a fixed value. On POSIX a path is its own host path. The time zone, the umask and the
 * size cap belong to the whole process, so they reach every test that runs while they are set.
 */
#include "test_platform.h"

#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#endif

namespace quilvar::test {

// Where kWindows is false, "a\b" becomes "a/b"; on Windows the path comes back as it was.
std::string SystemPath(const std::string &path) {
    std::string out(path);
    if (!kWindows)
        for (char &c : out)
            if (c == '\\') c = '/';
    return out;
}

#if defined(_WIN32)

namespace {
// The span from 1601, where FILETIME starts, to 1970, in ticks of 100 ns.
constexpr int64_t kEpochTicks = 116444736000000000LL;
// msvcrt's table of descriptors holds at most 2,048.
constexpr int kDescriptorLimit = 2048;
}  // namespace

int64_t AccessTime(const std::string &path) {
    // Opened without FILE_FLAG_BACKUP_SEMANTICS, which Windows asks for to open a folder, so the
    // time helpers here work on files.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    FILETIME accessed;
    const BOOL ok = GetFileTime(file, nullptr, &accessed, nullptr);
    CloseHandle(file);
    if (!ok) return -1;
    const int64_t ticks = (static_cast<int64_t>(accessed.dwHighDateTime) << 32) | accessed.dwLowDateTime;
    return (ticks - kEpochTicks) / 10000000;
}

bool SetAccessTime(const std::string &path, int64_t seconds) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // For example, second 1 becomes tick 116444736010000000, which is then split into two 32-bit
    // halves.
    const int64_t ticks = seconds * 10000000 + kEpochTicks;
    FILETIME accessed;
    accessed.dwLowDateTime = static_cast<DWORD>(ticks);
    accessed.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // The null pointers leave the creation and last-write times as they are.
    const BOOL ok = SetFileTime(file, nullptr, &accessed, nullptr);
    CloseHandle(file);
    return ok != 0;
}

bool WriteTime(const std::string &path, int64_t &seconds, int64_t &nanoseconds) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME written;
    const BOOL ok = GetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    if (!ok) return false;
    const int64_t ticks = ((static_cast<int64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime) - kEpochTicks;
    // Rounds down, where plain division rounds toward zero, so that nanoseconds is never negative.
    // For a time 5 ticks before 1970, 0 becomes -1 and the nanoseconds are (-5 + 10000000) * 100 =
    // 999999500.
    seconds = ticks / 10000000 - (ticks % 10000000 < 0 ? 1 : 0);
    nanoseconds = (ticks - seconds * 10000000) * 100;
    return true;
}

bool SetWriteTime(const std::string &path, int64_t seconds, int64_t nanoseconds) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // A tick is 100 ns, so finer parts are lost: 150 ns is stored as one tick and WriteTime reads
    // back 100.
    const int64_t ticks = seconds * 10000000 + nanoseconds / 100 + kEpochTicks;
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(ticks);
    written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    const BOOL ok = SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    return ok != 0;
}

const void *InaccessibleAddress() {
    // Reserved but never committed, so any access to it faults. One page serves the whole process
    // and is not given back.
    static void *page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    return page;
}

bool SetTimeZone(const char *) { return false; }

bool MakeDirectoryLink(const std::string &, const std::string &) { return false; }

bool MakeLink(const std::string &target, const std::string &link, bool directory) {
    // Needs the privilege (or developer mode) on Windows; wine may not make one at all.
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* unprivileged create */;
    // A system that does not know the unprivileged flag refuses the call, hence the second try
    // without it.
    if (CreateSymbolicLinkA(link.c_str(), target.c_str(), flags)) return true;
    return CreateSymbolicLinkA(link.c_str(), target.c_str(), directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != 0;
}

std::string HostPath(const std::string &path) {
    using UnixName = char *(CDECL *)(const WCHAR *);
    // Looked up at run time because only wine's kernel32 exports it; a null result is how wine is
    // told from Windows.
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr) return std::string();  // not wine
    // A name that does not exist yet: its folder's Unix name, then the name.
    const size_t slash = path.find_last_of("\\/");
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // The prefix lifts the usual path length limit but is valid only before a full path, hence the
    // look for a drive's colon.
    if (folder.size() > 240 && folder[1] == ':') folder = "\\\\?\\" + folder;  // past the limit
    // One more than the folder's bytes, for the terminator that a length of -1 makes the
    // conversion copy too.
    std::wstring wide(folder.size() + 1, L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    // The returned string lies on the process heap and has to be freed there once it is copied.
    char *name = unixName(wide.c_str());
    if (name == nullptr) return std::string();
    // Without a slash, npos + 1 wraps to 0, so the whole path is taken as the name and "." as its
    // folder.
    const std::string out = std::string(name) + "/" + path.substr(slash + 1);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

// True means only that the program was started: nothing here waits for it or reads its exit code,
// unlike the POSIX body.
bool StartHostProgram(const std::string &program, const std::vector<std::string> &arguments) {
    if (HostPath(".").empty()) return false;
    std::string command = program;
    for (const std::string &argument : arguments) {
        command += " \"";
        // Each argument stands in quotes so that spaces do not split it, and a quote inside it
        // gets a backslash: a"b is passed as "a\"b".
        for (const char c : argument) command += c == '"' ? std::string("\\\"") : std::string(1, c);
        command += '"';
    }
    // Wine maps drive Z: to the root of the host by default, so "/bin/ln" becomes "Z:\bin\ln".
    std::string windowsName = "Z:" + program;
    for (char &c : windowsName)
        if (c == '/') c = '\\';
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(windowsName.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

bool MakeHostLink(const std::string &target, const std::string &link) {
    const std::string from = HostPath(target), at = HostPath(link);
    if (from.empty() || at.empty() || !StartHostProgram("/bin/ln", {"-s", from, at})) return false;
    // wine gives no waitable handle of a program of its own system: the link is waited for.
    for (int wait = 0; wait < 500; ++wait, ::Sleep(10))
        if (::GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // Reached after 500 looks 10 ms apart, about five seconds.
    return false;
}

bool MakeNamedPipe(const std::string &) { return false; }

unsigned SetUmask(unsigned mask) { return mask; }

bool RemoveTree(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A path that is not there counts as removed; any other error is a failure.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // Clears the read-only attribute, with which the deletion would be refused.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileA(path.c_str()) != 0;
    bool whole = true;
    // A link to a folder is removed itself, without going into the folder it leads to.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            // The names are gathered and the search closed before anything is deleted: an open
            // search handle would keep the folder from being removed.
            std::vector<std::string> names;
            do {
                const std::string name = found.cFileName;
                if (name != "." && name != "..") names.push_back(name);
            } while (FindNextFileA(search, &found));
            FindClose(search);
            // The call stands left of && so that the remaining items are still tried after one has
            // failed.
            for (const std::string &name : names) whole = RemoveTree(path + "\\" + name) && whole;
        }
    }
    return RemoveDirectoryA(path.c_str()) != 0 && whole;
}

long OpenDescriptors() {
    // The C runtime's descriptors: every stream that fopen opened (minizip's among them)
    // holds one. Counting the process's system handles would need the system handle
    // table, and querying it kills wine's server while other programs start and end.
    long count = 0;
    for (int fd = 0; fd < kDescriptorLimit; ++fd) count += _get_osfhandle(fd) != -1;
    return count;
}

// Sets no limit on Windows, whatever the value.
FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}

#else

int64_t AccessTime(const std::string &path) {
    struct stat info;
    // stat follows links, so a link gives the time of its target.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_atim.tv_sec) : -1;
}

bool SetAccessTime(const std::string &path, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    // The first time is the access time and the second the last write; UTIME_OMIT leaves the
    // latter untouched.
    times[1].tv_nsec = UTIME_OMIT;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool WriteTime(const std::string &path, int64_t &seconds, int64_t &nanoseconds) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    seconds = info.st_mtim.tv_sec;
    nanoseconds = info.st_mtim.tv_nsec;
    return true;
}

bool SetWriteTime(const std::string &path, int64_t seconds, int64_t nanoseconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    // Has to lie within 0 to 999999999; the system refuses other values, apart from its special
    // ones such as UTIME_OMIT.
    times[1].tv_nsec = static_cast<long>(nanoseconds);
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

const void *InaccessibleAddress() {
    // PROT_NONE makes every read or write of the page fault. It is mapped at the first call and
    // kept until the process ends.
    static void *page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// tzset makes the C library take up the new TZ at once. The zone holds for the whole process until
// it is set again.
bool SetTimeZone(const char *zone) {
    if (::setenv("TZ", zone, 1) != 0) return false;
    ::tzset();
    return true;
}

bool MakeDirectoryLink(const std::string &target, const std::string &link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

// POSIX links do not differ for files and folders, so the flag is not used.
bool MakeLink(const std::string &target, const std::string &link, bool) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::string HostPath(const std::string &path) { return path; }

bool StartHostProgram(const std::string &program, const std::vector<std::string> &arguments) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Waits for the program and wants exit code 0; one that could not be started ends with 127 and
    // gives false.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool MakeHostLink(const std::string &target, const std::string &link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

// The mode is a ceiling: the umask still takes bits away from it.
bool MakeNamedPipe(const std::string &path) { return ::mkfifo(path.c_str(), 0666) == 0; }

// Returns the mask that was in force, so that the caller can put it back.
unsigned SetUmask(unsigned mask) { return static_cast<unsigned>(::umask(static_cast<mode_t>(mask))); }

bool RemoveTree(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A directory without write or search permission cannot be emptied until it has them.
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // Done before the iterator moves on, so a closed folder can be entered at the next step.
        // Links are passed over, since changing their permissions would change their target's.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    // Only the removal decides the answer. The walk also fails on a plain file or a missing path,
    // yet remove_all deletes the first and reports no error for the second.
    error.clear();
    fs::remove_all(path, error);
    return !error;
}

// The count includes the descriptor the iterator itself holds on the folder, so compare two counts
// rather than read one by itself. It is -1 where /proc cannot be read.
long OpenDescriptors() {
    std::error_code error;
    long count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

// A limit of 0 means none. Only the soft limit is lowered; the hard one stays, so the destructor
// can raise it again without privilege.
FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    if (bytes == 0) return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    saved_ = limit.rlim_cur;
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    limit.rlim_cur = bytes;
    // Marks that there is something to undo; if the limit was not set, the signal handler is put
    // back at once.
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!active_) std::signal(SIGXFSZ, handler_);
}

// Lifts the limit before the handler returns, so no write can meet the cap with the signal's
// killing default back in force. Nested limits have to end in reverse order, as scopes do, because
// each one restores what it found.
FileSizeLimit::~FileSizeLimit() {
    if (!active_) return;
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, handler_);
}

#endif

}  // namespace quilvar::test
