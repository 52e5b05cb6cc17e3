/*
 * Checks the two calls that unpack a zip entry into a caller's block: QuilvarDLL_ExtractMemory,
 * which takes a path and a zero-based index, and QuilvarDLL_Archive_ExtractMem, which works on the
 * current entry of the archive opened with QuilvarDLL_Archive_Read. The fixture writes its
 * archives into a temporary directory, and blocks start filled with a mark, so a test can compare
 * both the result and the bytes that had to stay alone. The open archive and the password live in
 * the library and outlast a call, so tests must open, move and close in order, and the teardown
 * resets both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_state.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip.h"
#include "zip_builder.h"
#include "zlib.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

// Repeats A to Z up to 100 characters, so the last one, at 99, is 'V' (99 % 26 = 21).
std::string Hundred() {
    std::string out;
    for (int i = 0; i < 100; ++i) out += static_cast<char>('A' + i % 26);
    return out;
}

const std::string kHundred = Hundred();
// Lies outside A to Z, so no byte of kHundred can pass for an unwritten one.
constexpr char kUntouched = '\x5E';

// A block filled with a mark, so that every byte the library did not write shows.
struct Block {
    explicit Block(size_t size) : bytes(size, kUntouched) {}
    int32_t Size() const { return static_cast<int32_t>(bytes.size()); }
    std::string Head(size_t count) const { return bytes.substr(0, count); }
    // An offset equal to the block's size finds nothing and counts as untouched, so a block of 100
    // filled to the end passes with 100.
    bool UntouchedFrom(size_t at) const { return bytes.find_first_not_of(kUntouched, at) == std::string::npos; }
    std::string bytes;
};

// Writes an archive with one entry; a null password leaves it plain. A failed ASSERT returns from
// this helper only, so the calling test goes on and fails at its own checks.
void MinizipWrite(const std::string &archive, const std::string &name, const std::string &content, const char *password,
                  bool deflate) {
    zipFile zip = zipOpen64(quilvar::test::SystemPath(archive).c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info{};
    // Minizip wants the CRC-32 before any data when it encrypts, because it goes into the
    // encryption header.
    const auto crc = static_cast<uLong>(
        crc32(0, reinterpret_cast<const Bytef *>(content.data()), static_cast<uInt>(content.size())));
    // Negative window bits give raw deflate without a zlib header, which is what a zip entry
    // holds. Method 0 stores the bytes as they are.
    ASSERT_EQ(zipOpenNewFileInZip3(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, deflate ? Z_DEFLATED : 0,
                                   9, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, password, crc),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    // Writes the central directory, without which the file can't be read as an archive.
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class MemoryTest : public ::testing::Test {
protected:
    // The tests address these entries by position: 0 stored, 1 deflated, 2 the folder, 3 the empty
    // file. Adding or moving one changes the expected results.
    void SetUp() override {
        TestArchive archive{{TestEntry("stored.txt", kHundred), TestEntry("deflated.txt", kHundred, true),
                             TestEntry("folder/"), TestEntry("empty.txt")}};
        path = dir.WriteFile("four.zip", BuildZip(archive));
        empty = dir.WriteFile("empty.zip", quilvar::test::EmptyZip());
    }
    // Runs before dir is destroyed, so the archive is closed while its directory object still
    // exists.
    void TearDown() override {
        QuilvarDLL_Archive_Close(nullptr);
        QuilvarDLL_SetArchivePassword(nullptr);
    }
    // The open-archive form on the entry at index.
    int32_t FromReadArchive(const std::string &archive, int index, Block &block, int32_t size) {
        // 12345 is a result no test expects, so a failed open shows up as a mismatch.
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return 12345;
        // Reading starts on entry 0, so index 2 takes two steps. The archive stays open
        // afterwards, and tests go on with the same current entry.
        for (int i = 0; i < index; ++i) QuilvarDLL_Archive_FindNext();
        return QuilvarDLL_Archive_ExtractMem(block.bytes.data(), size);
    }

    TempDir dir;
    std::string path, empty;
};

TEST_F(MemoryTest, ByIndexNeedsABlockThatHoldsTheWholeEntry) {
    for (const int index : {0, 1}) {
        SCOPED_TRACE(index == 0 ? "stored" : "deflated");
        // The real block size is kept apart from the size passed, so that a size of -1 or 0 still
        // has 4096 marked bytes behind it to show a stray write.
        const struct {
            size_t blockSize;
            int32_t size;  // as passed
            int32_t result;
        } cases[] = {
            {100, 100, 100}, {99, 99, 0}, {4096, 4096, 100}, {4096, -1, 0}, {4096, 0, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.size);
            Block block(c.blockSize);
            EXPECT_EQ(QuilvarDLL_ExtractMemory(path.c_str(), index, block.bytes.data(), c.size), c.result);
            if (c.result == 100) {
                EXPECT_EQ(block.Head(100), kHundred);
            }
            // With a result of 0 the whole block must be unchanged: 99 bytes for an entry of 100
            // get nothing, not a part. With 100 in a block of 4096, the last 3996 bytes must keep
            // the mark.
            EXPECT_TRUE(block.UntouchedFrom(static_cast<size_t>(c.result)));
        }
    }
    EXPECT_EQ(QuilvarDLL_ExtractMemory(path.c_str(), 0, nullptr, 100), 0);
}

// A result of 0 covers a negative index, a folder, an empty file and a file that can't be opened
// as an archive, so it doesn't tell them apart. An index just past the end, and index 0 of an
// empty archive, have codes of their own.
TEST_F(MemoryTest, ByIndexResultsWithoutAnEntryToUnpack) {
    const struct {
        std::string archive;
        int32_t index;
        int32_t result;
    } cases[] = {
        {path, -1, 0},
        {path, 4, UNZ_END_OF_LIST_OF_FILE},
        {path, 2, 0},  // the folder
        {path, 3, 0},  // the empty file
        {empty, 0, UNZ_BADZIPFILE},
        {dir / "missing.zip", 0, 0},
        {dir.WriteFile("text.zip", std::string(200, 't')), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.archive + " " + std::to_string(c.index));
        // Larger than any entry here, so a result of 0 can't come from lack of room.
        Block block(200);
        EXPECT_EQ(QuilvarDLL_ExtractMemory(c.archive.c_str(), c.index, block.bytes.data(), block.Size()), c.result);
        EXPECT_TRUE(block.UntouchedFrom(0));
    }
}

TEST_F(MemoryTest, ReadArchiveRestartsTheEntryOnEveryCall) {
    for (const int index : {0, 1}) {
        SCOPED_TRACE(index == 0 ? "stored" : "deflated");
        Block block(4096);
        // Unlike the call by index, this form accepts a block that is too small and fills it: 40
        // of the 100 bytes.
        EXPECT_EQ(FromReadArchive(path, index, block, 40), 40);
        EXPECT_EQ(block.Head(40), kHundred.substr(0, 40));
        EXPECT_TRUE(block.UntouchedFrom(40));
        // The same first bytes again, not the next ones.
        Block again(4096);
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(again.bytes.data(), 40), 40);
        // Compares all 4096 bytes, so the marks after the first 40 are checked too.
        EXPECT_EQ(again.bytes, block.bytes);
        // A block large enough gets the whole entry, and the entry is still current.
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), 100);
        EXPECT_EQ(block.Head(100), kHundred);
        EXPECT_TRUE(block.UntouchedFrom(100));
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), 100), 100);
        // A negative size reads nothing.
        Block untouched(4096);
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(untouched.bytes.data(), -1), 0);
        // The lowest value has no positive counterpart in 32 bits, so it is tried besides -1.
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(untouched.bytes.data(), INT32_MIN), 0);
        EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(untouched.bytes.data(), 0), 0);
        EXPECT_TRUE(untouched.UntouchedFrom(0));
    }
}

TEST_F(MemoryTest, ReadArchiveSlotsAndCurrentEntries) {
    Block block(200);
    // Without an open archive the result is -1, which differs from the 0 of an entry with no data.
    EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), -1);
    EXPECT_EQ(FromReadArchive(path, 2, block, block.Size()), 0);  // the folder
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), 0);
    EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), 0);  // the empty file
    // Past the last entry the last one stays current.
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), UNZ_END_OF_LIST_OF_FILE);
    EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), 0);
    EXPECT_EQ(QuilvarDLL_Archive_FindFirst(), 0);
    EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), 100);
    EXPECT_EQ(block.Head(100), kHundred);
    QuilvarDLL_Archive_Close(nullptr);
    EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), block.Size()), -1);
    // The empty archive does open, or the helper would return 12345, but it has no current entry.
    // The call by index gives UNZ_BADZIPFILE for the same file.
    EXPECT_EQ(FromReadArchive(empty, 0, block, block.Size()), UNZ_PARAMERROR);
}

// A stored entry with a wrong CRC-32 or with less data than its size, and damaged
// deflate data: never a success.
TEST_F(MemoryTest, DamagedEntriesAreReported) {
    std::string wrongCrc = BuildZip({{TestEntry("e.txt", kHundred)}});
    const size_t central = wrongCrc.find("PK\x01\x02");
    // The CRC-32 starts at offset 14 of the local header and at offset 16 of the central one. Both
    // get the same flipped bit, so the headers still agree and only the unpacked data can show the
    // error.
    wrongCrc[14] = static_cast<char>(wrongCrc[14] ^ 1);
    wrongCrc[central + 16] = static_cast<char>(wrongCrc[central + 16] ^ 1);

    std::string shortData = BuildZip({{TestEntry("e.txt", kHundred), TestEntry("next", "n")}});
    const size_t shortCentral = shortData.find("PK\x01\x02");
    // Raises the uncompressed size from 100 to 110 in both headers and leaves the compressed size
    // at 100, so the data ends 10 bytes early. The second entry puts more archive data behind it.
    shortData[22] = static_cast<char>(shortData[22] + 10);
    shortData[shortCentral + 24] = static_cast<char>(shortData[shortCentral + 24] + 10);

    std::string badDeflate = BuildZip({{TestEntry("e.txt", kHundred, true)}});
    // The local header takes 30 bytes and the name "e.txt" 5, so this is the first byte of the
    // data.
    badDeflate[30 + 5] = '\xFF';  // the first block header: reserved type 3

    const struct {
        const char *label;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"wrong CRC-32", wrongCrc, UNZ_CRCERROR},
        {"data shorter than its size", shortData, UNZ_CRCERROR},
        {"damaged deflate data", badDeflate, Z_DATA_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string archive = dir.WriteFile("damaged.zip", c.bytes);
        Block block(4096);
        EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 0, block.bytes.data(), block.Size()), c.code);
        EXPECT_EQ(FromReadArchive(archive, 0, block, block.Size()), c.code);
        // Only a read that reaches the entry's end can check it.
        if (c.code == UNZ_CRCERROR) {
            EXPECT_EQ(QuilvarDLL_Archive_ExtractMem(block.bytes.data(), 40), 40);
        }
        // The next case writes damaged.zip again, so the library has to let go of it first.
        QuilvarDLL_Archive_Close(nullptr);
    }
}

TEST_F(MemoryTest, PasswordGoesOnlyToEncryptedEntries) {
    const std::string content = kHundred + kHundred;
    for (const bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        const std::string secret = dir / "secret.zip";
        MinizipWrite(secret, "s.txt", content, "pw", deflate);
        Block block(4096);
        QuilvarDLL_SetArchivePassword("pw");
        EXPECT_EQ(QuilvarDLL_ExtractMemory(secret.c_str(), 0, block.bytes.data(), block.Size()), 200);
        EXPECT_EQ(block.Head(200), content);
        EXPECT_EQ(FromReadArchive(secret, 0, block, block.Size()), 200);
        // Plain entries unpack right while the password is set.
        EXPECT_EQ(QuilvarDLL_ExtractMemory(path.c_str(), deflate ? 1 : 0, block.bytes.data(), block.Size()), 100);
        EXPECT_EQ(block.Head(100), kHundred);
        for (const char *wrong : {"wrong", ""}) {
            SCOPED_TRACE(wrong);
            QuilvarDLL_SetArchivePassword(wrong);
            const int32_t result = QuilvarDLL_ExtractMemory(secret.c_str(), 0, block.bytes.data(), block.Size());
            // A wrong key turns deflate data into noise, which may fail in the decoder or only at
            // the CRC-32, so any negative code will do. Stored data has no structure to break, so
            // it always gets as far as the CRC-32.
            if (deflate) {
                EXPECT_LT(result, 0);
            } else {
                EXPECT_EQ(result, UNZ_CRCERROR);
            }
        }
        QuilvarDLL_Archive_Close(nullptr);
    }
}

TEST_F(MemoryTest, ArchivesOfInfoZipAndPython) {
    if (!quilvar::test::PeersAvailable()) GTEST_SKIP() << "zip and python3 are Linux programs";
    std::string big;
    // Appends "0,", "31,", "62," and so on until 300000 bytes are reached. The last number can
    // overshoot by up to 3 bytes, so later checks use big.size().
    for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 31 % 977) + ",";
    const std::string source = dir.WriteFile("src/big.csv", big);
    for (const char *password : {"", "pw"}) {
        SCOPED_TRACE(std::string("zip, password \"") + password + "\"");
        const std::string archive = dir / (std::string("zip") + password + ".zip");
        // -j drops the directories from the stored name, and -q keeps the program quiet.
        std::vector<std::string> command = {"zip", "-q", "-j"};
        if (*password) command.insert(command.end(), {"-P", password});
        command.insert(command.end(), {archive, source});
        ASSERT_EQ(quilvar::test::Run(command).status, 0);
        QuilvarDLL_SetArchivePassword(password);
        // Exactly the entry's size, the smallest block the call by index accepts.
        Block block(big.size());
        EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 0, block.bytes.data(), block.Size()), block.Size());
        // A plain comparison keeps a failure from printing 300000 bytes twice.
        EXPECT_TRUE(block.bytes == big);
    }
    // The archives written next have no password, so the last one is cleared first.
    QuilvarDLL_SetArchivePassword(nullptr);
    for (const bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "python, deflated" : "python, stored");
        const std::string archive = dir / (deflate ? "py8.zip" : "py0.zip");
        ASSERT_TRUE(quilvar::test::PythonWrite(archive, {{"big.csv", big}, {"small.txt", kHundred}}, deflate));
        Block block(big.size());
        EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 0, block.bytes.data(), block.Size()), block.Size());
        EXPECT_TRUE(block.bytes == big);
        Block small(100);
        EXPECT_EQ(FromReadArchive(archive, 1, small, small.Size()), 100);
        EXPECT_EQ(small.bytes, kHundred);
        QuilvarDLL_Archive_Close(nullptr);
    }
}

}  // namespace
