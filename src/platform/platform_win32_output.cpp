// The output tree on Windows: each folder it checked held open without delete sharing, so
// that it can be neither moved nor replaced, and the final path of every folder it opens
// and every file it creates checked against the destination's. A place that cannot be told
// counts as outside.

#include "platform.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "fault_seam.h"
#include "win32_common.h"

namespace quilvar::platform {

// ---- Output below a destination ------------------------------------------------------------

struct OutputTree::Folder {
    std::string key;    // the relative folder path, "/"-separated, no trailing separator
    std::wstring path;  // its path, with a trailing separator
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The root's place on its volume, for the files whose final path the system cannot
    // give (below).
    DWORD volume = 0;
    std::wstring onVolume;
    ~Folder() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
};

namespace {

// True when `inner` lies below `outer` (final paths, in the one form the system gives
// them; letter case does not count).
bool LiesBelow(const std::wstring &inner, const std::wstring &outer) {
    if (outer.empty() || inner.size() <= outer.size() + 1) return false;
    std::wstring prefix = inner.substr(0, outer.size());
    if (::CompareStringOrdinal(prefix.c_str(), static_cast<int>(prefix.size()), outer.c_str(),
                               static_cast<int>(outer.size()), TRUE) != CSTR_EQUAL)
        return false;
    return outer.back() == L'\\' || inner[outer.size()] == L'\\';
}

OutputTree::Target TargetOfAttributes(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OutputTree::Target::Missing
                                                                              : OutputTree::Target::Other;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return OutputTree::Target::Link;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return OutputTree::Target::Other;
    return attributes & FILE_ATTRIBUTE_READONLY ? OutputTree::Target::ReadOnly : OutputTree::Target::File;
}

// Where an open file lies on its volume: the volume's serial and the path below its root
// ("\\dir\\name"). wine gives no final path past 260 characters (and does not show a link to
// such a folder as a reparse point), but it gives this. False when it cannot be told.
bool PlaceOnVolume(HANDLE handle, DWORD &volume, std::wstring &path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    constexpr size_t kLongest = 32768;  // characters: the longest path the system has
    std::vector<char> block(sizeof(FILE_NAME_INFO) + kLongest * sizeof(WCHAR));
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, block.data(), static_cast<DWORD>(block.size())))
        return false;
    const auto *name = reinterpret_cast<const FILE_NAME_INFO *>(block.data());
    volume = info.dwVolumeSerialNumber;
    path.assign(name->FileName, name->FileNameLength / sizeof(WCHAR));
    return !path.empty();
}

// True when an open file or folder lies below the destination: by its final path, else
// (wine past 260 characters) by its place on the destination's volume. A place that cannot
// be told at all counts as outside.
bool LiesBelowRoot(HANDLE handle, const std::wstring &rootFinal, const OutputTree::Folder &root) {
    const std::wstring final = rootFinal.empty() ? std::wstring() : FinalPath(handle);
    if (!final.empty()) return LiesBelow(final, rootFinal);
    DWORD volume = 0;
    std::wstring onVolume;
    return !root.onVolume.empty() && PlaceOnVolume(handle, volume, onVolume) && volume == root.volume &&
           LiesBelow(onVolume, root.onVolume);
}

