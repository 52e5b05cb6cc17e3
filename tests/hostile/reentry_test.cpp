// Calls made from a compression callback while an Archive_ call works on a slot: those
// that would close, replace or move that slot are refused and change nothing, and the
// outer call finishes as if they had not been made. Under AddressSanitizer a close that
// went through would show as a use after free.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "content.h"
#include "failure.h"
#include "library_settings.h"
#include "library_state.h"
#include "slots.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip_builder.h"

namespace {

using namespace quilvar::test;

struct Nested {
    const char *label;
    std::function<int64_t()> call;
    int64_t expected;
};

// The nested calls run at the first block's callback, each once.
std::vector<Nested> *pending = nullptr;
std::vector<int64_t> results;
int32_t QUILVAR_CALL RunNested(const char *name, float, intptr_t) {
    if (pending == nullptr || *name == '\0') return 0;
    const std::vector<Nested> &now = *pending;
    pending = nullptr;  // a nested call's own callbacks run nothing
    for (const Nested &n : now) results.push_back(n.call());
    return 0;
}

class ReentryTest : public ::testing::Test {
protected:
    void SetUp() override {
        results.clear();
        quilvar::State().compressionCallback = RunNested;
        other = dir.WriteFile("other.zip", BuildZip({{TestEntry("other.txt", "other")}}));
    }
    void TearDown() override {
        pending = nullptr;
        QuilvarDLL_SetTextEncoding(0);
        QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 10);
        ResetLibrary();
    }
    void ExpectResults(const std::vector<Nested> &nested) {
        ASSERT_EQ(results.size(), nested.size());
        for (size_t i = 0; i < nested.size(); ++i) EXPECT_EQ(results[i], nested[i].expected) << nested[i].label;
    }
    TempDir dir;
    std::string other;
    FileInfo info{};
    GlobalInfo global{};
    char block[64] = {};
};

TEST_F(ReentryTest, TheReadSlotDuringArchiveExtract) {
    const std::string content = Noise(250000);
    const std::string archive = dir.WriteFile(
        "read.zip", BuildZip({{TestEntry("first.bin", content, true), TestEntry("second.txt", "2")}}));
    const std::string out = dir / "out";
    const std::vector<Nested> nested = {
        // The thread's last cause is the one from before the outer call, which has not failed.
        {"GetLastFailure", [] { return QuilvarDLL_GetLastFailure(); }, QUILVAR_CAUSE_TURN_TIMED_OUT},
        {"Archive_Close", [] { return QuilvarDLL_Archive_Close("x"); }, -1},
        {"Archive_Read", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Read(other.c_str())); }, 0},
        {"Archive_Extract", [&] { return QuilvarDLL_Archive_Extract(out.c_str(), 0, 0); }, UNZ_PARAMERROR},
        {"Archive_ExtractMem", [&] { return QuilvarDLL_Archive_ExtractMem(block, sizeof block); }, UNZ_PARAMERROR},
        {"Archive_FindFirst", [] { return QuilvarDLL_Archive_FindFirst(); }, UNZ_PARAMERROR},
        {"Archive_FindNext", [] { return QuilvarDLL_Archive_FindNext(); }, UNZ_PARAMERROR},
        {"Archive_Locate", [] { return QuilvarDLL_Archive_Locate("second.txt"); }, UNZ_PARAMERROR},
        {"Archive_FileInfo", [&] { return QuilvarDLL_Archive_FileInfo(&info); }, UNZ_PARAMERROR},
        {"Archive_GlobalInfo", [&] { return QuilvarDLL_Archive_GlobalInfo(&global); }, UNZ_PARAMERROR},
        {"Archive_GlobalComment",
         [] { return static_cast<int64_t>(std::string(QuilvarDLL_Archive_GlobalComment()).size()); }, 0},
        // The other slot is no business of the running call.
        {"Archive_Create",
         [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create((dir / "w.zip").c_str(), 0) != 0); }, 1},
        {"Archive_CompressMem", [] { return QuilvarDLL_Archive_CompressMem("m.txt", "m", 1); }, 0},
        // One-shot calls touch no slot.
        {"ExtractFile", [&] { return QuilvarDLL_ExtractFile(other.c_str(), 0, (dir / "side").c_str(), 0, 0); }, 1},
        // A setting changed midway: the outer call ends as it would have.
        {"SetTextEncoding", [] { return QuilvarDLL_SetTextEncoding(65001); }, 0},
    };
    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    const unzFile before = quilvar::TheReadSlot().Handle();
    quilvar::SetLastFailure(quilvar::Cause::TurnTimedOut);
    pending = const_cast<std::vector<Nested> *>(&nested);
    EXPECT_EQ(QuilvarDLL_Archive_Extract(out.c_str(), 0, 0), 0);
    ExpectResults(nested);
    EXPECT_TRUE(ReadFile(out + "/first.bin") == content);
    // The same archive, still on its first entry.
    EXPECT_EQ(quilvar::TheReadSlot().Handle(), before);
    ASSERT_EQ(QuilvarDLL_Archive_FileInfo(&info), 0);
    EXPECT_STREQ(info.filename, "first.bin");
    EXPECT_EQ(QuilvarDLL_Archive_FindNext(), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount((dir / "w.zip").c_str()), 1);
}

