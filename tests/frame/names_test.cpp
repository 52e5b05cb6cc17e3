#include "names.h"

#include <gtest/gtest.h>

#include <string>

#include "test_platform.h"

namespace {

using quilvar::test::kEAcute;

TEST(Names, CallerSideNamesBecomeEntryNamesAndBack) {
    const struct {
        std::string callerSide;
        std::string entry;
    } cases[] = {
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {"plain.txt", "plain.txt"},
        {"caf" + kEAcute + "\\" + kEAcute, "caf\x82/\x82"},
        {"\\lead\\..\\C:\\x", "/lead/../C:/x"},  // nothing else is normalized
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quilvar::ToEntryName(c.callerSide), c.entry) << c.callerSide;
        EXPECT_EQ(quilvar::ToCallerSideName(c.entry), c.callerSide) << c.entry;
    }
    EXPECT_EQ(quilvar::ToEntryName("mixed/and\\both"), "mixed/and/both");
}

TEST(Names, StoredNameEndsAtItsFirstZeroByte) {
    EXPECT_EQ(quilvar::ToCallerSideName(std::string("dir/name\0junk", 13)), "dir\\name");
}

TEST(Names, Utf8IsReadWhereTheWriterMeantIt) {
    const std::string utf8 = "caf\xC3\xA9/x";
    const std::string asCaller = "caf" + kEAcute + "\\x";
    const uint32_t fat = 20, unixHost = (3 << 8) | 30, ntfs = (10 << 8) | 20;
    const struct {
        std::string stored;
        uint32_t flag, madeBy;
        bool readAsUtf8;
    } cases[] = {
        {utf8, 1 << 11, fat, true},
        {utf8, (1 << 11) | 1, ntfs, true},
        {utf8, 0, unixHost, true},
        {utf8, 0, fat, false},
        {utf8, 0, ntfs, false},
        {"caf\x82/x", 0, unixHost, false},  // not UTF-8, whoever wrote it
        {"caf\x82/x", 1 << 11, fat, false},
    };
    for (const auto &c : cases) {
        const std::string expected = c.readAsUtf8 ? asCaller : quilvar::ToCallerSideName(c.stored);
        EXPECT_EQ(quilvar::ToCallerSideName(c.stored, c.flag, c.madeBy), expected)
            << "flag " << c.flag << " made by " << c.madeBy;
    }
    EXPECT_EQ(quilvar::ToCallerSideName("caf\x82/x", 0, unixHost), asCaller);
}

TEST(Names, Utf8Validation) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\x82", false},
        {"a\xFF", false},
    };
    for (const auto &c : cases) EXPECT_EQ(quilvar::IsUtf8(c.text), c.valid) << c.text;
}

}  // namespace
