// Names stored without the UTF-8 mark are read in the OEM code page: 437 on POSIX and under
// wine's default locale, the system locale's page elsewhere (866 under a Russian one). A
// program whose manifest asks for the UTF-8 process code page reads them the same way: that
// page hides the OEM one, and reading the bytes as UTF-8 would make them U+FFFD. The archive
// is what the library writes under code page 1252 ("é" stored as 0x82). The Win32 tests run
// this suite with and without the manifest, each also under a Russian locale
// (QUILVAR_OEM_PAGE=866 tells the suite so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_info_record.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

struct UnmarkedName {
    std::string stored;  // the bytes in the archive, no UTF-8 mark
    std::string cp437;   // the caller-side name (UTF-8) when the OEM page is 437
    std::string cp866;   // and when it is 866
};

const std::vector<UnmarkedName> &Names() {
    static const std::vector<UnmarkedName> names = {
        {"\x82.txt", "\xC3\xA9.txt", "\xD0\x92.txt"},                              // é / В
        {"\x81.txt", "\xC3\xBC.txt", "\xD0\x91.txt"},                              // ü / Б
        {"d\x84/\x94.txt", "d\xC3\xA4\\\xC3\xB6.txt", "d\xD0\x94\\\xD0\xA4.txt"},  // ä, ö / Д, Ф
    };
    return names;
}

class UnmarkedNames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QuilvarDLL_SetTextEncoding(65001), 0);  // every run compares UTF-8
        const char *page = std::getenv("QUILVAR_OEM_PAGE");
        cyrillic = page != nullptr && std::string(page) == "866";
        std::vector<TestEntry> entries;
        for (const UnmarkedName &name : Names()) entries.emplace_back(name.stored, "content of " + name.cp437);
        std::ofstream(archive, std::ios::binary) << quilvar::test::BuildZip(TestArchive(entries));
    }
    void TearDown() override { QuilvarDLL_SetTextEncoding(0); }
    std::string Expected(const UnmarkedName &name) const { return cyrillic ? name.cp866 : name.cp437; }

    TempDir dir;
    const std::string archive = dir / "made-under-1252.zip";
    bool cyrillic = false;
};

TEST_F(UnmarkedNames, ListAndLookUpInTheSystemsOemPage) {
    ASSERT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), static_cast<int32_t>(Names().size()));
    for (size_t i = 0; i < Names().size(); ++i) {
        const std::string expected = Expected(Names()[i]);
        quilvar::test::Record record;
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), static_cast<int32_t>(i), &record), 1);
        EXPECT_EQ(record.Name(), expected) << "entry " << i;
        EXPECT_EQ(QuilvarDLL_FindFile2(archive.c_str(), expected.c_str(), 1), static_cast<int32_t>(i)) << expected;
    }
}

TEST_F(UnmarkedNames, ExtractToOneFileEach) {
    const std::string out = dir / "out";
    ASSERT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", out.c_str(), 1, 0), static_cast<int32_t>(Names().size()));
    std::vector<std::string> files;
    for (const auto &item : fs::recursive_directory_iterator(fs::path(out)))
        if (item.is_regular_file()) {
            const std::u8string relative = fs::relative(item.path(), fs::path(out)).generic_u8string();
            files.emplace_back(relative.begin(), relative.end());
        }
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const UnmarkedName &name : Names()) {
        std::string slashed = Expected(name);
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        expected.push_back(slashed);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
}

}  // namespace
