// Caller paths in a double-byte code page, where the second byte of a character may be
// 0x5C, "\\": the caller's text is converted whole where it comes in, so that no scan ever
// takes that byte for a separator. Runs where the caller's code page is 932: the Win32 tests
// run it under a Japanese locale.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_info_record.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quilvar::platform;

// U+8868 in code page 932: lead byte 0x95, trail byte "\\"; and in UTF-8.
const std::string kHyou = "\x95\x5C";
const std::u8string kHyouUtf8 = u8"\u8868";

class DoubleByte : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::FromCallerText(kHyou) != "\xE8\xA1\xA8")
            GTEST_SKIP() << "the caller's code page is not 932 here (the Win32 tests run these under it)";
    }
    quilvar::test::TempDir dir;
};

TEST_F(DoubleByte, NamesAndPathsEndingInSuchACharacterStayWhole) {
    const std::string archive = dir / "dbcs.zip";
    const std::string file = "x" + kHyou + ".d" + kHyou;
    const std::string name = "d" + kHyou + "\\" + file;  // one folder, one file
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), name.c_str(), "dbcs", 4), 1);
    quilvar::test::Record record;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), name);
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), file.c_str()), 0);

    // A destination ending in the character, path mode 1 and 0, and a pattern ending in it.
    const std::string out = dir / "out" + kHyou;  // joined as text: fs::path knows no 932
    ASSERT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, out.c_str(), 1, 0), 1);
    ASSERT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), ("*.d" + kHyou).c_str(), out.c_str(), 0, 0), 1);
    const fs::path folder = dir.Path() / (u8"out" + kHyouUtf8);
    const std::u8string written = u8"x" + kHyouUtf8 + u8".d" + kHyouUtf8;
    for (const fs::path &path : {folder / (u8"d" + kHyouUtf8) / written, folder / written}) {
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dbcs") << path.string();
    }
}

}  // namespace
