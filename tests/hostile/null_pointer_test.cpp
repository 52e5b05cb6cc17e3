// Every pointer parameter of the exports, null: each has a meaning (text counts as "",
// a callback address is ignored) or gives the failure result of its function.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "library_settings.h"
#include "library_state.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"
#include "zlib.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

// Takes any progress call and answers 0. Both setters get its address before the table runs, so
// the closing checks can tell a null address that was ignored from one that cleared the callback.
int32_t QUILVAR_CALL Quiet(const char *, float, intptr_t) { return 0; }

// One row of the table: a deferred call and the exact result it must give. The call runs only when
// the loop reaches its row, so it sees the library state left by the rows above it.
struct NullCase {
    const char *label;
    // Wide enough for both the 32-bit results and the archive handles. A handle's value cannot be
    // known beforehand, so the rows that open an archive successfully compare it with 0 and return
    // 1.
    std::function<int64_t()> call;
    int64_t expected;
};

// Restores what the test changes for the whole process: the current folder and the library's
// settings, callbacks and archive slots.
class NullPointerTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time dir goes. Windows cannot remove a folder that is some process's current
    // one.
    void TearDown() override {
        fs::current_path(saved);
        ResetLibrary();
    }
    TempDir dir;
    // Taken while the fixture is constructed, before the test body moves the current folder.
    fs::path saved = fs::current_path();
};

