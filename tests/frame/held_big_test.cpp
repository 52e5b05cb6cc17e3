// A held archive never passes 2^31 - 1 bytes, the largest size the exports can give: a
// writer that would pass it fails with the cause "no space", and the held bytes stay. Some
// 3 GB of memory for a few seconds.
#include <gtest/gtest.h>

#include <string>

#include "library_settings.h"
#include "quilvar.h"
#include "zip_builder.h"

namespace {

using namespace quilvar::test;

TEST(HeldBig, AWriterPastTheLargestSizeFailsWithNoSpace) {
    if (sizeof(void *) < 8) GTEST_SKIP() << "a 32-bit process runs out of memory before a held archive reaches 2 GiB";
    const std::string name = "?held:big.zip";
    const std::string small = BuildZip(TestArchive({TestEntry("a.txt", "alpha")}));
    ASSERT_EQ(QuilvarDLL_HoldArchive(name.c_str(), small.data(), static_cast<int32_t>(small.size())), 1);
    MethodInUse stored(0);
    const std::string block(1100u << 20, 'z');
    const auto length = static_cast<int32_t>(block.size());
    ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 2), 0);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("first.bin", block.data(), length), 0);
    EXPECT_NE(QuilvarDLL_Archive_CompressMem("second.bin", block.data(), length), 0);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NO_SPACE);
    QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 10);  // a successful call: the cause stays
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), -1);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NO_SPACE);
    std::string held(small.size() + 1, '\0');
    EXPECT_EQ(QuilvarDLL_CopyHeldArchive(name.c_str(), held.data(), static_cast<int32_t>(held.size())),
              static_cast<int32_t>(small.size()));
    held.resize(small.size());
    EXPECT_TRUE(held == small);
    QuilvarDLL_HoldArchive(name.c_str(), nullptr, -1);
    ResetLibrary();
}

}  // namespace