TEST_F(ReentryTest, TheWriteSlotDuringArchiveCompress) {
    const std::string content = Noise(250000, 7);
    const std::string file = dir.WriteFile("big.bin", content);
    const std::string archive = dir / "write.zip";
    const std::vector<Nested> nested = {
        {"Archive_Close", [] { return QuilvarDLL_Archive_Close("x"); }, -1},
        {"Archive_Create", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Create(other.c_str(), 2)); }, 0},
        {"Archive_Compress", [&] { return QuilvarDLL_Archive_Compress(file.c_str(), 0, 0); }, ZIP_PARAMERROR},
        {"Archive_CompressMem", [] { return QuilvarDLL_Archive_CompressMem("m.txt", "m", 1); }, ZIP_PARAMERROR},
        {"Archive_Abandon", [] { return QuilvarDLL_Archive_Abandon(); }, -1},
        // The pause goes for the blocks still to come; the entry is written whole all the same.
        {"SetOption", [] { return QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 0); }, 0},
        {"Archive_CompressAs", [&] { return QuilvarDLL_Archive_CompressAs(file.c_str(), "as.bin", 0); },
         ZIP_PARAMERROR},
        {"Archive_CompressMemAs", [] { return QuilvarDLL_Archive_CompressMemAs("m.txt", "m", 1, -1, 0); },
         ZIP_PARAMERROR},
        {"Archive_Remove", [] { return QuilvarDLL_Archive_Remove("big.bin"); }, ZIP_PARAMERROR},
        {"Archive_Rename", [] { return QuilvarDLL_Archive_Rename("big.bin", "b.bin"); }, ZIP_PARAMERROR},
        // The read slot is free.
        {"Archive_Read", [&] { return static_cast<int64_t>(QuilvarDLL_Archive_Read(other.c_str()) != 0); }, 1},
        {"Archive_ExtractMem", [&] { return QuilvarDLL_Archive_ExtractMem(block, sizeof block); }, 5},
    };
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    pending = const_cast<std::vector<Nested> *>(&nested);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), 0);
    ExpectResults(nested);
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 1);
    std::string back(content.size(), '\0');
    EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 0, back.data(), static_cast<int32_t>(back.size())),
              static_cast<int32_t>(content.size()));
    EXPECT_TRUE(back == content);
    // The archive the refused Archive_Create named was not touched.
    EXPECT_EQ(QuilvarDLL_GetFileCount(other.c_str()), 1);
}

// A session on a held archive: from its callback the held bytes are still the old ones,
// another update of the name fails at once instead of waiting for a turn that cannot end,
// and the other held calls work.
TEST_F(ReentryTest, AHeldSessionDuringArchiveCompress) {
    const std::string file = dir.WriteFile("big.bin", Noise(250000, 3));
    const std::string name = "?held:reentry.zip";
    const std::string old = BuildZip({{TestEntry("old.txt", "old")}});
    ASSERT_EQ(QuilvarDLL_HoldArchive(name.c_str(), old.data(), static_cast<int32_t>(old.size())), 1);
    const std::vector<Nested> nested = {
        {"CopyHeldArchive", [&] { return QuilvarDLL_CopyHeldArchive(name.c_str(), nullptr, 0); },
         static_cast<int64_t>(old.size())},
        {"GetFileCount", [&] { return QuilvarDLL_GetFileCount(name.c_str()); }, 1},
        {"AddMemory", [&] { return QuilvarDLL_AddMemory(name.c_str(), "m.txt", "m", 1); }, 0},
        {"HoldArchive, another name", [] { return QuilvarDLL_HoldArchive("?held:side.zip", "x", 1); }, 1},
        {"HoldArchive, drop", [] { return QuilvarDLL_HoldArchive("?held:side.zip", nullptr, -1); }, 1},
        {"Archive_Close", [] { return QuilvarDLL_Archive_Close("x"); }, -1},
    };
    ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 2), 0);
    pending = const_cast<std::vector<Nested> *>(&nested);
    EXPECT_EQ(QuilvarDLL_Archive_Compress(file.c_str(), 0, 0), 0);
    ExpectResults(nested);
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(name.c_str()), 2);
    QuilvarDLL_HoldArchive(name.c_str(), nullptr, -1);
}

}  // namespace