// Runs the rows in order against shared state, then checks what the accepted calls left on disk
// and in the library, since a return value alone would not show a callback lost or an unwanted
// entry added.
TEST_F(NullPointerTest, EveryPointerParameter) {
    // An empty current folder: a bare pattern walks it.
    fs::create_directories(dir / "empty");
    // The archives lie one level up, outside this folder, so AddFiles with a null pattern finds
    // nothing and returns 0 wherever the test was started from.
    fs::current_path(dir / "empty");
    const std::string archive = dir.WriteFile("a.zip", BuildZip({{TestEntry("a.txt", "alpha")}}));
    const std::string written = dir / "w.zip";
    const std::string out = dir / "out";
    // Target of the one-shot Add calls; w.zip is filled through the open write archive instead, so
    // the entries of each can be counted separately at the end.
    const std::string made = dir / "made.zip";
    uint32_t length = 64;
    unsigned char block[64] = {};
    // A valid zlib stream of "abc". compress takes the room in size and puts the real length back
    // there, so the resize cuts the 64 bytes down to the stream, here 11.
    const std::string packed = [] {
        std::string data(64, '\0');
        uLongf size = 64;
        compress(reinterpret_cast<Bytef *>(data.data()), &size, reinterpret_cast<const Bytef *>("abc"), 3);
        data.resize(size);
        return data;
    }();
    // A valid stream that holds no data yet is not empty itself: 2 header bytes, 2 for an empty
    // final block and 4 of checksum, 8 in all.
    const std::string packedEmpty = [] {
        std::string data(64, '\0');
        uLongf size = 64;
        compress(reinterpret_cast<Bytef *>(data.data()), &size, reinterpret_cast<const Bytef *>(""), 0);
        data.resize(size);
        return data;
    }();
    FileInfo info{};
    // The length is read as the room available and overwritten with the size produced, so each
    // call that passes it must start from 64 again, the size of block.
    const auto len = [&] {
        length = 64;
        return &length;
    };
    // The order matters. The "no write archive" rows must precede Archive_Create, and the rows
    // between it and the first Archive_Close need that archive open; the read archive follows the
    // same pattern. A new row that opens or closes an archive changes what the rows after it meet.
    const std::vector<NullCase> cases = {
        {"AddFile, both null", [] { return QuilvarDLL_AddFile(nullptr, nullptr, 0, 0); }, 0},
        {"AddFile, no file", [&] { return QuilvarDLL_AddFile(made.c_str(), nullptr, 0, 0); }, 0},
        {"AddFiles, both null", [] { return QuilvarDLL_AddFiles(nullptr, nullptr, 0, 0, 0); }, 0},
        {"AddFiles, no pattern: the empty current folder",
         [&] { return QuilvarDLL_AddFiles(made.c_str(), nullptr, 0, 0, 0); }, 0},
        {"AddMemory, no block, length 5", [&] { return QuilvarDLL_AddMemory(made.c_str(), "n", nullptr, 5); }, 0},
        {"AddMemory, no block, length 0: an empty entry",
         [&] { return QuilvarDLL_AddMemory(made.c_str(), "e", nullptr, 0); }, 1},
        {"AddMemory, no archive", [] { return QuilvarDLL_AddMemory(nullptr, "n", "x", 1); }, 0},
        {"Archive_Compress, no write archive", [] { return QuilvarDLL_Archive_Compress(nullptr, 0, 0); }, -1},
        {"Archive_CompressMem, no write archive", [] { return QuilvarDLL_Archive_CompressMem(nullptr, nullptr, 0); },
         -1},
        {"Archive_Remove, no write archive", [] { return QuilvarDLL_Archive_Remove(nullptr); }, -1},
        {"Archive_Rename, no write archive", [] { return QuilvarDLL_Archive_Rename(nullptr, nullptr); }, -1},
        {"Archive_CompressAs, no write archive", [] { return QuilvarDLL_Archive_CompressAs(nullptr, nullptr, 0); }, -1},
        {"Archive_CompressMemAs, no write archive",
         [] { return QuilvarDLL_Archive_CompressMemAs(nullptr, nullptr, 0, -1, 0); }, -1},
        {"Archive_Create, no path", [] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(nullptr, 0)); }, 0},
        {"Archive_Create", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(written.c_str(), 0) != 0); }, 1},
        {"Archive_Compress, no file", [] { return QuilvarDLL_Archive_Compress(nullptr, 0, 0); }, -1},
        {"Archive_CompressMem, no block, length 5", [] { return QuilvarDLL_Archive_CompressMem("m", nullptr, 5); },
         QUILVAR_PARAMERROR},
        {"Archive_CompressMem, no name, no block, length 0",
         [] { return QuilvarDLL_Archive_CompressMem(nullptr, nullptr, 0); }, 0},
        {"Archive_Remove, no name: none has it", [] { return QuilvarDLL_Archive_Remove(nullptr); }, 0},
        {"Archive_Rename, no names: none has the old one", [] { return QuilvarDLL_Archive_Rename(nullptr, nullptr); },
         0},
        {"Archive_CompressAs, no file, no name: refused",
         [] { return QuilvarDLL_Archive_CompressAs(nullptr, nullptr, 0); }, QUILVAR_PARAMERROR},
        {"Archive_CompressAs, no file", [] { return QuilvarDLL_Archive_CompressAs(nullptr, "f.txt", 0); }, -1},
        {"Archive_CompressMemAs, no name: refused",
         [] { return QuilvarDLL_Archive_CompressMemAs(nullptr, nullptr, 0, -1, 0); }, QUILVAR_PARAMERROR},
        {"Archive_CompressMemAs, no block, length 5",
         [] { return QuilvarDLL_Archive_CompressMemAs("m", nullptr, 5, -1, 0); }, QUILVAR_PARAMERROR},
        {"Archive_CompressMemAs, no block, length 0: an empty entry",
         [] { return QuilvarDLL_Archive_CompressMemAs("e.txt", nullptr, 0, -1, 0); }, 0},
        {"Archive_Close, no comment", [] { return QuilvarDLL_Archive_Close(nullptr); }, 0},
        {"Archive_Read, no path", [] { return static_cast<int64_t>(QuilvarDLL_Archive_Read(nullptr)); }, 0},
        {"Archive_Extract, no read archive", [] { return QuilvarDLL_Archive_Extract(nullptr, 0, 0); }, -1},
        {"Archive_Read", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Read(archive.c_str()) != 0); }, 1},
        {"Archive_FileInfo, no record", [] { return QuilvarDLL_Archive_FileInfo(nullptr); }, QUILVAR_PARAMERROR},
        {"Archive_GlobalInfo, no record", [] { return QuilvarDLL_Archive_GlobalInfo(nullptr); }, QUILVAR_PARAMERROR},
        {"Archive_Locate, no name", [] { return QuilvarDLL_Archive_Locate(nullptr); }, QUILVAR_END_OF_LIST},
        {"Archive_ExtractMem, no block", [] { return QuilvarDLL_Archive_ExtractMem(nullptr, 64); }, 0},
        {"Archive_Close", [] { return QuilvarDLL_Archive_Close(nullptr); }, 0},
        {"ExtractFile, no archive", [&] { return QuilvarDLL_ExtractFile(nullptr, 0, out.c_str(), 0, 0); }, 0},
        {"ExtractFiles, no archive", [&] { return QuilvarDLL_ExtractFiles(nullptr, nullptr, out.c_str(), 0, 0); }, 0},
        {"ExtractFiles, no pattern: every entry",
         [&] { return QuilvarDLL_ExtractFiles(archive.c_str(), nullptr, out.c_str(), 0, 0); }, 1},
        {"ExtractMemory, no block", [&] { return QuilvarDLL_ExtractMemory(archive.c_str(), 0, nullptr, 64); }, 0},
        {"ExtractMemory, no archive", [&] { return QuilvarDLL_ExtractMemory(nullptr, 0, block, 64); }, 0},
        {"FindFile, no archive, no name", [] { return QuilvarDLL_FindFile(nullptr, nullptr); }, -1},
        {"FindFile, no name", [&] { return QuilvarDLL_FindFile(archive.c_str(), nullptr); }, -1},
        {"FindFile2, no name", [&] { return QuilvarDLL_FindFile2(archive.c_str(), nullptr, 1); }, -1},
        {"GetFileCount, no archive", [] { return QuilvarDLL_GetFileCount(nullptr); }, -1},
        {"GetFileInfo, no record", [&] { return QuilvarDLL_GetFileInfo(archive.c_str(), 0, nullptr); }, 0},
        {"GetFileInfo, no archive", [&] { return QuilvarDLL_GetFileInfo(nullptr, 0, &info); }, 0},
        {"PackMemory, no length", [&] { return QuilvarDLL_PackMemory("abc", 3, block, nullptr); }, Z_BUF_ERROR},
        {"PackMemory, no destination", [&] { return QuilvarDLL_PackMemory("abc", 3, nullptr, len()); }, Z_BUF_ERROR},
        {"PackMemory, no source, length 3", [&] { return QuilvarDLL_PackMemory(nullptr, 3, block, len()); },
         Z_STREAM_ERROR},
        {"PackMemory, no source, length 0: an empty stream",
         [&] { return QuilvarDLL_PackMemory(nullptr, 0, block, len()); }, Z_OK},
        {"UnpackMemory, no length",
         [&] { return QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), block, nullptr); },
         Z_BUF_ERROR},
        {"UnpackMemory, no source", [&] { return QuilvarDLL_UnpackMemory(nullptr, 10, block, len()); }, Z_DATA_ERROR},
        {"UnpackMemory, no destination",
         [&] { return QuilvarDLL_UnpackMemory(packed.data(), static_cast<uint32_t>(packed.size()), nullptr, len()); },
         Z_BUF_ERROR},
        {"UnpackMemory, no destination, empty stream",
         [&] {
             // With nothing to write, the null destination is never needed and the result is Z_OK,
             // while the same call on the stream of "abc" gives Z_BUF_ERROR.
             return QuilvarDLL_UnpackMemory(packedEmpty.data(), static_cast<uint32_t>(packedEmpty.size()), nullptr,
                                            len());
         },
         Z_OK},
        {"SetArchivePassword, no text", [] { return QuilvarDLL_SetArchivePassword(nullptr); }, 0},
        {"SetCompressionCallback, no address", [] { return QuilvarDLL_SetCompressionCallback(nullptr); }, 0},
        {"SetProgressionCallback, no address", [] { return QuilvarDLL_SetProgressionCallback(nullptr); }, 0},
        {"HoldArchive, no name", [] { return QuilvarDLL_HoldArchive(nullptr, "x", 1); }, 0},
        {"HoldArchive, no block: a drop of nothing", [] { return QuilvarDLL_HoldArchive("?held:n.zip", nullptr, 0); },
         0},
        {"HoldArchive, no name, no block", [] { return QuilvarDLL_HoldArchive(nullptr, nullptr, -1); }, 0},
        {"CopyHeldArchive, no name", [&] { return QuilvarDLL_CopyHeldArchive(nullptr, block, 64); }, -1},
        {"CopyHeldArchive, no buffer, length 5", [] { return QuilvarDLL_CopyHeldArchive("?held:n.zip", nullptr, 5); },
         -2},
        {"CopyHeldArchive, no name, no buffer, length 0",
         [] { return QuilvarDLL_CopyHeldArchive(nullptr, nullptr, 0); }, -1},
    };
    // Set before the loop so that the two null setter rows have an address to lose.
    QuilvarDLL_SetCompressionCallback(Quiet);
    QuilvarDLL_SetProgressionCallback(Quiet);
    // A mismatch does not stop the loop. As rows share the archive slots, one failed open can make
    // later rows fail too, so read the first reported label first.
    for (const NullCase &c : cases) EXPECT_EQ(c.call(), c.expected) << c.label;
    // What the meanings left behind.
    EXPECT_EQ(QuilvarDLL_GetFileCount(made.c_str()), 1);     // the empty entry; the batch found nothing
    // Exactly 2 also shows that the refused calls, such as the null block with length 5, added no
    // entry. The count relies on the Archive_Close row having finished the file.
    EXPECT_EQ(QuilvarDLL_GetFileCount(written.c_str()), 2);  // Archive_CompressMem's and Archive_CompressMemAs's
    // Comes from the ExtractFiles row with a null pattern, the one extraction into this folder
    // that names a real archive.
    EXPECT_EQ(ReadFile(out + "/a.txt"), "alpha");
    // Still the address set before the loop: the null setter returned 0 and changed nothing.
    EXPECT_EQ(quilvar::State().compressionCallback, &Quiet);
    EXPECT_EQ(quilvar::State().progressionCallback, &Quiet);
    // A null password counts as empty text, which leaves no password set.
    EXPECT_EQ(quilvar::State().passwordSet, 0);
    // Holds only while the empty-stream row is the last one to call len(); a later row using it
    // would leave its own value here.
    EXPECT_EQ(length, 0u);  // the empty stream unpacked to nothing
}

}  // namespace
