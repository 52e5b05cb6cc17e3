#include "archive_writer.h"

#include <string>

#include "archive_index.h"
#include "entry_info.h"
#include "failure.h"
#include "library_state.h"
#include "platform.h"

namespace quilvar {
namespace {

constexpr int kLevel = 9;
// "Version made by": an MS-DOS host (FAT), as minizip writes by default. An entry with a
// UTF-8 name is marked as made on NTFS by a writer of format 6.3, which defined flag bit 11:
// readers take the names of FAT hosts for OEM text whatever the flag says (Info-ZIP's unzip
// does), and the external attributes keep their MS-DOS meaning on NTFS.
constexpr uLong kVersionMadeBy = 0;
constexpr uLong kUtf8VersionMadeBy = (11u << 8) | 63u;
// An entry that carries a file's POSIX mode is marked as made on a Unix host (3), where
// readers look for the mode in the external attributes' high 16 bits.
constexpr uLong kUnixVersionMadeBy = (3u << 8) | 63u;

}  // namespace

ArchiveWriter OpenArchiveForAdding(std::string_view path) {
    std::unique_ptr<ArchiveUpdate> update = ArchiveUpdate::Take(path, Updater::OneShot);
    if (update == nullptr) return ArchiveWriter(nullptr, false);
    // Looked at in the archive's turn: no other update changes it before this one is done.
    // Only nothing, or an empty archive, is made anew; anything else is opened as an archive,
    // so that what is none fails and stays as it was.
    const ArchiveContent content = ContentOf(path, !update->FoundNoFile());
    if (content == ArchiveContent::Damaged) {
        NoteFailure(Cause::Damaged);
        return ArchiveWriter(nullptr, false);
    }
    const bool appending = content == ArchiveContent::Other;
    if (!update->Open(appending ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE)) {
        if (appending) NoteFailure(Cause::Damaged);  // unless the system's own cause came first
        return ArchiveWriter(nullptr, false);
    }
    return ArchiveWriter(std::move(update), appending);
}

bool StoredName(std::string_view callerSideName, StoredEntryName &stored) {
    stored = ToStoredName(callerSideName);
    if (stored.bytes.size() <= kLongestEntryName) return true;
    NoteFailure(Cause::NameRefused);  // longer than an entry's header can hold
    return false;
}

bool NamesFolder(std::string_view name) { return !name.empty() && (name.back() == '\\' || name.back() == '/'); }

bool RefusedEntryName(std::string_view name) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    bool refused = name.empty() || separator(name.front()) ||
                   (name.size() >= 2 && name[1] == ':' &&
                    ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')));
    if (NamesFolder(name)) name.remove_suffix(1);
    for (size_t start = 0; !refused && start <= name.size();) {
        size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::string_view part = name.substr(start, end - start);
        refused = part.empty() || part == "." || part == "..";
        start = end + 1;
    }
    if (refused) NoteFailure(Cause::NameRefused);
    return refused;
}

std::string EditKey(std::string_view name) {
    std::string key(name);
    for (char &c : key)
        if (c == '/') c = '\\';
    return key;
}

bool NeedsZip64(uint64_t contentSize) {
    // zlib's compressBound, in 64 bits, and the 12 bytes of the encryption header.
    const uint64_t worst = contentSize + (contentSize >> 12) + (contentSize >> 14) + (contentSize >> 25) + 13 + 12;
    return worst >= 0xFFFFFFFFu;
}

int OpenEntry(zipFile archive, const StoredEntryName &storedName, const zip_fileinfo &fieldsIn, uLong crc, bool zip64,
              uint32_t posixMode) {
    const LibraryState &state = State();
    const std::string password = state.passwordSet != 0 ? state.password : std::string();
    zip_fileinfo fields = fieldsIn;
    uLong versionMadeBy = storedName.utf8 ? kUtf8VersionMadeBy : kVersionMadeBy;
    if (posixMode != 0) {
        fields.external_fa = (fields.external_fa & 0xFFFFu) | (static_cast<uLong>(posixMode) << 16);
        versionMadeBy = kUnixVersionMadeBy;
    }
    return zipOpenNewFileInZip4_64(
        archive, storedName.bytes.c_str(), &fields, nullptr, 0, nullptr, 0, nullptr, state.compressionMethod, kLevel, 0,
        -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, state.passwordSet != 0 ? password.c_str() : nullptr,
        state.passwordSet != 0 ? crc : 0, versionMadeBy, storedName.utf8 ? kUtf8NameFlag : 0, zip64 ? 1 : 0);
}

}  // namespace quilvar