bool SetDeleteDisposition(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Removes a file left under a temporary name, read-only or not, unless a live process holds
// it: opening it for deletion fails against a holder that shares no deletion. A link there
// is removed itself, never followed.
void RemoveLeftover(const std::wstring &path) {
    const HANDLE left = ::CreateFileW(path.c_str(), DELETE | FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (left == INVALID_HANDLE_VALUE) return;
    FILE_BASIC_INFO basic{};  // times 0: unchanged
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(left, FileBasicInfo, &basic, sizeof basic);
    SetDeleteDisposition(left, true);
    ::CloseHandle(left);
}

}  // namespace

OutputTree::OutputTree(std::string destination) : destination_(std::move(destination)) {
    folders_.reserve(kOutputFolders);
}

OutputTree::~OutputTree() {
    for (Folder *folder : folders_) delete folder;
    delete root_;
}

// Each folder is held open without delete sharing: while the tree lives it cannot be
// renamed, moved or replaced by a link, so the paths below it stay what was checked.
OutputTree::Folder *OutputTree::Open(std::string_view folders, bool make, Target &failure) {
    failure = Target::Other;
    constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (folders.empty()) {
        if (root_ == nullptr) {
            auto root = std::make_unique<Folder>();
            // The whole path, in the form without a length limit, since the names below it
            // are joined to it as they are.
            const std::wstring given = WidePath(destination_.empty() ? std::string_view(".") : destination_);
            std::wstring full(::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr), L'\0');
            const DWORD length = full.empty() ? 0
                                              : ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()),
                                                                   full.data(), nullptr);
            if (length == 0 || length >= full.size()) return SystemFailure(nullptr);
            full.resize(length);
            root->path = full.rfind(L"\\\\?\\", 0) == 0 ? full
                         : full.rfind(L"\\\\", 0) == 0  ? L"\\\\?\\UNC\\" + full.substr(2)
                                                        : L"\\\\?\\" + full;
            if (root->path.back() != L'\\') root->path += L'\\';
            // The destination is the caller's: followed if it is a link.
            root->handle = ::CreateFileW(root->path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (root->handle == INVALID_HANDLE_VALUE) return SystemFailure(nullptr);
            root->key = std::string();
            rootFinal_ = FinalPath(root->handle);
            if (!PlaceOnVolume(root->handle, root->volume, root->onVolume)) root->onVolume.clear();
            if (rootFinal_.empty() && root->onVolume.empty()) return SystemFailure(nullptr);
            root_ = root.release();
        }
        return root_;
    }
    for (size_t i = folders_.size(); i-- > 0;) {
        if (folders_[i]->key != folders) continue;
        Folder *found = folders_[i];
        folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(i));
        folders_.push_back(found);
        return found;
    }
    const size_t slash = folders.rfind('/');
    Folder *parent = Open(slash == std::string_view::npos ? std::string_view() : folders.substr(0, slash), make,
                          failure);
    if (parent == nullptr) return nullptr;
    auto made = std::make_unique<Folder>();
    made->key = folders;
    made->path = parent->path + WidePath(slash == std::string_view::npos ? folders : folders.substr(slash + 1));
    if (make && QUILVAR_FAULT()) return nullptr;
    const bool created = make && ::CreateDirectoryW(made->path.c_str(), nullptr);
    if (make && !created && ::GetLastError() != ERROR_ALREADY_EXISTS) return FailedAt(made->path), nullptr;
    made->handle = ::CreateFileW(made->path.c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (made->handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(made->handle, &info)) {
        const DWORD error = ::GetLastError();
        failure = TargetOfAttributes(::GetFileAttributesW(made->path.c_str()));
        // A folder not there is an answer where none was to be made.
        if (failure == Target::Other) {
            ::SetLastError(error);
            NoteSystemFailure();
        }
        return nullptr;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure = Target::Link;
        return nullptr;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // A file where the folder is to be: no folder of that name is there.
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return SystemFailure(nullptr);
    }
    // Its parent, held without delete sharing, cannot have been moved or replaced by
    // another Windows program; a program of the system below wine can, and wine then shows
    // no reparse point on the way: the folder's own place decides. One made outside goes
    // (removed by name, empty as it was made: a held handle with delete access would
    // refuse every later opening of the folder without delete sharing).
    if (!LiesBelowRoot(made->handle, rootFinal_, *root_)) {
        ::CloseHandle(made->handle);
        made->handle = INVALID_HANDLE_VALUE;
        if (created) ::RemoveDirectoryW(made->path.c_str());
        NoteFailure(Cause::OutsideDestination);
        failure = Target::Link;
        return nullptr;
    }
    made->path += L'\\';
    if (folders_.size() >= kOutputFolders) {
        delete folders_.front();
        folders_.erase(folders_.begin());
    }
    folders_.push_back(made.release());
    return folders_.back();
}

OutputTree::Target OutputTree::Examine(std::string_view path) {
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr) return failure == Target::Missing ? Target::Other : failure;
    if (name.empty() || QUILVAR_FAULT()) return Target::Other;
    return TargetOfAttributes(::GetFileAttributesW((folder->path + WidePath(name)).c_str()));
}

// A file just made: refused (removed) when the system put it outside the destination,
// through a link that no check by name could see.
bool OutputTree::KeptBelow(std::string_view path, File &file) {
    if (LiesBelowRoot(reinterpret_cast<HANDLE>(file.handle_), rootFinal_, *root_)) return true;
    NoteFailure(Cause::OutsideDestination);
    Discard(path, file);
    return false;
}

bool OutputTree::CreateNew(std::string_view path, File &file, uint32_t) {
    file.Close();
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr || name.empty() || QUILVAR_FAULT()) return false;
    const HANDLE made = ::CreateFileW((folder->path + WidePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) return FailedAt(folder->path + WidePath(name));
    file.handle_ = reinterpret_cast<intptr_t>(made);
    QUILVAR_COUNT_FILE(1);
    return KeptBelow(path, file);
}

