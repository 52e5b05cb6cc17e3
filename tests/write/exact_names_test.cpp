// Names that the caller's code page may lack (CJK, Greek, Cyrillic, an emoji, a 300-character
// path) are added, stored and extracted exactly by every writer and every extractor; only
// what goes back through the 8-bit interface shows "?". On Windows the suite runs under code
// page 1252, under 932, and as a program whose manifest asks for the UTF-8 code page. With
// QUILVAR_NAMES_OUT set, the archives written are kept there with the names they must hold,
// for a reader on another system (Python's zipfile) to check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "file_info_record.h"
#include "names.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::test::kWindows;
using quilvar::test::TempDir;
namespace platform = quilvar::platform;

constexpr uint16_t kUtf8Flag = 1 << 11;

// A path of the library's text (UTF-8) as the system names it, made without any code page.
fs::path Native(const std::string &utf8) {
    std::string slashed = utf8;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return fs::path(std::u8string(slashed.begin(), slashed.end()));
}

std::string Utf8Of(const fs::path &path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

void WriteNative(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadNative(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ExactName {
    const char *what;
    std::string name;     // UTF-8, "/" between folders
    std::string written;  // the name on disk after extraction, where Windows changes it
    bool onWindowsDisk;   // a name Windows can hold as it is, so that a test can add the file
};

std::string LongPath() {
    std::string path = "long";
    for (int i = 0; i < 4; ++i) path += "/\xC3\xA9" + std::string(68, static_cast<char>('a' + i));
    return path + "/end.txt";  // 300 characters
}

const std::vector<ExactName> &Names() {
    static const std::vector<ExactName> names = {
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "", true},                                            // 日本
        {"CJK sharing its 1252 form with the one before", "\xE4\xB8\xAD\xE5\x9B\xBD.txt", "", true},  // 中国
        {"Greek", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.txt", "", true},                  // Ελλάδα
        {"Cyrillic, in a folder", "dir/\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt", "", true},      // отчёт
        {"an emoji (a surrogate pair)", "\xF0\x9F\x98\x80.txt", "", true},                            // 😀
        {"Latin-1", "caf\xC3\xA9.txt", "", true},
        {"a forbidden character", "a:b.txt", kWindows ? "a_b.txt" : "", !kWindows},
        {"a reserved device name", "CON.txt", kWindows ? "CON_.txt" : "", !kWindows},
        {"a 300-character path", LongPath(), "", true},
    };
    return names;
}

// What an entry's stored name says, decoded as its flag tells.
std::string Decoded(const RawEntry &entry) {
    return (entry.flag & kUtf8Flag) != 0 ? entry.name : platform::OemToText(entry.name);
}

// True when the caller's code page carries the name there and back.
bool Carried(const std::string &name) { return platform::FromCallerText(platform::ToCallerText(name)) == name; }

// The process code page is UTF-8 (a manifest's) on Windows.
bool Utf8Process() { return kWindows && platform::ToCallerText("\xE6\x97\xA5") == "\xE6\x97\xA5"; }

bool CodePage1252() { return kWindows && !Utf8Process() && platform::FromCallerText("\x80") == "\xE2\x82\xAC"; }

class ExactNamesTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override {
        ResetSettings();
        std::error_code ignored;
        fs::current_path(startedIn, ignored);
    }

    // The caller's text of a path below the test's folder.
    std::string Caller(const std::string &utf8) const {
        return platform::ToCallerText(Utf8Of(dir.Path() / Native(utf8)));
    }

    // Keeps an archive and the names it must hold for the check on another system.
    void Keep(const std::string &archive, const std::string &as, const std::vector<std::string> &names) const {
        const char *out = std::getenv("QUILVAR_NAMES_OUT");
        if (out == nullptr || *out == '\0') return;
        const fs::path folder = kWindows ? fs::path("Z:" + std::string(out)) : fs::path(out);
        fs::create_directories(folder);
        fs::copy_file(Native(platform::FromCallerText(archive)), folder / as, fs::copy_options::overwrite_existing);
        std::ofstream list(folder / (as + ".names"), std::ios::binary);
        for (const std::string &name : names) list << name << '\n';
    }

    TempDir dir;
    fs::path startedIn = fs::current_path();
};

// Every name on disk is added under its exact name: by the tree walk always, and by the
// writers that take a name from the caller wherever the caller's code page can give it.
TEST_F(ExactNamesTest, EveryWriterStoresTheExactName) {
    std::map<std::string, std::string> expected;  // name -> content
    for (const ExactName &n : Names()) {
        if (!n.onWindowsDisk) continue;
        WriteNative(dir.Path() / "tree" / Native(n.name), n.what);
        expected[n.name] = n.what;
    }
    const std::string walked = dir / "walked.zip";
    const int32_t files = static_cast<int32_t>(expected.size());
    ASSERT_EQ(QuilvarDLL_AddFiles(walked.c_str(), (Caller("tree") + "\\*.*").c_str(), 2, 1, 0), files);

    const std::string each = dir / "each.zip";
    std::map<std::string, std::string> eachExpected;
    fs::current_path(dir.Path() / "tree");
    ASSERT_NE(QuilvarDLL_Archive_Create((dir / "session.zip").c_str(), 0), 0);
    for (const auto &[name, content] : expected) {
        if (!Carried(name)) continue;
        const std::string caller = platform::ToCallerText(name);
        SCOPED_TRACE(name);
        EXPECT_EQ(QuilvarDLL_AddFile(each.c_str(), caller.c_str(), 1, 0), 1);
        EXPECT_EQ(QuilvarDLL_AddMemory(each.c_str(), ("m/" + caller).c_str(), "memory", 6), 1);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(caller.c_str(), 1, 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem(("m/" + caller).c_str(), "memory", 6), 0);
        eachExpected[name] = content;
        eachExpected["m/" + name] = "memory";
    }
    QuilvarDLL_Archive_Close(nullptr);
    fs::current_path(startedIn);
    if (Utf8Process() || !kWindows) {
        EXPECT_EQ(eachExpected.size(), expected.size() * 2);
    }

    for (const auto &[archive, names] :
         {std::pair{walked, expected}, std::pair{each, eachExpected}, std::pair{dir / "session.zip", eachExpected}}) {
        SCOPED_TRACE(archive);
        std::map<std::string, std::string> stored;
        const auto contents = quilvar::test::ReadBack(archive);
        ASSERT_TRUE(contents.has_value() || names.empty());
        for (const RawEntry &entry : RawEntries(archive)) {
            stored[Decoded(entry)] = contents ? contents->at(entry.name) : "";
            // A name the OEM page would not give back, or any name beyond ASCII under the
            // UTF-8 code page, is UTF-8 and marked so.
            const bool ascii = std::all_of(entry.name.begin(), entry.name.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!platform::KeepsOemForm(Decoded(entry)) || (Utf8Process() && !ascii)) {
                EXPECT_EQ(entry.flag & kUtf8Flag, kUtf8Flag) << Decoded(entry);
            }
        }
        EXPECT_EQ(stored, names);
    }
    std::vector<std::string> keptNames;
    for (const auto &[name, content] : expected) keptNames.push_back(name);
    Keep(walked, "walked.zip", keptNames);
}

// Every extractor writes every name exactly (two names that one code page shows alike stay
// two files); FileInfo, the callbacks and the lookups see the names as the caller's code
// page shows them.
TEST_F(ExactNamesTest, EveryExtractorWritesTheExactName) {
    using quilvar::test::TestEntry;
    std::vector<TestEntry> entries;
    for (const ExactName &n : Names()) {
        TestEntry entry{n.name, n.what};
        entry.flag = kUtf8Flag;
        entries.push_back(entry);
    }
    const std::string archive = dir.WriteFile("names.zip", quilvar::test::BuildZip({entries}));
    const auto count = static_cast<int32_t>(Names().size());
    QuilvarDLL_SetCompressionCallback(RecordCompression);

    const auto expectWritten = [&](const std::string &out) {
        for (const ExactName &n : Names()) {
            const std::string written = n.written.empty() ? n.name : n.written;
            EXPECT_EQ(ReadNative(dir.Path() / out / Native(written)), n.what) << out << ": " << n.what;
        }
    };
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", Caller("pattern").c_str(), 1, 0), count);
    expectWritten("pattern");

    Calls().clear();
    std::vector<std::string> shownNames;
    for (int32_t index = 0; index < count; ++index) {
        const ExactName &n = Names()[static_cast<size_t>(index)];
        SCOPED_TRACE(n.what);
        EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, Caller("one").c_str(), 1, 0), 1);
        quilvar::test::Record record;
        ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), index, &record), 1);
        std::string shown = platform::ToCallerText(n.name);
        std::replace(shown.begin(), shown.end(), '/', '\\');
        EXPECT_EQ(record.Name(), shown);
        shownNames.push_back(shown);
        // The lookups find the first entry the caller was shown under that name.
        const auto first = std::find(shownNames.begin(), shownNames.end(), shown) - shownNames.begin();
        EXPECT_EQ(QuilvarDLL_FindFile2(archive.c_str(), shown.c_str(), 1), first);
    }
    expectWritten("one");
    // Each entry's calls name it as FileInfo does, after the output name's changes.
    std::vector<std::string> called;
    for (const auto &call : Calls())
        if (!call.name.empty()) called.push_back(call.name);
    std::vector<std::string> expectedCalls;
    for (const ExactName &n : Names()) {
        std::string shown = platform::ToCallerText(n.written.empty() ? n.name : n.written);
        std::replace(shown.begin(), shown.end(), '/', '\\');
        expectedCalls.push_back(shown);
    }
    EXPECT_EQ(called, expectedCalls);

    ASSERT_NE(QuilvarDLL_Archive_Read(archive.c_str()), 0);
    int32_t step = QuilvarDLL_Archive_FindFirst();
    for (int32_t index = 0; step == 0; ++index, step = QuilvarDLL_Archive_FindNext())
        EXPECT_EQ(QuilvarDLL_Archive_Extract(Caller("read").c_str(), 1, 0), 0) << index;
    EXPECT_EQ(QuilvarDLL_Archive_Locate(shownNames[1].c_str()), 0);
    QuilvarDLL_Archive_Close(nullptr);
    expectWritten("read");

    // A pattern matches characters, whichever way the caller's code page shows them.
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "??.txt", Caller("two").c_str(), 0, 0), 2);
    EXPECT_EQ(ReadNative(dir.Path() / "two" / Native(Names()[0].name)), Names()[0].what);
    EXPECT_EQ(ReadNative(dir.Path() / "two" / Native(Names()[1].name)), Names()[1].what);

    // What code page 1252 lacks is "?" to the caller, one for each character, never worse.
    if (CodePage1252()) {
        EXPECT_EQ(shownNames[0], "??.txt");
        EXPECT_EQ(shownNames[1], "??.txt");
        EXPECT_EQ(shownNames[2], "??????.txt");
        EXPECT_EQ(shownNames[3], "dir\\?????.txt");
        EXPECT_EQ(shownNames[4], "?.txt");
        EXPECT_EQ(shownNames[5], "caf\xE9.txt");
        EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), "??.txt"), 0);
    }
}

