/*
 * Holds the platform layer to its results: text conversions are compared with literal byte
 * strings, and the file functions run on real files in a temporary directory that belongs to the
 * test using them. The POSIX and Windows builds share these tests, and where the two must differ
 * kWindows picks the expected value, leaves out a check or skips the test. Tests that change the
 * caller's code page, the current directory or the time zone set it again before they end, since
 * later tests run in the same process. The time tests turn local fields into seconds through small
 * helpers, so that what the library wrote can be compared with what the system stores in whatever
 * zone the machine uses.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_platform.h"
#include "utf8.h"
#include "names.h"

namespace fs = std::filesystem;
namespace platform = quilvar::platform;
using quilvar::test::kWindows;
using quilvar::test::TempDir;

namespace {

// ---- Code pages and case ---------------------------------------------------------------

TEST(CodePages, EveryOemByteRoundTrips) {
    // The counter is an int because a one-byte counter would wrap before 256 and the loop would
    // not end. Zero is left out. Coming back unchanged means that no two of the 255 bytes share a
    // text form.
    for (int b = 1; b < 256; ++b) {
        const std::string oem(1, static_cast<char>(b));
        const std::string text = platform::OemToText(oem);
        EXPECT_EQ(platform::ToOemText(text), oem) << "byte " << b << " came back from " << text;
    }
}

// A row of the conversion tables. The exact table reads it in both directions, the lossy one only
// from text to oem.
struct Conversion {
    std::string text;  // the library's: UTF-8 on both builds
    std::string oem;
};

TEST(CodePages, TextToOemAndBack) {
    // Each row must convert without loss both ways, as é does between C3 A9 in the text and 82 in
    // the OEM page. The literals are split before "ber" because a hex escape takes in all hex
    // digits that follow it, and b and e are such digits.
    const std::vector<Conversion> exact = {
        {"readme.txt", "readme.txt"},
        {"dir\\sub/file", "dir\\sub/file"},
        {quilvar::test::kEAcuteText, "\x82"},
        {"", ""},
        {"\xC3\x9C"
         "ber",
         "\x9A"
         "ber"},                   // Über
        {"\xC3\x9F", "\xE1"},      // ß
        {"\xCE\xA9", "\xEA"},      // Ω
        {"\xE2\x94\x82", "\xB3"},  // │
        {"\xC2\xA0", "\xFF"},      // no-break space
    };
    for (const auto &c : exact) {
        EXPECT_EQ(platform::ToOemText(c.text), c.oem) << c.text;
        EXPECT_EQ(platform::OemToText(c.oem), c.text) << c.text;
        // Only Windows is held to the answer here. Elsewhere the call is still made, but either
        // result passes.
        EXPECT_TRUE(platform::KeepsOemForm(c.text) || !kWindows) << c.text;
    }
}

TEST(CodePages, CharactersOutsideTheOemPageBecomeNearFormsOrQuestionMarks) {
    if (kWindows) GTEST_SKIP() << "Windows' own best-fit tables decide this";
    // Checked in one direction only, since what is lost cannot come back. The name in the second
    // row goes from seven bytes to four: L by base letter, A2 for ó, which the page has, then d,
    // and z by base letter.
    const std::vector<Conversion> lossy = {
        {"\xC3\xA3", "a"},  // ã: base letter
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "L\xA2"
         "dz"},                              // Łódź: ó is in 437, the rest by base letter
        {"\xC5\x92", "?"},                   // Œ: no base letter
        {"\xE2\x82\xAC", "?"},               // €
        {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},  // two CJK characters, one "?" each
        {"\xF0\x9F\x98\x80", "?"},           // an emoji, four bytes
        {"\xE9", "\x82"},                    // not UTF-8: the 1252 byte of é
        {"a\xC3", "aA"},                     // a cut sequence: the 1252 byte of Ã, by base letter
    };
    for (const auto &c : lossy) EXPECT_EQ(platform::ToOemText(c.text), c.oem) << c.text;
}

// What comes in from the caller and goes back to the caller: exact where the caller's code
// page has the character, "?" (one for each character, never a look-alike) where it has not.
TEST(CodePages, CallerTextInAndOut) {
    // An empty shown means that the caller must get back just what was passed in, so a row with an
    // empty shown is a full round trip.
    const struct {
        std::string caller;  // what a caller passes, and is handed back
        std::string text;    // the library's text
        std::string shown;   // what the caller is handed for `text`, when not `caller`
    } cases[] = {
        {"plain\\name.txt", "plain\\name.txt", ""},
        {quilvar::test::kEAcute, quilvar::test::kEAcuteText, ""},
        {kWindows ? "\x80" : "\xE2\x82\xAC", "\xE2\x82\xAC", ""},  // € (0x80 in 1252)
    };
    for (const auto &c : cases) {
        EXPECT_EQ(platform::FromCallerText(c.caller), c.text) << c.caller;
        EXPECT_EQ(platform::ToCallerText(c.text), c.shown.empty() ? c.caller : c.shown) << c.text;
    }
    // These rows go only from the library's text to the caller. The first has six bytes for its
    // two characters and yields two question marks, so the count follows characters, not bytes.
    const struct {
        std::string text;
        std::string shown;  // under code page 1252 (wine's default)
    } lacking[] = {
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "??.txt"},                      // 日本
        {"\xF0\x9F\x98\x80.txt", "?.txt"},                               // an emoji: one "?"
        {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1", "??????"},  // Ελλάδα, no look-alikes
        {"\xE2\x88\x9E", "?"},                                           // ∞, not "8"
        {"caf\xC3\xA9 \xD0\xBE", "caf\xE9 ?"},
    };
    // Finds out the active code page by what it does: in 1252 the byte 80 is the euro sign. On a
    // Windows system where it converts to something else, the expected bytes of the table would
    // not hold, so its rows are passed over instead of failing.
    const bool page1252 = platform::FromCallerText("\x80") == "\xE2\x82\xAC";
    if (kWindows && page1252) {
        for (const auto &c : lacking) EXPECT_EQ(platform::ToCallerText(c.text), c.shown) << c.text;
    }
    // On POSIX the caller's text is the library's: stray bytes go in and come back as they are.
    if (!kWindows) {
        EXPECT_EQ(platform::ToCallerText(platform::FromCallerText("caf\xE9")), "caf\xE9");
    }
}

// Under 65001 the caller's text is UTF-8 on both builds, a stray byte its 1252 character.
TEST(CodePages, Utf8CallerCodePage) {
    // A code page that is not accepted must leave the setting as it was, which the next line sees
    // as 0, the value the test also ends on.
    EXPECT_FALSE(platform::SetCallerCodePage(1252));
    EXPECT_EQ(platform::CallerCodePage(), 0);
    ASSERT_TRUE(platform::SetCallerCodePage(65001));
    EXPECT_EQ(platform::FromCallerText("\xE6\x97\xA5.txt"), "\xE6\x97\xA5.txt");
    EXPECT_EQ(platform::ToCallerText("\xE6\x97\xA5.txt"), "\xE6\x97\xA5.txt");
    if (kWindows) {
        EXPECT_EQ(platform::FromCallerText("caf\xE9"), "caf\xC3\xA9");
    }
    // The setting outlasts the test, so without this line later tests would convert by 65001. The
    // checks since the switch are EXPECTs, which carry on after a failure, so this line is still
    // reached.
    EXPECT_TRUE(platform::SetCallerCodePage(0));
    EXPECT_EQ(platform::CallerCodePage(), 0);
}

// Each part of an output name as the system keeps it.
TEST(CodePages, FileNamesTheSystemKeeps) {
    // The rules work on each part between separators, and the separators stay as they are. A
    // character Windows forbids becomes one underscore. A device name gets its underscore before
    // the first dot, so com1.tar.gz turns into com1_.tar.gz, and a part ending in a dot or space
    // gets one at its end, also in the middle of a path.
    const struct {
        std::string name;
        std::string windows;  // on POSIX every name stays
    } cases[] = {
        {"a<b>c:d\"e|f?g*h\x01.txt", "a_b_c_d_e_f_g_h_.txt"},
        {"CON.txt", "CON_.txt"},
        {"dir\\nul", "dir\\nul_"},
        {"com1.tar.gz/x", "com1_.tar.gz/x"},
        {"lpt9", "lpt9_"},
        {"COM\xC2\xB9.txt", "COM\xC2\xB9_.txt"},  // superscript one
        {"d/LPT\xC2\xB3", "d/LPT\xC2\xB3_"},      // superscript three
        {"CONX.txt", "CONX.txt"},
        {"name.", "name._"},
        {"name /x. \\y", "name _/x. _\\y"},
        {"./a/../b", "./a/../b"},  // "." and ".." are no names (".." is refused before this)
        {"\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::ToFileNameCharacters(c.name), kWindows ? c.windows : c.name) << c.name;
}

// Read in both directions, so a row may only hold letters whose capital and small forms map to
// each other one to one.
struct CaseMapping {
    std::string upper;
    std::string lower;
};

TEST(CaseMapping, LettersOfTheLibraryText) {
    // Not const, because one more row is added for POSIX below. Mapping has to go by character and
    // not by byte: Ω is CE A9 and ω is CF 89, so even the lead byte changes.
    std::vector<CaseMapping> cases = {
        {"README.TXT", "readme.txt"},
        {"A1-_.Z", "a1-_.z"},
        {"\xC3\x89\xC3\x80\xC3\x9E", "\xC3\xA9\xC3\xA0\xC3\xBE"},  // ÉÀÞ
        {"\xC4\x84\xC4\x8C\xC5\x81\xC5\x83\xC5\x9A\xC5\xB9\xC5\xBB",
         "\xC4\x85\xC4\x8D\xC5\x82\xC5\x84\xC5\x9B\xC5\xBA\xC5\xBC"},  // ĄČŁŃŚŹŻ
        {"\xC5\xB8", "\xC3\xBF"},                                      // Ÿ ÿ
        {"\xCE\x91\xCE\xA9", "\xCE\xB1\xCF\x89"},                      // ΑΩ
        {"\xD0\x9F\xD0\xAF\xD0\x81", "\xD0\xBF\xD1\x8F\xD1\x91"},      // ПЯЁ
    };
    if (!kWindows) cases.push_back({"\xC9", "\xE9"});  // not UTF-8: stays one byte, mapped as 1252
    for (const auto &c : cases) {
        EXPECT_EQ(platform::LowerText(c.upper), c.lower) << c.upper;
        EXPECT_EQ(platform::UpperText(c.lower), c.upper) << c.lower;
    }
}

TEST(CaseMapping, CharactersWithoutCaseStay) {
    // The sign × is U+00D7 and ÷ is U+00F7, just 0x20 apart like the letters around them, so a
    // plain shift over that range would turn one into the other. ß must stay a single character
    // and not grow into two letters.
    const std::vector<std::string> same = {"123 .-_\\/", "\xC3\x97\xC3\xB7", "\xC3\x9F", "\xE2\x82\xAC",
                                           "\xE6\x97\xA5"};  // × ÷ ß € 日
    for (const auto &text : same) {
        EXPECT_EQ(platform::LowerText(text), text);
        EXPECT_EQ(platform::UpperText(text), text);
    }
}

// One decoder for every reader of UTF-8: the POSIX caller-side text and the test of a
// stored name agree on each sequence.
TEST(Utf8, OneDecoderForCallerTextAndStoredNames) {
    // Each row holds a single sequence and nothing after it, which the comparisons in the loop
    // rely on. Where length is 0 the code is not compared, so its value in those rows has no
    // meaning.
    const struct {
        std::string bytes;
        char32_t code;
        size_t length;  // 0: no UTF-8 character
    } cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC3", 0, 0},              // cut short
        {"\xE2\x82", 0, 0},          // cut short
        {"\xC3\x41", 0, 0},          // no continuation byte
        {"\xC0\xAF", 0, 0},          // overlong
        {"\xE0\x80\xAF", 0, 0},      // overlong
        {"\xF0\x80\x80\xAF", 0, 0},  // overlong
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\x82", 0, 0},              // a continuation byte alone
        {"\xFF", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        const quilvar::utf8::Character character = quilvar::utf8::Decode(c.bytes, 0);
        EXPECT_EQ(character.length, c.length);
        if (c.length != 0) {
            EXPECT_EQ(character.code, c.code);
        }
        // IsUtf8 judges the whole string, and as a row is one sequence, it must agree exactly when
        // the decoded length covers all bytes. For the lone C3 that is 0 against 1, so false is
        // expected.
        EXPECT_EQ(quilvar::IsUtf8(c.bytes), c.length == c.bytes.size());
        // The library's text is UTF-8, a byte that is not being one character.
        EXPECT_EQ(platform::CharacterLength(c.bytes, 0), c.length != 0 ? c.length : 1);
    }
}

TEST(CaseMapping, CharacterLengthCountsBytesOfOneCharacter) {
    // The bytes are a, the two of é, then b, so offset 1 is the start of a two-byte character. The
    // end of the text gives 0 while a stray byte gives 1, so a loop that adds the result moves
    // forward at each byte but has to check for the end itself.
    const std::string text = "a" + quilvar::test::kEAcuteText + "b";
    EXPECT_EQ(platform::CharacterLength(text, 0), 1u);
    EXPECT_EQ(platform::CharacterLength(text, 1), 2u);
    EXPECT_EQ(platform::CharacterLength(text, text.size()), 0u);
    EXPECT_EQ(platform::CharacterLength("\xE9x", 0), 1u);  // not UTF-8
    EXPECT_EQ(platform::CharacterLength("\xF0\x9F\x98\x80", 0), 4u);
    EXPECT_EQ(platform::CharacterLength("\xE6\x97", 0), 1u);  // cut short
}

// ---- Attributes and files --------------------------------------------------------------

TEST(Attributes, DirectoriesFilesAndMissingPaths) {
    TempDir dir;
    const std::string file = dir.WriteFile("file.txt", "x");
    EXPECT_TRUE(platform::GetAttributes(dir.Path().string()) & platform::kAttributeDirectory);
    const uint32_t fileAttributes = platform::GetAttributes(file);
    EXPECT_TRUE(fileAttributes & platform::kAttributeArchive);
    // Bits are tested by mask here because Windows may report further attributes for the same
    // file. Only POSIX, where the library makes up the value, is held to exact equality below.
    EXPECT_FALSE(fileAttributes & (platform::kAttributeDirectory | platform::kAttributeReadOnly));
    EXPECT_EQ(platform::GetAttributes(dir / "missing"), platform::kInvalidAttributes);
    EXPECT_FALSE(platform::SetAttributes(dir / "missing", platform::kAttributeReadOnly));
    if (!kWindows) {
        EXPECT_EQ(platform::GetAttributes(dir.Path().string()), platform::kAttributeDirectory);
        EXPECT_EQ(fileAttributes, platform::kAttributeArchive);
    }
}

TEST(Attributes, ReadOnlyIsHonouredEvenForPrivilegedUsers) {
    TempDir dir;
    const std::string file = dir.WriteFile("locked.txt", "keep me");
    // On POSIX a privileged user can write to a file whatever its permission bits say, so the
    // refusals below cannot be left to the system's own check. The library has to look at the
    // attribute itself.
    ASSERT_TRUE(platform::SetAttributes(file, platform::kAttributeReadOnly | platform::kAttributeArchive));
    EXPECT_TRUE(platform::GetAttributes(file) & platform::kAttributeReadOnly);

    platform::File out;
    EXPECT_FALSE(out.Open(file, platform::File::Mode::CreateAlways));
    EXPECT_FALSE(out.Open(file, platform::File::Mode::TruncateExisting));
    EXPECT_FALSE(platform::WriteLastWriteTime(file, platform::LocalTime{2012, 12, 13, 9, 46, 40}));
    // Shows that the refused opens did not empty the file first. A check made only after
    // truncation would return false as well, but lose the contents.
    EXPECT_EQ(quilvar::test::ReadFile(file), "keep me");

    // Reading is still allowed, and clearing the bit makes the file writable again.
    EXPECT_TRUE(out.Open(file, platform::File::Mode::ReadExisting));
    // An open reader shuts out writers on Windows, so the file has to be closed before it can be
    // opened for writing below.
    out.Close();
    // The given attributes replace the old ones instead of being added to them: leaving out the
    // read-only bit clears it.
    ASSERT_TRUE(platform::SetAttributes(file, platform::kAttributeArchive));
    EXPECT_FALSE(platform::GetAttributes(file) & platform::kAttributeReadOnly);
    EXPECT_TRUE(out.Open(file, platform::File::Mode::CreateAlways));
}

TEST(Attributes, ReadOnlyDirectoryStillTakesNewFiles) {
    TempDir dir;
    const std::string sub = (dir / "sub");
    fs::create_directory(sub);
    // On a directory the bit must not stop new entries from being made. Taking away write
    // permission from a POSIX directory would do just that for an ordinary user.
    ASSERT_TRUE(platform::SetAttributes(sub, platform::kAttributeDirectory | platform::kAttributeReadOnly));
    platform::File out;
    EXPECT_TRUE(out.Open(dir / "sub/new.txt", platform::File::Mode::CreateAlways));
}

TEST(FileSize, SizesAndTheTwoFailureResults) {
    TempDir dir;
    dir.WriteFile("empty", "");
    dir.WriteFile("five", "12345");
    fs::create_directory(dir.Path() / "sub");
    // Negative results are the failures: -1 for an empty or missing path, -2 for a directory, with
    // or without a slash at its end. An empty file gives 0, so a caller has to test for a negative
    // size and not for zero.
    const struct {
        std::string path;
        int64_t size;
    } cases[] = {
        {"", -1},
        {dir / "missing", -1},
        {dir / "empty", 0},
        {dir / "five", 5},
        {dir / "sub", -2},
        {dir.Path().string(), -2},
        {dir.Path().string() + "/", -2},
    };
    for (const auto &c : cases) EXPECT_EQ(platform::FileSize(c.path), c.size) << "'" << c.path << "'";
}

TEST(FileSize, BackslashSeparatesDirectories) {
    TempDir dir;
    dir.WriteFile("sub/five", "12345");
    // To a POSIX system a backslash is an ordinary character of a file name, so this passes there
    // only if the library turns it into a separator before asking for the file.
    EXPECT_EQ(platform::FileSize(dir.Path().string() + "\\sub\\five"), 5);
}

TEST(ListDirectory, EveryEntryWithDotAndDotDot) {
    TempDir dir;
    dir.WriteFile("a.txt", "a");
    dir.WriteFile(".hidden", "h");
    dir.WriteFile("sub/inner.txt", "i");
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_TRUE(platform::ListDirectory(dir.Path().string(), entries));
    // Sets, because the order in which a system lists entries is not fixed.
    std::set<std::string> names, directories;
    for (const auto &e : entries) {
        names.insert(e.name);
        if (e.isDirectory) directories.insert(e.name);
        EXPECT_FALSE(e.isLink) << e.name;
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", ".hidden", "a.txt", "sub"}));
    EXPECT_EQ(directories, (std::set<std::string>{".", "..", "sub"}));

    ASSERT_TRUE(platform::ListDirectory(dir / "sub", entries));
    // The three are ".", ".." and inner.txt. The same vector held five entries from the call
    // before, so this also shows that a listing replaces the old contents instead of adding to
    // them.
    EXPECT_EQ(entries.size(), 3u);
    ASSERT_TRUE(platform::ListDirectory(dir.Path().string() + "\\sub\\", entries));
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_FALSE(platform::ListDirectory(dir / "missing", entries));
    EXPECT_FALSE(platform::ListDirectory(dir / "a.txt", entries));
}

TEST(ListDirectory, EmptyPathListsTheCurrentDirectory) {
    TempDir dir;
    dir.WriteFile("here.txt", "");
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    std::vector<platform::DirectoryEntry> entries;
    const bool listed = platform::ListDirectory("", entries);
    // Put back before anything is asserted: the current directory belongs to the whole process,
    // and a failing ASSERT returns at once, which would leave the tests after this one running in
    // the temporary directory.
    fs::current_path(before);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto &e) { return e.name == "here.txt"; }));
}

TEST(ListDirectory, LinksToDirectoriesAreMarked) {
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    if (!quilvar::test::MakeDirectoryLink(dir / "real", dir / "link"))
        GTEST_SKIP() << "this build's tests cannot make directory links";
    std::vector<platform::DirectoryEntry> entries;
    ASSERT_TRUE(platform::ListDirectory(dir.Path().string(), entries));
    const auto link = std::find_if(entries.begin(), entries.end(), [](const auto &e) { return e.name == "link"; });
    // Has to stop the test on failure, since the lines below read through the iterator.
    ASSERT_NE(link, entries.end());
    EXPECT_TRUE(link->isLink);
    // A link to a directory carries both marks, so code that walks down a tree by isDirectory
    // alone would follow the link too.
    EXPECT_TRUE(link->isDirectory);
}

TEST(IsSameFile, OtherSpellingsOfOnePathAreTheSameFile) {
    TempDir dir;
    const std::string file = dir.WriteFile("sub/a.txt", "a");
    // The same single byte as in a.txt, so that a comparison by content or size would wrongly call
    // the two files one.
    dir.WriteFile("sub/b.txt", "a");
    EXPECT_TRUE(platform::IsSameFile(file, file));
    EXPECT_TRUE(platform::IsSameFile(file, dir.Path().string() + "/sub/../sub/a.txt"));
    EXPECT_TRUE(platform::IsSameFile(file, dir.Path().string() + "\\sub\\a.txt"));
    EXPECT_FALSE(platform::IsSameFile(file, dir / "sub/b.txt"));
    EXPECT_FALSE(platform::IsSameFile(file, dir / "missing"));
    EXPECT_FALSE(platform::IsSameFile("", file));
}

TEST(FileStamp, TellsVersionsOfAFileApartAndReadsItsLastBytes) {
    TempDir dir;
    const std::string path = dir.WriteFile("f.bin", "0123456789");
    // A whole second: the C runtime of the Win32 build sets no finer time.
    const auto written = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path));
    fs::last_write_time(path, written);
    platform::FileStamp first, again;
    std::string tail;
    // The second argument is how many bytes are wanted from the end: 4 of the 10 give "6789".
    ASSERT_TRUE(platform::ReadFileStamp(path, 4, first, tail));
    EXPECT_EQ(tail, "6789");
    EXPECT_EQ(first.size, 10);
    ASSERT_TRUE(platform::ReadFileStamp(path, 100, again, tail));
    EXPECT_EQ(tail, "0123456789");  // a shorter file gives all its bytes
    // The number of tail bytes asked for must leave no trace in the stamp, or one unchanged file
    // would look like two versions.
    EXPECT_EQ(again, first);
    ASSERT_TRUE(platform::ReadFileStamp(path, 0, again, tail));
    EXPECT_EQ(tail, "");

    // The same bytes' length and last-write time again: the change time still moves.
    dir.WriteFile("f.bin", "ABCDEFGHIJ");
    fs::last_write_time(path, written);
    ASSERT_TRUE(platform::ReadFileStamp(path, 4, again, tail));
    EXPECT_EQ(tail, "GHIJ");
    EXPECT_EQ(again.size, first.size);
    EXPECT_EQ(again.lastWrite, first.lastWrite);
    EXPECT_EQ(again.fileIndex, first.fileIndex);
    EXPECT_NE(again.change, first.change);

    // Another file renamed into its place is another file, whatever its size and time.
    const std::string other = dir.WriteFile("g.bin", "0123456789");
    fs::last_write_time(other, written);
    fs::rename(other, path);
    ASSERT_TRUE(platform::ReadFileStamp(path, 4, again, tail));
    EXPECT_NE(again.fileIndex, first.fileIndex);
    EXPECT_EQ(again.volume, first.volume);

    // A missing file, a directory and an empty path must all be refused, not given a stamp of
    // zeros.
    for (const std::string &none : {dir / "missing.bin", dir.Path().string(), std::string()}) {
        SCOPED_TRACE(none);
        EXPECT_FALSE(platform::ReadFileStamp(none, 4, again, tail));
    }
}

TEST(DeviceNames, OnlyWhereTheSystemHasThem) {
    // The name is matched without regard to case and ends at a dot, a colon or trailing spaces, so
    // "Com1.log" and "prn:stream" count. COM and LPT take exactly one digit, which rules out COM10
    // and a doubled superscript. Off Windows the answer is false for every row.
    const struct {
        const char *part;
        bool device;  // on Windows
    } cases[] = {
        {"CON", true},
        {"nul.txt", true},
        {"Com1.log", true},
        {"lpt9", true},
        {"AUX ", true},
        {"prn:stream", true},
        {"CONIN$", true},
        {"CONX", false},
        {"COM10", false},
        {"aux_", false},
        {"console", false},
        {"", false},
        // Superscript digits one to three name the same ports (Windows' naming rules).
        {"COM\xC2\xB9", true},
        {"com\xC2\xB2.log", true},
        {"LPT\xC2\xB3 ", true},
        {"lpt\xC2\xB9.a.b", true},
        {"COM\xC2\xB9\xC2\xB9", false},
        {"COM\xC2\xBC", false},
        {"COM\xE2\x81\xB4", false},
        {"CO\xC2\xB9", false},
    };
    for (const auto &c : cases) EXPECT_EQ(platform::IsDeviceName(c.part), kWindows && c.device) << c.part;
}

TEST(File, ReadExistingFailsForMissingFilesAndDirectories) {
    TempDir dir;
    // The length is passed because the data has a zero byte in it; built from the pointer alone,
    // the string would end after "a".
    const std::string file = dir.WriteFile("data.bin", std::string("a\0b\xFF", 4));
    platform::File in;
    EXPECT_FALSE(in.Open(dir / "missing", platform::File::Mode::ReadExisting));
    // POSIX lets a directory be opened for reading, so the library needs a check of its own to
    // give the same refusal on both builds.
    EXPECT_FALSE(in.Open(dir.Path().string(), platform::File::Mode::ReadExisting));
    ASSERT_TRUE(in.Open(file, platform::File::Mode::ReadExisting));
    EXPECT_EQ(in.Size(), 4);
    char buffer[16];
    // Read returns how many bytes it got, which may be fewer than asked for: 4 of 16 here. At the
    // end of the file it returns 0, which is not a failure.
    EXPECT_EQ(in.Read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\xFF", 4));
    EXPECT_EQ(in.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(in.Write("x", 1));
}

TEST(File, CreateAlwaysMakesOrEmptiesAndTruncateExistingOnlyEmpties) {
    TempDir dir;
    platform::File out;
    EXPECT_FALSE(out.Open(dir / "missing", platform::File::Mode::TruncateExisting));
    EXPECT_FALSE(out.Open(dir.Path().string(), platform::File::Mode::CreateAlways));
    // Opening does not make missing parent directories; that is the work of MakeDirectoryPath.
    EXPECT_FALSE(out.Open(dir / "no/such/dir/file", platform::File::Mode::CreateAlways));

    ASSERT_TRUE(out.Open(dir / "new.txt", platform::File::Mode::CreateAlways));
    EXPECT_TRUE(out.Write("hello world", 11));
    // Size already counts the bytes just written, before the file is closed.
    EXPECT_EQ(out.Size(), 11);
    out.Close();
    EXPECT_EQ(quilvar::test::ReadFile(dir / "new.txt"), "hello world");

    ASSERT_TRUE(out.Open(dir / "new.txt", platform::File::Mode::CreateAlways));
    EXPECT_EQ(out.Size(), 0);
    // Shorter than the old contents on purpose: if the open had not emptied the file, two bytes
    // written over eleven would leave "hillo world".
    EXPECT_TRUE(out.Write("hi", 2));
    out.Close();
    EXPECT_EQ(quilvar::test::ReadFile(dir / "new.txt"), "hi");

    // The file is emptied by the open itself, as nothing is written before it is closed.
    ASSERT_TRUE(out.Open(dir / "new.txt", platform::File::Mode::TruncateExisting));
    out.Close();
    EXPECT_EQ(quilvar::test::ReadFile(dir / "new.txt"), "");
}

TEST(File, ReadingSharesReadingOnly) {
    if (!kWindows) GTEST_SKIP() << "POSIX has no share modes: a reader cannot keep writers out";
    TempDir dir;
    const std::string file = dir.WriteFile("shared.txt", "x");
    // Three objects, so that both readers are still open when the writer tries.
    platform::File reader, second, writer;
    ASSERT_TRUE(reader.Open(file, platform::File::Mode::ReadExisting));
    EXPECT_TRUE(second.Open(file, platform::File::Mode::ReadExisting));
    EXPECT_FALSE(writer.Open(file, platform::File::Mode::CreateAlways));
    // Reading a file's time shares writing too, so it works while the file is open.
    std::optional<platform::LocalTime> time;
    EXPECT_TRUE(platform::ReadLastWriteTime(file, time));
}

TEST(File, MovedFromFileIsClosed) {
    TempDir dir;
    const std::string file = dir.WriteFile("f", "abc");
    platform::File a;
    ASSERT_TRUE(a.Open(file, platform::File::Mode::ReadExisting));
    platform::File b(std::move(a));
    // Reading the state of a moved-from object is intended here: File promises to be closed after
    // a move, so only one object holds the open file at a time.
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    a = std::move(b);
    EXPECT_TRUE(a.IsOpen());
    // Asks the system through the file, to show that it still works after being moved twice and is
    // not just marked as open.
    EXPECT_EQ(a.Size(), 3);
}

// ---- Directories -----------------------------------------------------------------------

TEST(MakeDirectoryPath, CreatesEveryDirectoryUpToTheLastSeparator) {
    TempDir dir;
    const std::string base = dir.Path().string();
    // What follows the last separator is taken as a file name, so a and b are made but c is not.
    // With a separator at the end, as in "/x/y/" below, the last directory is made as well.
    EXPECT_TRUE(platform::MakeDirectoryPath(base + "\\a\\b\\c"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir.Path() / "a" / "b" / "c"));

    EXPECT_TRUE(platform::MakeDirectoryPath(base + "/x/y/"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "x" / "y"));
    EXPECT_TRUE(platform::MakeDirectoryPath(base + "/x/y/"));  // all there already

    dir.WriteFile("file", "");
    // A plain file stands where a directory is needed, so the path cannot be made and the call has
    // to say so.
    EXPECT_FALSE(platform::MakeDirectoryPath(base + "/file/sub/"));
    // Without a separator there is no directory to make, which counts as success.
    EXPECT_TRUE(platform::MakeDirectoryPath("no-separator"));
    EXPECT_FALSE(fs::exists("no-separator"));
}

// ---- Times -----------------------------------------------------------------------------

// Local fields as if they were UTC, in seconds since 1970.
int64_t SecondsOf(const platform::LocalTime &t) {
    using namespace std::chrono;
    // The conversion to sys_days gives whole days since 1970-01-01. For 1980-01-02 that is 3653
    // days, and 3653 * 86400 = 315619200, as in the table further down. The LL keeps the product
    // in 64 bits, which dates after January 2038 need.
    const sys_days date = year(t.year) / t.month / t.day;
    return date.time_since_epoch().count() * 86400LL + t.hour * 3600 + t.minute * 60 + t.second;
}

bool SameFields(const platform::LocalTime &a, const platform::LocalTime &b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second;
}

std::string Describe(const platform::LocalTime &t) {
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second);
}

// The file's UTC time as the system holds it, in seconds since 1970.
int64_t UtcSecondsOf(const std::string &file) {
    int64_t seconds = 0, nanoseconds = 0;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. When
    // the time cannot be read the test is marked as failed and goes on with the starting value, 0.
    EXPECT_TRUE(quilvar::test::WriteTime(file, seconds, nanoseconds));
    // The tests use whole seconds throughout, so any fraction here would come from the library's
    // own conversion.
    EXPECT_EQ(nanoseconds, 0);
    return seconds;
}

TEST(FileTimes, WrittenTimeReadsBackAndLeavesLastAccessAlone) {
    TempDir dir;
    const std::string file = dir.WriteFile("dated.txt", "x");
    // Set to a date far from today before the library touches the file, so that a write which also
    // renewed the access time shows up in the last check.
    ASSERT_TRUE(quilvar::test::SetAccessTime(file, 1000000000));  // 2001-09-09
    const platform::LocalTime written = {2022, 6, 18, 4, 26, 40};
    ASSERT_TRUE(platform::WriteLastWriteTime(file, written));
    std::optional<platform::LocalTime> read;
    ASSERT_TRUE(platform::ReadLastWriteTime(file, read));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(SameFields(*read, written)) << Describe(*read);
    EXPECT_EQ(quilvar::test::AccessTime(file), 1000000000);
}

TEST(FileTimes, MissingFilesAndDirectoriesHaveNone) {
    TempDir dir;
    std::optional<platform::LocalTime> time;
    const platform::LocalTime fields = {2022, 6, 18, 4, 26, 40};
    EXPECT_FALSE(platform::ReadLastWriteTime(dir / "missing", time));
    // The system does keep a time for a directory, but reading and writing it are both refused,
    // just as for a missing file.
    EXPECT_FALSE(platform::ReadLastWriteTime(dir.Path().string(), time));
    EXPECT_FALSE(platform::WriteLastWriteTime(dir / "missing", fields));
    EXPECT_FALSE(platform::WriteLastWriteTime(dir.Path().string(), fields));
}

// Every local time is its UTC time plus one offset, the same for every date, and the fields
// read back are the fields written.
TEST(FileTimes, LocalFieldsAndSystemTimesBothWays) {
    // The last two rows pass the limits of 32-bit seconds: 2147483648 is one more than a signed
    // value can hold, and 4354819198 is too large even for an unsigned one.
    const struct {
        platform::LocalTime fields;
        int64_t unixSeconds;  // the fields counted as UTC
    } cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{1980, 1, 2, 0, 0, 0}, 315619200},
        {{2000, 2, 29, 12, 34, 56}, 951827696},
        {{2038, 1, 19, 3, 14, 8}, 2147483648},
        {{2107, 12, 31, 23, 59, 58}, 4354819198},
    };
    TempDir dir;
    const std::string file = dir.WriteFile("dated.txt", "x");
    std::optional<int64_t> offset;
    for (const auto &c : cases) {
        SCOPED_TRACE(Describe(c.fields));
        // Checks the test's own helper against the literal.
        EXPECT_EQ(SecondsOf(c.fields), c.unixSeconds);
        ASSERT_TRUE(platform::WriteLastWriteTime(file, c.fields));
        // Local fields counted as UTC, less the real UTC time, give the zone's offset, 3600 for a
        // zone one hour ahead. There the 1970 row is stored as -3600, so times before 1970 must
        // work too.
        const int64_t shift = c.unixSeconds - UtcSecondsOf(file);
        // The first row sets the offset and the others must match it, so the test needs no
        // knowledge of the machine's zone.
        if (!offset) offset = shift;
        EXPECT_EQ(shift, *offset);
        std::optional<platform::LocalTime> read;
        ASSERT_TRUE(platform::ReadLastWriteTime(file, read));
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(SameFields(*read, c.fields)) << Describe(*read);
    }
}

TEST(FileTimes, FieldsThatNameNoTimeAreRefused) {
    // Each row has one field out of range. Two of them lie just past the limits of Windows' time
    // types: FILETIME starts with the year 1601, and SYSTEMTIME ends with 30827. A leap second,
    // 60, is refused as well.
    std::vector<platform::LocalTime> refused = {
        {2001, 13, 1, 0, 0, 0}, {2001, 0, 1, 0, 0, 0},  {2001, 4, 31, 0, 0, 0}, {2001, 1, 0, 0, 0, 0},
        {2001, 1, 1, 24, 0, 0}, {2001, 1, 1, 0, 60, 0}, {2001, 1, 1, 0, 0, 60}, {1600, 12, 31, 0, 0, 0},
        {2001, 1, 1, -1, 0, 0}, {30828, 1, 1, 0, 0, 0},
    };
    // wine takes February 29 of any year (Windows does not); the library checks dates
    // itself before it converts them, so only the stand-ins are held to it here.
    if (!kWindows) refused.insert(refused.end(), {{2001, 2, 29, 0, 0, 0}, {1900, 2, 29, 0, 0, 0}});
    TempDir dir;
    const std::string file = dir.WriteFile("dated.txt", "x");
    // A known time to compare with, so that a refused write which still changed the file is
    // noticed.
    ASSERT_TRUE(quilvar::test::SetWriteTime(file, 1000000000));
    for (const auto &fields : refused) {
        EXPECT_FALSE(platform::WriteLastWriteTime(file, fields)) << Describe(fields);
        EXPECT_EQ(UtcSecondsOf(file), 1000000000) << Describe(fields);
    }
}

TEST(LocalTime, UsesTheOffsetInEffectNowForEveryTime) {
    // In this notation -1 means one hour ahead of UTC; summer time, two hours ahead, runs from the
    // last Sunday in March to the last Sunday in October.
    if (!quilvar::test::SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"))
        GTEST_SKIP() << "the time zone comes from the system on this build";
    const int64_t winter = 1670500000;  // 2022-12-08
    const int64_t summer = 1655526400;  // 2022-06-18
    TempDir dir;
    const std::string file = dir.WriteFile("dated.txt", "x");
    std::optional<platform::LocalTime> winterLocal, summerLocal;
    ASSERT_TRUE(quilvar::test::SetWriteTime(file, winter));
    ASSERT_TRUE(platform::ReadLastWriteTime(file, winterLocal));
    ASSERT_TRUE(quilvar::test::SetWriteTime(file, summer));
    ASSERT_TRUE(platform::ReadLastWriteTime(file, summerLocal));
    ASSERT_TRUE(winterLocal && summerLocal);
    // The offset depends on the day the test runs, not on the file's date. In winter the summer
    // time, 04:26:40 UTC, therefore reads as 05:26:40, although clocks in that zone showed
    // 06:26:40 on that day.
    const int64_t offset = SecondsOf(*winterLocal) - winter;
    EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;  // +1 h or +2 h, by today
    EXPECT_EQ(SecondsOf(*summerLocal) - summer, offset);
    // Writing has to take off the same offset that reading added, or the file would move by an
    // hour each time its own time is written back.
    ASSERT_TRUE(platform::WriteLastWriteTime(file, *summerLocal));
    EXPECT_EQ(UtcSecondsOf(file), summer);
    quilvar::test::SetTimeZone("UTC");
}

TEST(LocalTime, NowMatchesTheSystemClock) {
    TempDir dir;
    const std::string file = dir.WriteFile("now.txt", "x");
    // The local time now is written and then read as UTC, so the offset cancels out and the result
    // can be compared with the system clock in any zone.
    ASSERT_TRUE(platform::WriteLastWriteTime(file, platform::LocalTimeNow()));
    const auto system = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The margin covers the fraction of a second that is dropped and the time that passes between
    // the two readings of the clock.
    EXPECT_LE(std::abs(UtcSecondsOf(file) - system), 5);
}

// ---- Process ---------------------------------------------------------------------------

int CodeHere() { return 42; }

TEST(CodeAddress, ReadableAddressesOnly) {
    EXPECT_FALSE(platform::IsCodeAddress(nullptr));
    EXPECT_TRUE(platform::IsCodeAddress(reinterpret_cast<const void *>(&CodeHere)));
    const auto heap = std::make_unique<char[]>(64);
    EXPECT_TRUE(platform::IsCodeAddress(heap.get()));  // callbacks may sit in written memory
    // A null address is refused already by the first check, so with one the line below would show
    // nothing about memory that cannot be read.
    ASSERT_NE(quilvar::test::InaccessibleAddress(), nullptr);
    EXPECT_FALSE(platform::IsCodeAddress(quilvar::test::InaccessibleAddress()));
}

TEST(Sleep, PausesAtLeastTheTimeAsked) {
    const auto start = std::chrono::steady_clock::now();
    platform::Sleep(10);
    // The steady clock is not moved when the system time is set. One millisecond is allowed for a
    // timer that wakes slightly early, and there is no upper limit because a busy machine may
    // pause much longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
}

}  // namespace