bool OutputTree::CreateBeside(std::string_view path, File &file) {
    file.Close();
    pending_.clear();
    keptAttributes_ = 0;
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, true, failure);
    if (folder == nullptr || name.empty() || QUILVAR_FAULT()) return false;
    File existing;
    existing.handle_ = reinterpret_cast<intptr_t>(
        ::CreateFileW((folder->path + WidePath(name)).c_str(), GENERIC_READ | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!existing.IsOpen()) return FailedAt(folder->path + WidePath(name), false);
    QUILVAR_COUNT_FILE(1);
    BY_HANDLE_FILE_INFORMATION old;
    if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(existing.Handle()), &old)) return SystemFailure(false);
    // The first name tried is the target's own (from its identity): a process killed in the
    // instant its new file has no delete disposition (made, or about to be renamed) leaves
    // it under that name, and the next extraction of the target removes it. One that a live
    // extraction holds (without delete sharing) stays; then a name of its own is taken.
    const uint64_t own = Mixed(Mixed(old.dwVolumeSerialNumber) ^
                               ((static_cast<uint64_t>(old.nFileIndexHigh) << 32) | old.nFileIndexLow) ^ 0x5851);
    RemoveLeftover(folder->path + WidePath(TemporaryName("", own)));
    HANDLE made = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; made == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        const std::string beside = TemporaryName("", attempt == 0 ? own : UniqueTag());
        made = ::CreateFileW((folder->path + WidePath(beside)).c_str(),
                             GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return SystemFailure(false);
    }
    if (made == INVALID_HANDLE_VALUE) return SystemFailure(false);
    file.handle_ = reinterpret_cast<intptr_t>(made);
    QUILVAR_COUNT_FILE(1);
    pending_ = "beside";
    // Removed by the system when its handle closes, also when the process is killed, until
    // the rename.
    if (!SetDeleteDisposition(made, true)) {
        NoteSystemFailure();
        Discard(path, file);
        return false;
    }
    if (!KeptBelow(path, file)) return false;
    if (!CarryOverMetadata(existing, file)) {
        NoteSystemFailure();
        Discard(path, file);
        return false;
    }
    // The entry's attributes come after these: hidden and system stay as the old file had them.
    keptAttributes_ = old.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    return true;
}

bool OutputTree::Replace(std::string_view path, File &file) {
    std::string key, name;
    Split(path, key, name);
    Target failure;
    const Folder *folder = Open(key, false, failure);
    if (folder == nullptr || !file.IsOpen() || QUILVAR_FAULT()) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(file.handle_);
    if (keptAttributes_ != 0) {
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return SystemFailure(false);
        basic.FileAttributes = (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | keptAttributes_;
        basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart =
            basic.ChangeTime.QuadPart = 0;  // unchanged
        if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) return SystemFailure(false);
    }
    const std::wstring target = folder->path + WidePath(name);
    std::vector<char> block(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(block.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    // The file keeps its name from here on; a rename that fails marks it again.
    if (!SetDeleteDisposition(handle, false)) return SystemFailure(false);
    if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(block.size()))) {
        FailedAt(target);
        SetDeleteDisposition(handle, true);
        return false;
    }
    pending_.clear();
    keptAttributes_ = 0;
    return true;
}

void OutputTree::Discard(std::string_view, File &file) noexcept {
    if (file.IsOpen()) SetDeleteDisposition(reinterpret_cast<HANDLE>(file.handle_), true);
    pending_.clear();
    keptAttributes_ = 0;
    file.Close();
}

bool OutputTree::SetLastWriteTime(File &file, const LocalTime &time) {
    if (time.year > 30827 || !file.IsOpen()) return false;
    const auto word = [](int value) { return static_cast<WORD>(value < 0 || value > 0xFFFF ? 0xFFFF : value); };
    SYSTEMTIME fields{};
    fields.wYear = word(time.year);
    fields.wMonth = word(time.month);
    fields.wDay = word(time.day);
    fields.wHour = word(time.hour);
    fields.wMinute = word(time.minute);
    fields.wSecond = word(time.second);
    FILETIME local, written;
    if (!::SystemTimeToFileTime(&fields, &local) || !::LocalFileTimeToFileTime(&local, &written)) return false;
    if (QUILVAR_FAULT()) return false;
    return ::SetFileTime(reinterpret_cast<HANDLE>(file.handle_), nullptr, nullptr, &written) != 0 ||
           SystemFailure(false);
}

bool OutputTree::SetAttributes(File &file, uint32_t attributes) {
    if (!file.IsOpen() || QUILVAR_FAULT()) return false;
    // The bits a file may be given; the rest of an entry's word (a directory bit, a POSIX
    // mode above) would make the system refuse the whole word.
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};  // times 0: unchanged
    basic.FileAttributes = attributes & kSettable;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(reinterpret_cast<HANDLE>(file.handle_), FileBasicInfo, &basic, sizeof basic) !=
               0 ||
           SystemFailure(false);
}

}  // namespace quilvar::platform
