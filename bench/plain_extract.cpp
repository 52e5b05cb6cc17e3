// Extracts every entry of an archive below a folder with the minizip calls the library
// makes (unzOpen64, walk, unzOpenCurrentFile, 102,400-byte reads, file writes), and
// nothing else: the floor the library's extraction is measured against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "unzip.h"

namespace {

constexpr unsigned kBlock = 102400;

// Makes every folder that ends at a slash, from the outermost in: "out/a/b.txt" makes "out", then
// "out/a". The search starts at 1 to skip the leading slash of an absolute path, and a folder that
// already exists is no failure.
bool MakeParents(const std::string &path) {
    for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
        if (::mkdir(path.substr(0, end).c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// write may take fewer bytes than it was given, so the rest is offered again until nothing is
// left.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count <= 0) return false;
        data += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain_extract ARCHIVE DEST\n");
        return 2;
    }
    unzFile archive = unzOpen64(argv[1]);
    if (archive == nullptr) return 1;
    const std::string dest = std::string(argv[2]) + "/";
    std::vector<char> block(kBlock);
    int failures = 0;
    // An entry that fails is counted and the walk goes on; the exit code reports it at the end.
    for (int step = unzGoToFirstFile(archive); step == UNZ_OK; step = unzGoToNextFile(archive)) {
        unz_file_info64 info;
        char name[4096];
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            ++failures;
            continue;
        }
        const std::string path = dest + name;
        if (!MakeParents(path)) {
            ++failures;
            continue;
        }
        // A name ending in a slash is a folder, which MakeParents has just made in full.
        if (path.back() == '/') continue;
        if (unzOpenCurrentFile(archive) != UNZ_OK) {
            ++failures;
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // A failed open gives -1, which skips the loop and is counted as a failure below.
        int count = fd >= 0 ? unzReadCurrentFile(archive, block.data(), kBlock) : -1;
        while (count > 0) {
            if (!WriteAll(fd, block.data(), static_cast<size_t>(count))) {
                count = -1;
                break;
            }
            count = unzReadCurrentFile(archive, block.data(), kBlock);
        }
        if (fd >= 0) ::close(fd);
        // The close stands first in the condition so that it runs even after a failed read or
        // write.
        if (unzCloseCurrentFile(archive) != UNZ_OK || count < 0) ++failures;
    }
    unzClose(archive);
    return failures == 0 ? 0 : 1;
}