// Under SetTextEncoding(65001) every name goes in and comes out as UTF-8, on both builds,
// and the names kept before are shown anew; other values change nothing.
TEST_F(ExactNamesTest, Utf8TextEncoding) {
    EXPECT_EQ(QuilvarDLL_SetTextEncoding(1252), -1);
    EXPECT_EQ(QuilvarDLL_SetTextEncoding(-1), -1);
    const std::string name = Names()[0].name;
    quilvar::test::TestEntry entry{name, "kept"};
    entry.flag = kUtf8Flag;
    const std::string archive = dir.WriteFile("kept.zip", quilvar::test::BuildZip({{entry}}));
    quilvar::test::Record record;
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &record), 1);  // the index is kept
    EXPECT_EQ(record.Name(), platform::ToCallerText(name));

    ASSERT_EQ(QuilvarDLL_SetTextEncoding(65001), 0);
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), name);
    EXPECT_EQ(QuilvarDLL_FindFile(archive.c_str(), name.c_str()), 0);
    const std::string folder = Utf8Of(dir.Path());
    const std::string inside = "dir\\\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.txt";  // dir\отчёт.txt
    const std::string utf8Archive = folder + "/" + name + ".zip";
    EXPECT_EQ(QuilvarDLL_AddMemory(utf8Archive.c_str(), inside.c_str(), "utf8", 4), 1);
    ASSERT_EQ(QuilvarDLL_GetFileInfo(utf8Archive.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), inside);
    Calls().clear();
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    EXPECT_EQ(QuilvarDLL_ExtractFile(utf8Archive.c_str(), 0, (folder + "/out").c_str(), 1, 0), 1);
    EXPECT_EQ(ReadNative(dir.Path() / "out" / Native(inside)), "utf8");
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls()[0].name, inside);
    // A byte that forms no UTF-8 character is its 1252 character.
    EXPECT_EQ(QuilvarDLL_AddMemory(utf8Archive.c_str(), "caf\xE9.txt", "1252", 4), 1);
    ASSERT_EQ(QuilvarDLL_GetFileInfo(utf8Archive.c_str(), 1, &record), 1);
    EXPECT_EQ(record.Name(), "caf\xC3\xA9.txt");

    ASSERT_EQ(QuilvarDLL_SetTextEncoding(0), 0);
    ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), 0, &record), 1);
    EXPECT_EQ(record.Name(), platform::ToCallerText(name));
}

}  // namespace
