// Adds one file to an archive with the minizip calls the library makes: the archive
// opened for appending when it holds entries (created otherwise), one deflate entry at
// level 9, the file read in 102,400-byte blocks, each written, with a pause of 10 ms
// after each block (--no-pause leaves the pause out). The floor of the library's adding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "unzip.h"
#include "zip.h"

namespace {

constexpr size_t kBlock = 102400;

bool HoldsEntries(const char *path) {
    unzFile archive = unzOpen64(path);
    if (archive == nullptr) return false;
    unz_global_info64 info;
    const bool holds = unzGetGlobalInfo64(archive, &info) == UNZ_OK && info.number_entry > 0;
    unzClose(archive);
    return holds;
}

}  // namespace

int main(int argc, char **argv) {
    bool pause = true;
    if (argc == 4 && std::strcmp(argv[3], "--no-pause") == 0) {
        pause = false;
        --argc;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain_add ARCHIVE FILE [--no-pause]\n");
        return 2;
    }
    const char *file = argv[2];
    const int fd = ::open(file, O_RDONLY);
    if (fd < 0) return 1;
    struct stat status;
    ::fstat(fd, &status);
    zip_fileinfo fields{};
    struct tm local;
    localtime_r(&status.st_mtime, &local);
    fields.tmz_date.tm_sec = static_cast<unsigned>(local.tm_sec);
    fields.tmz_date.tm_min = static_cast<unsigned>(local.tm_min);
    fields.tmz_date.tm_hour = static_cast<unsigned>(local.tm_hour);
    fields.tmz_date.tm_mday = static_cast<unsigned>(local.tm_mday);
    fields.tmz_date.tm_mon = static_cast<unsigned>(local.tm_mon);
    fields.tmz_date.tm_year = static_cast<unsigned>(local.tm_year + 1900);
    fields.external_fa = 0x20;

    zipFile archive = zipOpen64(argv[1], HoldsEntries(argv[1]) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE);
    if (archive == nullptr) return 1;
    std::string name(file);
    name = name.substr(name.rfind('/') + 1);
    int result = zipOpenNewFileInZip(archive, name.c_str(), &fields, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9);
    std::vector<unsigned char> block(kBlock);
    const struct timespec tenMs = {0, 10 * 1000 * 1000};
    while (result == ZIP_OK) {
        const ssize_t count = ::read(fd, block.data(), kBlock);
        if (count < 0) result = ZIP_ERRNO;
        if (count <= 0) break;
        result = zipWriteInFileInZip(archive, block.data(), static_cast<unsigned>(count));
        if (pause) nanosleep(&tenMs, nullptr);
    }
    ::close(fd);
    if (zipCloseFileInZip(archive) != ZIP_OK) result = ZIP_ERRNO;
    if (zipClose(archive, nullptr) != ZIP_OK) result = ZIP_ERRNO;
    return result == ZIP_OK ? 0 : 1;
}
