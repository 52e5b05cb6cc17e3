// Paths in a double-byte code page, where the second byte of a character may be 0x5C, "\\":
// every scan of a path must go by characters and never take that byte for a separator. Runs
// where the caller's code page is double-byte: the Win32 tests run it under code page 932.
#include <gtest/gtest.h>

#include <string>

#include "file_extractor.h"
#include "names.h"
#include "paths.h"
#include "platform.h"

namespace {

namespace platform = quilvar::platform;

// U+8868 in code page 932: lead byte 0x95, trail byte "\\".
const std::string kHyou = "\x95\x5C";
constexpr size_t kNone = std::string_view::npos;

class DoubleByte : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::CharacterLength(kHyou, 0) != 2)
            GTEST_SKIP() << "the caller's code page is not double-byte here (the Win32 tests run these under 932)";
    }
};

TEST_F(DoubleByte, TrailByteIsNoSeparator) {
    const struct {
        std::string path;
        size_t firstSeparator;
        std::string lastCharacter;
    } cases[] = {
        {kHyou, kNone, kHyou},
        {kHyou + kHyou, kNone, kHyou},
        {"a\\" + kHyou, 1, kHyou},
        {kHyou + "\\b", 2, "b"},
        {kHyou + "/", 2, "/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quilvar::FindSeparator(c.path), c.firstSeparator) << c.path;
        EXPECT_EQ(quilvar::LastCharacter(c.path), c.lastCharacter) << c.path;
    }
}

TEST_F(DoubleByte, NamesEndingInSuchACharacterAreNames) {
    // The destination gets its separator; the name is one part, not "..", and no folder.
    EXPECT_EQ(quilvar::CompleteDestination("out\\" + kHyou), "out\\" + kHyou + "\\");
    EXPECT_TRUE(quilvar::IsSafeRelativeName(kHyou + ".."));
    EXPECT_TRUE(quilvar::IsSafeRelativeName("d\\" + kHyou + "\\.x"));
    EXPECT_FALSE(quilvar::IsSafeRelativeName(kHyou + "\\..\\x"));
    EXPECT_EQ(quilvar::OutputName("\\" + kHyou), kHyou);
}

TEST_F(DoubleByte, EntryNamesKeepSuchACharacterWhole) {
    // Under 932 the OEM page is double-byte too, and keeps the character's bytes.
    const std::string oem = platform::ToOemText(kHyou);
    EXPECT_EQ(quilvar::ToEntryName(kHyou + "\\" + kHyou), oem + "/" + oem);
    EXPECT_EQ(quilvar::ToEntryName("d/" + kHyou), "d/" + oem);
}

}  // namespace
