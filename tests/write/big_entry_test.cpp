// An entry of more than 4 GiB, written by AddFile from a sparse file, read back by the
// library and by the peers: the zip64 path end to end. Its own program (label "big"), as it
// moves some 9 GB through the disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_info_record.h"
#include "library_settings.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zlib.h"

namespace fs = std::filesystem;

namespace quilvar::test {
namespace {

constexpr uint64_t kSize = 4400000004;  // past 4 GiB, and not a multiple of the block
constexpr uint64_t kFreeSpaceNeeded = 10'000'000'000;

struct Measured {
    uint64_t size = 0;
    uint32_t crc = 0;
};

Measured Measure(const std::string &path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    std::vector<char> block(1 << 20);
    Measured measured;
    uLong crc = crc32(0, Z_NULL, 0);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        const auto count = static_cast<uInt>(in.gcount());
        crc = crc32(crc, reinterpret_cast<const Bytef *>(block.data()), count);
        measured.size += count;
    }
    measured.crc = static_cast<uint32_t>(crc);
    return measured;
}

// A sparse file of kSize bytes with a few marks, so that a misplaced byte changes the CRC.
void MakeSparseFile(const std::string &path) {
    { std::ofstream(fs::path(path), std::ios::binary); }
    fs::resize_file(path, kSize);
    std::fstream out(fs::path(path), std::ios::binary | std::ios::in | std::ios::out);
    for (const uint64_t at : {uint64_t{0}, uint64_t{0xFFFFFFFF} - 2, uint64_t{0x100000000}, kSize - 7}) {
        out.seekp(static_cast<std::streamoff>(at));
        out.write("mark", 4);
    }
}

TEST(BigEntry, AFileOfMoreThan4GiBIsWrittenWithZip64AndReadsBackWhole) {
    TempDir dir;
    const fs::space_info space = fs::space(dir.Path());
    if (space.available < kFreeSpaceNeeded)
        GTEST_SKIP() << "needs 10 GB free beside the temporary folder (the entry is extracted), "
                     << space.available / 1000000 << " MB free";
    const std::string source = dir / "big.bin";
    const std::string archive = dir / "big.zip";
    MakeSparseFile(source);
    const Measured expected = Measure(source);
    ASSERT_EQ(expected.size, kSize);

    {
        const PausesCapped quick;  // 42,969 blocks would pause 7 minutes
        ASSERT_EQ(QuilvarDLL_AddFile(archive.c_str(), source.c_str(), 0, 0), 1);
    }

    // FileInfo's sizes are 32-bit: the uncompressed one saturates.
    Record info;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &info), 1);
    EXPECT_EQ(info.uncompressed_size, 0xFFFFFFFFu);
    EXPECT_LT(info.compressed_size, 0xFFFFFFFFu);
    EXPECT_EQ(info.crc, expected.crc);
    EXPECT_EQ(info.Name(), "big.bin");

    if (PeersAvailable()) {
        const CommandResult unzip = test::Run({"unzip", "-t", archive});
        EXPECT_EQ(unzip.status, 0) << unzip.output;
        EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
        const CommandResult python = test::Run({"python3", "-c", R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    entry = z.infolist()[0]
    crc, size = 0, 0
    with z.open(entry) as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            crc, size = zlib.crc32(block, crc), size + len(block)
    print(entry.file_size, size, crc)
)",
                                                archive});
        std::ostringstream wanted;
        wanted << kSize << " " << kSize << " " << expected.crc << "\n";
        EXPECT_EQ(python.output, wanted.str());
    }

    fs::remove(source);  // room for the extracted copy
    const std::string out = dir / "out";
    ASSERT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, out.c_str(), 0, 0), 1);
    const Measured extracted = Measure((fs::path(out) / "big.bin").string());
    EXPECT_EQ(extracted.size, expected.size);
    EXPECT_EQ(extracted.crc, expected.crc);
}

// An edit of an archive past 4 GiB: the stored entry of more than 4 GiB is copied raw, the
// entry behind it (its local header past 4 GiB, so in its zip64 field) gets its new offset.
TEST(BigEntry, AnEditKeepsAnEntryPast4GiBRawAndMovesTheOneBehindIt) {
    TempDir dir;
    const fs::space_info space = fs::space(dir.Path());
    if (space.available < kFreeSpaceNeeded)
        GTEST_SKIP() << "needs 10 GB free beside the temporary folder (the archive and its edit), "
                     << space.available / 1000000 << " MB free";
    const std::string source = dir / "big.bin";
    const std::string archive = dir / "big.zip";
    MakeSparseFile(source);
    const Measured expected = Measure(source);
    {
        const PausesCapped quick;
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        QuilvarDLL_SetCompressionAlgorithm(0);  // stored: the archive itself passes 4 GiB
        ASSERT_EQ(QuilvarDLL_Archive_CompressMem("first.txt", "MARK-FIRST", 10), 0);
        ASSERT_EQ(QuilvarDLL_Archive_Compress(source.c_str(), 0, 0), 0);
        ASSERT_EQ(QuilvarDLL_Archive_CompressMem("after.txt", "after", 5), 0);
        QuilvarDLL_SetCompressionAlgorithm(8);
        ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    }
    fs::remove(source);  // room for the edit's new file
    ASSERT_GT(fs::file_size(archive), kSize);

    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ASSERT_EQ(QuilvarDLL_Archive_Remove("first.txt"), 1);
    ASSERT_EQ(QuilvarDLL_Archive_Rename("after.txt", "renamed.txt"), 1);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);

    ASSERT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 2);
    Record info;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &info), 1);
    EXPECT_EQ(info.Name(), "big.bin");
    EXPECT_EQ(info.crc, expected.crc);
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 1, &info), 1);
    EXPECT_EQ(info.Name(), "renamed.txt");
    char after[5] = {};
    EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 1, after, 5), 5);
    EXPECT_EQ(std::string(after, 5), "after");

    if (!PeersAvailable()) return;
    const CommandResult unzip = test::Run({"unzip", "-t", archive});
    EXPECT_EQ(unzip.status, 0) << unzip.output;
    EXPECT_TRUE(SevenZipAccepts(archive));
    const CommandResult python = test::Run({"python3", "-c", R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    crc = 0
    with z.open('big.bin') as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            crc = zlib.crc32(block, crc)
    print(names, crc, z.read('renamed.txt'))
)",
                                            archive});
    std::ostringstream wanted;
    wanted << "['big.bin', 'renamed.txt'] " << expected.crc << " b'after'\n";
    EXPECT_EQ(python.output, wanted.str());
}

}  // namespace
}  // namespace quilvar::test
