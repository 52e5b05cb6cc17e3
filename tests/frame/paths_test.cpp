#include "paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_platform.h"

namespace {

// "É" in the caller's code page.
// The operations take the library's text, UTF-8 on both builds.
const std::string kEAcute = quilvar::test::kEAcuteText;
const std::string kEAcuteUpper = "\xC3\x89";

// ---- Path parts ------------------------------------------------------------------------

struct PathCase {
    std::string path;
    std::string filePart;
    std::string directoryPart;
    std::string extensionPart;
    std::string baseName;
};

TEST(Paths, EveryPartOfEachPath) {
    const PathCase cases[] = {
        {"C:\\dir\\name.tar.gz", "name.tar.gz", "C:\\dir\\", "gz", "name.tar"},
        {"dir/sub/", "", "dir/sub/", "", ""},
        {"name", "name", "", "", "name"},
        {".profile", ".profile", "", "profile", ""},
        {"name.", "name.", "", "", "name"},
        {"C:\\dir.x\\name", "name", "C:\\dir.x\\", "", "name"},
        {"a\\b|c\\d", "d", "a\\", "", "d"},  // the directory part ends at the "|"
        {"", "", "", "", ""},
        {"dir\\sub/name.txt", "name.txt", "dir\\sub/", "txt", "name"},
        {"/", "", "/", "", ""},
        {".", ".", "", "", ""},
        {"a.b|c.d", "a.b|c.d", "", "d", "a.b|c"},
        {"a|b\\c", "c", "", "", "c"},
        // A quoted path: the leading quote is skipped and each part ends at the next one.
        {"\"C:\\my dir\\name.txt\"", "name.txt", "C:\\my dir\\", "txt", "name"},
        {"\"name.txt\" -x", "name.txt", "", "txt", "name"},
        {"\"C:\\dir\\\"", "", "C:\\dir\\", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        EXPECT_EQ(quilvar::FilePart(c.path), c.filePart);
        EXPECT_EQ(quilvar::DirectoryPart(c.path), c.directoryPart);
        EXPECT_EQ(quilvar::ExtensionPart(c.path), c.extensionPart);
        EXPECT_EQ(quilvar::BaseName(c.path), c.baseName);
    }
}

TEST(Paths, NonAsciiNamesArePassedThroughWhole) {
    const std::string name = "caf" + kEAcute + ".t" + kEAcute;
    const std::string path = "C:\\d" + kEAcute + "\\" + name;
    EXPECT_EQ(quilvar::FilePart(path), name);
    EXPECT_EQ(quilvar::DirectoryPart(path), "C:\\d" + kEAcute + "\\");
    EXPECT_EQ(quilvar::ExtensionPart(path), "t" + kEAcute);
    EXPECT_EQ(quilvar::BaseName(path), "caf" + kEAcute);
}

// ---- FindLast --------------------------------------------------------------------------

struct FindCase {
    std::string text;
    std::string sought;
    size_t start;
    size_t position;
};

TEST(Paths, FindLastGivesTheLastOccurrenceAtOrAfterTheStart) {
    const FindCase cases[] = {
        {"a.b.c", ".", 1, 4},    {"abc", ".", 1, 0},   {"aaa", "aa", 1, 2},   // overlapping occurrences count
        {"abcabc", "abc", 1, 4}, {"a.b.c", ".", 4, 4}, {"a.b.c", ".", 5, 4},  // no hit from 5: start - 1
        {"a.b.c", ".", 9, 8},    {"aXa", "x", 1, 0},                          // case counts
        {"", "x", 1, 0},         {"abc", "", 1, 0},    {"abc", "", 3, 2},    {"ab", "abc", 1, 0}, {"abc", "abc", 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quilvar::FindLast(c.text, c.sought, c.start), c.position)
            << "'" << c.text << "', '" << c.sought << "', " << c.start;
}

// ---- MatchPattern ----------------------------------------------------------------------

struct MatchCase {
    std::string text;
    std::string pattern;
    int32_t result;
};

void ExpectMatches(const std::vector<MatchCase> &cases) {
    for (const auto &c : cases)
        EXPECT_EQ(quilvar::MatchPattern(c.text, c.pattern), c.result)
            << "'" << c.text << "' with '" << c.pattern << "'";
}

TEST(MatchPattern, WildcardsAlternativesAndTheAppendedDot) {
    ExpectMatches({
        {"readme", "readme", 1},
        {"README.TXT", "readme.txt", 1},
        {"readme.txt", "*.txt", 1},
        {"readme.txt", "*.*", 1},
        {"readme", "*.*", 1},  // "." appended to the text
        {"readme", "*.", 1},
        {"readme.txt", "*.", 0},
        {".htaccess", "*.*", 1},  // "*" put in front of the text
        {"readme", "read*", 1},   // a final "*" takes any rest
        {"", "*", 1},
        {"readme", "r?adme", 0},  // the appended "." is left over
        {"readme.txt", "r?adme.txt", 1},
        {"x.txt", "?.txt", 1},
        {"xy.txt", "?.txt", 0},
        {"a", "?", 0},
        {"a", "a?", 1},       // "?" takes the appended "."
        {"a.b.c", "*.c", 0},  // "*" stops at the first "."
        {"a.b.c", "*.b.c", 1},
        {"abc", "a*c", 0},
        {"x.abc", "*abc", 1},
        {"b.x", "*b.x", 0},  // an inner "*" takes at least one character
        {"ab.x", "*b.x", 1},
        {"file.doc", "*.txt|*.doc", 1},
        {"doc", "txt|doc", 0},
        {"ab.cd", "ab|.cd", 1},  // the first alternative runs on into the second
        {"abc", "", 0},
        {"", "", 1},
    });
}

TEST(MatchPattern, MoreAlternativesAndNoBacktracking) {
    ExpectMatches({
        {"abab.x", "*b.x", 0},  // the "*" stops at the first "b" and does not try the second
        {"readme.txt", "*.doc|*.TXT", 1},
        {"readme.txt", "*.doc|*.bat", 0},
        {"readme.txt", "*.doc|*.bat|readme.txt", 1},
        {"a.b", "x|a.b|", 1},  // a "|" after the whole text makes the match
        {"a.b", "a.b|x", 1},
        {"a.b", "|a.b", 1},
        {"READ.ME", "Read.Me", 1},
        {".", "*", 1},
        {"abc", "*", 1},
        {"abc", "abc*", 1},
        {"abc", "abc.*", 1},
    });
}

TEST(MatchPattern, CharactersNotBytes) {
    std::vector<MatchCase> cases = {
        {kEAcuteUpper + "t" + kEAcuteUpper + ".TXT", kEAcute + "t" + kEAcute + ".txt", 1},
        {"CAF" + kEAcuteUpper + ".TXT", "caf?.txt", 1},
        {"caf" + kEAcute + ".txt", "caf*.txt", 1},
        {"caf" + kEAcute + ".txt", "*" + kEAcuteUpper + ".txt", 1},
        {"caf" + kEAcute, "caf?", 0},  // the appended "." is left over
        {"caf" + kEAcute, "caf??", 1},
        {"caf\xC3\xA9.txt", "caf??.txt", 0},            // é is one character, not two bytes
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "??.txt", 1},  // two CJK characters
        {"\xF0\x9F\x98\x80", "??", 1},                  // an emoji and the appended "."
        {"\xF0\x9F\x98\x80", "?", 0},
        {"x\xC3\xA9.txt", "*\xA9.txt", 0},  // a lone byte never matches the end of a character
        {"\xC5\x81\xC3\x93"
         "DZ.TXT",
         "\xC5\x82\xC3\xB3"
         "dz.txt",
         1},                                         // ŁÓDZ
        {"\xD0\x9F\xD0\xAF.txt", "\xD0\xBF?.*", 1},  // ПЯ
    };
    ExpectMatches(cases);
}

}  // namespace
