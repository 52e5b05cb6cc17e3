/*
 * Walks an archive entry by entry with minizip and gathers the contents in a map. An entry that
 * fails to open or read back clears a flag, which ends the walk, and the handle is closed before
 * the flag decides between the map and nothing.
 */
#include "archive_reader.h"

#include <vector>

#include "test_platform.h"
#include "unzip.h"

namespace quilvar::test {

std::optional<std::map<std::string, std::string>> ReadBack(const std::string &archive, const std::string &password) {
    unzFile file = unzOpen64(SystemPath(archive).c_str());
    if (file == nullptr) return std::nullopt;
    std::map<std::string, std::string> entries;
    bool whole = true;
    // Room for the longest name an entry can have.
    std::vector<char> name(65536 + 1, '\0');
    for (int step = unzGoToFirstFile(file); step == UNZ_OK && whole; step = unzGoToNextFile(file)) {
        unz_file_info64 info;
        // The size passed is 65536, one less than the buffer, so the last byte is not written and
        // stays zero.
        if (unzGetCurrentFileInfo64(file, &info, name.data(), name.size() - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
            whole = false;
            break;
        }
        // Bit 0 of the flags marks an encrypted entry; for the others the password is ignored.
        const int opened = (info.flag & 1) != 0 ? unzOpenCurrentFilePassword(file, password.c_str())
                                                : unzOpenCurrentFile(file);
        if (opened != UNZ_OK) {
            whole = false;
            break;
        }
        std::string content;
        char block[65536];
        int count;
        while ((count = unzReadCurrentFile(file, block, sizeof block)) > 0) content.append(block, count);
        // Closing at the end is where minizip compares the CRC-32.
        if (count < 0 || unzCloseCurrentFile(file) != UNZ_OK || content.size() != info.uncompressed_size) whole = false;
        // Of two entries with the same name, the later content stays.
        entries[name.data()] = content;
    }
    unzClose(file);
    if (!whole) return std::nullopt;
    return entries;
}

}  // namespace quilvar::test
