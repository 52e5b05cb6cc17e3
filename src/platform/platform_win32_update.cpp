// The update primitives on Windows: a file's turn (a named mutex per file), the replacement
// file and its commit, the metadata carried over to it (security descriptor, streams),
// and AbsolutePath.

#include "platform.h"

#include <functional>

#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fault_seam.h"
#include "win32_common.h"

namespace quilvar::platform {

namespace {

// Gives `to` the security descriptor of `from`: the access list (and its protection from
// the folder's) and the integrity label must go over, the owner and group where permitted.
bool CarryOverSecurity(HANDLE from, HANDLE to) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr, sacl = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          &group, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                          : UNPROTECTED_DACL_SECURITY_INFORMATION;
    bool ok = ::SetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl,
                                nullptr) == ERROR_SUCCESS;
    // Another owner needs a privilege: best effort, as the process becomes the owner else.
    ::SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    ::SetSecurityInfo(to, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, group, nullptr, nullptr);
    ::LocalFree(descriptor);
    if (!ok) return false;
    // An integrity label is a restriction: carried over, or the call fails.
    descriptor = nullptr;
    if (::GetSecurityInfo(from, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                          &descriptor) == ERROR_SUCCESS) {
        if (sacl != nullptr && sacl->AceCount > 0)
            ok = ::SetSecurityInfo(to, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl) ==
                 ERROR_SUCCESS;
        ::LocalFree(descriptor);
    }
    return ok;
}

// Copies one stream by name, whole.
bool CopyStream(const std::wstring &from, const std::wstring &to) {
    const HANDLE in = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    const HANDLE out = ::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    std::vector<char> block(64 * 1024);
    while (ok) {
        DWORD got = 0, put = 0;
        if (!::ReadFile(in, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        ok = ::WriteFile(out, block.data(), got, &put, nullptr) && put == got;
    }
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    ::CloseHandle(in);
    return ok;
}

// Copies the alternate data streams of `from` to `to`. Streams are opened by name, which a
// file marked for deletion refuses: a `to` so marked is unmarked meanwhile, only when there
// is a stream to copy (so that a killed process leaves nothing in the common case).
bool CarryOverStreams(HANDLE from, HANDLE to) {
    std::vector<char> info(64 * 1024);
    if (!::GetFileInformationByHandleEx(from, FileStreamInfo, info.data(), static_cast<DWORD>(info.size()))) {
        const DWORD error = ::GetLastError();
        // A file system without streams, or a file with no stream at all.
        return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
               error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_INVALID_FUNCTION;
    }
    std::vector<std::wstring> names;
    for (size_t at = 0;;) {
        const auto *stream = reinterpret_cast<const FILE_STREAM_INFO *>(info.data() + at);
        std::wstring name(stream->StreamName, stream->StreamNameLength / sizeof(WCHAR));
        if (name != L"::$DATA") names.push_back(std::move(name));
        if (stream->NextEntryOffset == 0) break;
        at += stream->NextEntryOffset;
    }
    if (names.empty()) return true;
    FILE_STANDARD_INFO standard{};
    const bool dying = ::GetFileInformationByHandleEx(to, FileStandardInfo, &standard, sizeof standard) &&
                       standard.DeletePending;
    if (dying && !MarkForDeletion(to, false)) return false;
    const std::wstring fromPath = FinalPath(from), toPath = FinalPath(to);
    bool copied = !fromPath.empty() && !toPath.empty();
    for (const std::wstring &name : names) copied = copied && CopyStream(fromPath + name, toPath + name);
    return (!dying || MarkForDeletion(to, true)) && copied;
}

// What the turn's name is made of: the file's identity, and a digest of its size and last
// bytes (its end records and the directory before them), which only a process that may read
// the archive can know. Anyone who can see the file learns its identity, and a mutex named
// by that alone could be held by anyone, every writer then waiting in vain.
struct TurnKey {
    uint64_t volume = 0, index = 0, digest = 0;
    bool operator==(const TurnKey &) const = default;
};

// False when nothing can be opened for reading there; `error` then tells why.
bool TurnKeyOf(const std::wstring &path, TurnKey &key, DWORD &error) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    error = !ok ? ::GetLastError() : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : 0;
    ok = ok && error == 0;
    if (ok) {
        constexpr uint64_t kTail = 64 * 1024;
        const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(size - std::min(size, kTail));
        ok = ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
        // Read in blocks on the stack: a turn taken allocates nothing.
        unsigned char block[4096];
        uint64_t digest = Mixed(size);
        while (ok) {
            DWORD got = 0;
            ok = ::ReadFile(file, block, sizeof block, &got, nullptr) != 0;
            if (!ok || got == 0) break;
            for (DWORD k = 0; k < got; k += 8) {
                uint64_t word = 0;
                for (DWORD b = k; b < std::min<DWORD>(k + 8, got); ++b) word = (word << 8) | block[b];
                digest = Mixed(digest ^ word);
            }
        }
        if (!ok) error = ::GetLastError();
        key.volume = info.dwVolumeSerialNumber;
        key.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        key.digest = digest;
    }
    ::CloseHandle(file);
    return ok;
}

}  // namespace

bool CarryOverMetadata(File &source, File &target) {
    if (!source.IsOpen() || !target.IsOpen() || QUILVAR_FAULT()) return false;
    const HANDLE from = reinterpret_cast<HANDLE>(source.Handle());
    const HANDLE to = reinterpret_cast<HANDLE>(target.Handle());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(from, &info)) return SystemFailure(false);
    // A restriction that cannot be given is the system's refusal.
    if (!CarryOverSecurity(from, to) || !CarryOverStreams(from, to)) {
        NoteFailure(Cause::AccessDenied);
        return false;
    }
    FILE_BASIC_INFO basic{};  // times 0: unchanged
    // Read-only would keep the new file from being written; the archive had it not.
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    return ::SetFileInformationByHandle(to, FileBasicInfo, &basic, sizeof basic) != 0 || SystemFailure(false);
}

const std::string ReplacementFile::kNoPath;

bool ReplacementFile::Create(std::string_view target, bool ownerOnly, Naming naming) {
    (void)ownerOnly;  // a new file takes the folder's access, and keeps it until given another
    Discard();
    if (QUILVAR_FAULT()) return false;
    const std::string folder = FolderWithSeparator(target);
    perTarget_ = naming == Naming::PerTarget;
    uint64_t tag = UniqueTag();
    if (perTarget_) {
        uint64_t volume = 0, index = 0;
        DWORD error = 0;
        if (!IdentityOf(WidePath(target), volume, index, error)) {
            ::SetLastError(error);
            return SystemFailure(false);
        }
        tag = Mixed(Mixed(volume) ^ index);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        path_ = TemporaryName(folder, tag);
        const std::wstring wide = WidePath(path_);
        // Only a holder of the target's turn makes this name: a file under it is a leftover.
        if (perTarget_) ::DeleteFileW(wide.c_str());
        const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER | DELETE,
                                          FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            file_.handle_ = reinterpret_cast<intptr_t>(file);
            QUILVAR_COUNT_FILE(1);
            named_ = true;
            // Deleted by the system when the handle closes, also when the process is killed.
            dying_ = !QUILVAR_UNNAMED_REFUSED() && MarkForDeletion(file, true);
            return true;
        }
        const DWORD error = ::GetLastError();
        if (perTarget_ || (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)) return SystemFailure(false);
        tag = UniqueTag();
    }
    return SystemFailure(false);
}

bool ReplacementFile::Commit(std::string_view target, Placement placement, bool durable,
                             const std::function<bool()> &stillWanted) {
    if (!file_.IsOpen() || QUILVAR_FAULT()) return false;
    if (durable && !file_.Flush()) return false;
    if (stillWanted && !stillWanted()) return false;
    if (dying_ && !MarkForDeletion(reinterpret_cast<HANDLE>(file_.Handle()), false)) return SystemFailure(false);
    dying_ = false;
    const std::wstring from = WidePath(path_), to = WidePath(target);
    file_.Close();  // no open handle may stay on a file that is renamed
    const DWORD flags = (placement == Placement::Replace ? MOVEFILE_REPLACE_EXISTING : 0) |
                        (durable ? MOVEFILE_WRITE_THROUGH : 0);
    // A file that any handle holds open cannot be replaced: one that another writer's turn
    // opens for an instant (to learn its identity) is tried again shortly; one a reader
    // keeps open fails the commit.
    for (DWORD pause = 1; !::MoveFileExW(from.c_str(), to.c_str(), flags); pause *= 2) {
        const DWORD error = ::GetLastError();
        // A file made meanwhile where only a new one may go is the caller's to judge.
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || pause > 256) return FailedAt(to);
        ::Sleep(pause);
    }
    named_ = false;
    return true;
}

void ReplacementFile::Discard() noexcept {
    file_.Close();  // which removes a file marked for deletion
    dying_ = false;
    if (named_) {
        try {
            ::DeleteFileW(WidePath(path_).c_str());
        } catch (...) {
            // No memory for the name: the file stays, and the next holder of the turn removes it.
        }
    }
    named_ = false;
}

FileTurn::Outcome FileTurn::Take(std::string_view path, uint32_t milliseconds) {
    Release();
    if (QUILVAR_FAULT()) return Outcome::Failed;
    const std::wstring wide = WidePath(path);
    const ULONGLONG deadline = ::GetTickCount64() + QUILVAR_TURN_WAIT(milliseconds);
    for (;;) {
        TurnKey key;
        DWORD error = 0;
        if (!TurnKeyOf(wide, key, error)) {
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Outcome::NoFile;
            // A device has no file index: it is written where it is.
            if (error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) return Outcome::Taken;
            ::SetLastError(error);
            NoteSystemFailure();
            return Outcome::Failed;
        }
        // A mutex, not a handle of the file: none may stay open while the file is replaced.
        wchar_t name[128];
        wsprintfW(name, L"Global\\Quilvar-turn-%08lx-%08lx%08lx-%08lx%08lx", static_cast<unsigned long>(key.volume),
                  static_cast<unsigned long>(key.index >> 32), static_cast<unsigned long>(key.index),
                  static_cast<unsigned long>(key.digest >> 32), static_cast<unsigned long>(key.digest));
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
        if (mutex == nullptr) mutex = ::CreateMutexW(nullptr, FALSE, name + 7);  // "Quilvar-turn-...": this session's
        if (mutex == nullptr) return SystemFailure(Outcome::Failed);
        const ULONGLONG now = ::GetTickCount64();
        const DWORD waited = ::WaitForSingleObject(mutex, now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
        if (waited == WAIT_TIMEOUT || waited == WAIT_FAILED) {
            if (waited == WAIT_FAILED) NoteSystemFailure();
            ::CloseHandle(mutex);
            return waited == WAIT_TIMEOUT ? Outcome::Busy : Outcome::Failed;
        }
        // WAIT_ABANDONED: the holder died, its turn is over. The holder before may have put a
        // new file in the path's place meanwhile: that file's turn is the one to take.
        TurnKey after;
        if (TurnKeyOf(wide, after, error) && after == key) {
            handle_ = reinterpret_cast<intptr_t>(mutex);
            volume_ = key.volume;
            fileIndex_ = key.index;
            return Outcome::Taken;
        }
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
}

bool FileTurn::StillNames(std::string_view path) const {
    if (handle_ == -1) return true;
    uint64_t volume = 0, index = 0;
    DWORD error = 0;
    return IdentityOf(WidePath(path), volume, index, error) && volume == volume_ && index == fileIndex_;
}

void FileTurn::Release() noexcept {
    if (handle_ != -1) {
        const HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
        // A mutex belongs to the thread that took it: a session closed on another thread
        // keeps it until that thread ends (then it is abandoned, which frees it).
        ::ReleaseMutex(mutex);
        ::CloseHandle(mutex);
    }
    handle_ = -1;
    volume_ = fileIndex_ = 0;
}

std::string AbsolutePath(std::string_view path) {
    const std::wstring wide = WidePath(path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length + 1);
        length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size()) return std::string(path);
    full.resize(length);
    // Names differ only by case on Windows: one spelling for all.
    ::CharUpperBuffW(full.data(), length);
    const int narrow = ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(length), nullptr, 0, nullptr,
                                             nullptr);
    std::string out(static_cast<size_t>(narrow > 0 ? narrow : 0), '\0');
    if (narrow > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, full.data(), static_cast<int>(length), out.data(), narrow, nullptr, nullptr);
    return out;
}

}  // namespace quilvar::platform
