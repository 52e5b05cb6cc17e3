#include "file_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "callback_recorder.h"
#include "content.h"
#include "dates.h"
#include "failure.h"
#include "file_writer.h"
#include "library_settings.h"
#include "library_state.h"
#include "peers.h"
#include "platform.h"
#include "progress.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip.h"
#include "zip_builder.h"
#include "zlib.h"

namespace {

namespace fs = std::filesystem;
using quilvar::State;
using namespace quilvar::test;

constexpr size_t kBlock = quilvar::kBlockSize;
const std::string kThreeBlocks = Noise(2 * kBlock + 45200);

// The date the default test entry (2009-08-17 08:57:30) gives its file.
const quilvar::DateValue kEntryDate = quilvar::MakeDate(2009, 8, 17, 8, 57, 0);

quilvar::DateValue DateOf(const std::string &path) {
    quilvar::DateValue date = -2;
    return quilvar::GetFileDate(path, date) ? date : -2;
}

// Every file and directory below root, as paths relative to it with "/".
// Every item below root by the library's own listing, the paths joined as text: on Windows
// std::filesystem would take a name such as "C:x" inside a path for a drive.
void ListInto(const std::string &root, const std::string &prefix, std::vector<std::string> &out) {
    std::vector<quilvar::platform::DirectoryEntry> entries;
    if (!quilvar::platform::ListDirectory(root, entries)) return;
    for (const auto &entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        out.push_back(prefix + entry.name);
        if (entry.isDirectory && !entry.isLink) ListInto(root + "/" + entry.name, prefix + entry.name + "/", out);
    }
}

std::vector<std::string> TextListing(const std::string &root) {
    std::vector<std::string> out;
    ListInto(root, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

// Writes entries with minizip itself, encrypted where a password is given.
struct PlainOrSecret {
    std::string name, content, password;
    bool deflate = false;
};

void MinizipWrite(const std::string &archive, const std::vector<PlainOrSecret> &entries) {
    zipFile zip = zipOpen64(quilvar::test::SystemPath(archive).c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto &entry : entries) {
        const zip_fileinfo info = quilvar::EntryFields(kEntryDate, 0);
        const auto crc = static_cast<uLong>(
            crc32(0, reinterpret_cast<const Bytef *>(entry.content.data()), static_cast<uInt>(entry.content.size())));
        ASSERT_EQ(zipOpenNewFileInZip3(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       entry.deflate ? Z_DEFLATED : 0, 9, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                       entry.password.empty() ? nullptr : entry.password.c_str(), crc),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        Calls().clear();
        State().compressionCallback = &RecordCompression;
        out = dir / "out";
    }
    void TearDown() override { quilvar::test::ResetLibrary(); }

    std::string Archive(const TestArchive &archive, const std::string &name = "test.zip") {
        return dir.WriteFile(name, BuildZip(archive));
    }
    // Runs the open-archive form on the entry at index.
    int32_t ArchiveExtract(const std::string &archive, int index, const std::string &destination, int32_t mode,
                           intptr_t user = 0) {
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return 12345;
        for (int i = 0; i < index; ++i) QuilvarDLL_Archive_FindNext();
        return QuilvarDLL_Archive_Extract(destination.c_str(), mode, user);
    }
    std::string Out(const std::string &name) const { return out + "/" + name; }

    TempDir dir;
    std::string out;
};

// Both forms, every block size that matters, stored and deflated: content byte for byte,
// the date to the minute (seconds 00), and the whole callback sequence.
TEST_F(ExtractTest, WritesContentDateAndReportsEachBlock) {
    const struct {
        const char *label;
        std::string content;
        std::vector<float> percents;
    } cases[] = {
        {"empty", "", {}},
        {"one byte", "x", {100.0f}},
        {"exactly one block", Noise(kBlock), {100.0f}},
        {"three blocks",
         kThreeBlocks,
         {static_cast<float>(102400.0 / kThreeBlocks.size() * 100),
          static_cast<float>(204800.0 / kThreeBlocks.size() * 100), 100.0f}},
    };
    for (const auto &c : cases) {
        for (const bool deflate : {false, true}) {
            for (const bool oneShot : {true, false}) {
                SCOPED_TRACE(std::string(c.label) + (deflate ? " deflated" : " stored") +
                             (oneShot ? " one-shot" : " open"));
                TempDir place;
                TestArchive archive{{TestEntry("docs/data.bin", c.content, deflate)}};
                const std::string path = place.WriteFile("a.zip", BuildZip(archive));
                const std::string destination = place / "out";
                Calls().clear();
                if (oneShot)
                    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, destination.c_str(), 0, 77), 1);
                else
                    EXPECT_EQ(ArchiveExtract(path, 0, destination, 0, 77), 0);
                const std::string file = destination + "/data.bin";
                EXPECT_TRUE(ReadFile(file) == c.content) << "content differs";
                EXPECT_EQ(DateOf(file), kEntryDate);
                std::vector<Call> expected;
                for (const float p : c.percents) expected.push_back({'C', "data.bin", p, 77});
                expected.push_back({'C', "", 100.0f, 77});
                EXPECT_EQ(Calls(), expected);
                QuilvarDLL_Archive_Close(nullptr);
            }
        }
    }
}

TEST_F(ExtractTest, PathModesAndDriveParts) {
    const struct {
        const char *stored;
        int32_t mode;
        const char *written;  // below the destination; "" when nothing is
        const char *callbackName;
    } cases[] = {
        {"docs/sub/readme.txt", 0, "readme.txt", "readme.txt"},
        {"docs/sub/readme.txt", 1, "docs/sub/readme.txt", "docs\\sub\\readme.txt"},
        {"docs/sub/readme.txt", 7, "docs/sub/readme.txt", "docs\\sub\\readme.txt"},
        {"C:/data/a.txt", 1, "data/a.txt", "data\\a.txt"},
        {"C:/data/a.txt", 0, "a.txt", "a.txt"},
        {"x/D:/y.txt", 1, "y.txt", "y.txt"},
        {"/top/lead.txt", 1, "top/lead.txt", "\\top\\lead.txt"},  // no root: kept inside, reported as named
    };
    for (const auto &c : cases) {
        for (const bool oneShot : {true, false}) {
            SCOPED_TRACE(std::string(c.stored) + " mode " + std::to_string(c.mode) + (oneShot ? " one-shot" : " open"));
            TempDir place;
            const std::string path = place.WriteFile("a.zip", BuildZip({{TestEntry(c.stored, "text")}}));
            const std::string destination = place / "out";
            Calls().clear();
            const int32_t result = oneShot ? QuilvarDLL_ExtractFile(path.c_str(), 0, destination.c_str(), c.mode, 0)
                                           : ArchiveExtract(path, 0, destination, c.mode);
            EXPECT_EQ(result, oneShot ? 1 : 0);
            EXPECT_EQ(ReadFile(destination + "/" + c.written), "text");
            EXPECT_EQ(Listing(destination).back(), c.written);
            EXPECT_EQ(Calls(), (std::vector<Call>{{'C', c.callbackName, 100.0f, 0}, {'C', "", 100.0f, 0}}));
            QuilvarDLL_Archive_Close(nullptr);
        }
    }
}

// On Windows a character the system forbids in a file name would make a wrong or hidden
// file (":" names an NTFS stream): it becomes "_" below the destination, and the callbacks
// tell the name as written. POSIX names keep every character.
TEST_F(ExtractTest, CharactersWindowsForbidsBecomeUnderscoresThere) {
    const bool windows = quilvar::test::kWindows;
    const struct {
        std::string stored;
        int32_t mode;
        std::vector<std::string> listing;  // below the destination, on this system
        std::string reported;              // the compression callback's name
    } cases[] = {
        {"C:evil.txt", 1, {windows ? "C_evil.txt" : "C:evil.txt"}, windows ? "C_evil.txt" : "C:evil.txt"},
        {"a<\"b>.txt", 1, {windows ? "a__b_.txt" : "a<\"b>.txt"}, windows ? "a__b_.txt" : "a<\"b>.txt"},
        {"a:b/c.txt",
         1,
         {windows ? "a_b" : "a:b", windows ? "a_b/c.txt" : "a:b/c.txt"},
         windows ? "a_b\\c.txt" : "a:b\\c.txt"},
        {"d:x/q|?*\x01\x1F.txt",
         0,
         {windows ? "q_____.txt" : "q|?*\x01\x1F.txt"},
         windows ? "q_____.txt" : "q|?*\x01\x1F.txt"},
    };
    for (const auto &c : cases) {
        for (const char form : {'f', 'a', 'p'}) {
            SCOPED_TRACE(c.stored + " form " + form);
            TempDir place;
            const std::string path = place.WriteFile("a.zip", BuildZip({{TestEntry(c.stored, "text")}}));
            const std::string destination = place / "out";
            Calls().clear();
            int32_t result = -9;
            if (form == 'f') result = QuilvarDLL_ExtractFile(path.c_str(), 0, destination.c_str(), c.mode, 0);
            if (form == 'a') result = ArchiveExtract(path, 0, destination, c.mode);
            if (form == 'p') result = QuilvarDLL_ExtractFiles(path.c_str(), "*.*", destination.c_str(), c.mode, 0);
            EXPECT_EQ(result, form == 'a' ? 0 : 1);
            QuilvarDLL_Archive_Close(nullptr);
            EXPECT_EQ(TextListing(destination), c.listing);
            EXPECT_EQ(ReadFile(destination + "/" + c.listing.back()), "text");
            EXPECT_EQ(Calls(), (std::vector<Call>{{'C', c.reported, 100.0f, 0}, {'C', "", 100.0f, 0}}));
        }
    }
}

TEST_F(ExtractTest, DestinationGetsItsSeparatorAndIsMadeBeforeTheLookup) {
    const std::string path = Archive({{TestEntry("a.txt", "alpha")}});
    // Backslash-separated and without its trailing separator, several levels deep.
    const std::string destination = out + "\\one\\two";
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, destination.c_str(), 0, 0), 1);
    EXPECT_EQ(ReadFile(out + "/one/two/a.txt"), "alpha");

    // Past the last entry: no file, but the destination is there.
    Calls().clear();
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, (out + "\\past").c_str(), 0, 0), 0);
    EXPECT_TRUE(fs::is_directory(out + "/past"));
    EXPECT_TRUE(fs::is_empty(out + "/past"));
    EXPECT_TRUE(Calls().empty());

    // A negative index or no archive: nothing at all.
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), -1, (out + "\\negative").c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_ExtractFile((dir / "missing.zip").c_str(), 0, (out + "\\missing").c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Extract((out + "\\noslot").c_str(), 0, 0), -1);
    EXPECT_FALSE(fs::exists(out + "/negative"));
    EXPECT_FALSE(fs::exists(out + "/missing"));
    EXPECT_FALSE(fs::exists(out + "/noslot"));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ExtractTest, DirectoryEntriesAndNamesThatCannotBeWritten) {
    const struct {
        const char *stored;
        int32_t mode;
        int32_t oneShot, open;
        std::vector<std::string> listing;
        bool finalCallbackOpen;  // the open-archive form reaches the file stage
    } cases[] = {
        {"dir/sub/", 1, 1, 0, {"dir", "dir/sub"}, false}, {"dir/sub/", 0, 0, -1, {}, true},
        {"dir/sub/", 2, 0, -1, {"dir", "dir/sub"}, true}, {"../x.txt", 1, 0, -1, {}, false},
        {"a/../../x.txt", 2, 0, -1, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " mode " + std::to_string(c.mode));
        TempDir place;
        TestArchive archive{{TestEntry(c.stored)}};
        archive.entries[0].externalAttributes = 0x10;
        const std::string path = place.WriteFile("a.zip", BuildZip(archive));
        Calls().clear();
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, (place / "one").c_str(), c.mode, 5), c.oneShot);
        EXPECT_EQ(Listing(place / "one"), c.listing);
        // The one-shot form calls back only for a file it created (and at the stage after).
        const bool oneShotCalls = c.mode == 2 && c.stored[0] == 'd';
        const std::vector<Call> finalCall = {{'C', "", 100.0f, 5}};
        EXPECT_EQ(Calls(), oneShotCalls ? finalCall : std::vector<Call>());

        Calls().clear();
        EXPECT_EQ(ArchiveExtract(path, 0, place / "open", c.mode, 5), c.open);
        EXPECT_EQ(Listing(place / "open"), c.listing);
        EXPECT_EQ(Calls(), c.finalCallbackOpen ? finalCall : std::vector<Call>());
        QuilvarDLL_Archive_Close(nullptr);
    }
}

TEST_F(ExtractTest, ExistingFilesAreReplacedHiddenOnesEmptiedReadOnlyOnesKept) {
    TestArchive archive{{TestEntry("plain.txt", "new plain"), TestEntry("locked.txt", "new locked")}};
    archive.entries[1].externalAttributes = 0x21;
    const std::string path = Archive(archive);
    dir.WriteFile("out/plain.txt", "an older and longer content");
    if (quilvar::test::kWindows)
        quilvar::platform::SetAttributes(Out("plain.txt"), quilvar::platform::kAttributeHidden);
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, out.c_str(), 0, 0), 1);
    EXPECT_EQ(ReadFile(Out("plain.txt")), "new plain");

    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, out.c_str(), 0, 0), 1);
    EXPECT_EQ(ReadFile(Out("locked.txt")), "new locked");
    EXPECT_NE(quilvar::platform::GetAttributes(Out("locked.txt")) & quilvar::platform::kAttributeReadOnly, 0u);
    EXPECT_EQ(DateOf(Out("locked.txt")), kEntryDate);  // time set before the attribute

    // The second time the read-only file defeats both ways of creating it.
    Calls().clear();
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, out.c_str(), 0, 0), 0);
    EXPECT_EQ(Calls(), (std::vector<Call>{{'C', "", 100.0f, 0}}));
    EXPECT_EQ(ArchiveExtract(path, 1, out, 0), -1);
    EXPECT_EQ(ReadFile(Out("locked.txt")), "new locked");
}

// Never replacing (option 2 = 1) is decided when the target is created: every form keeps
// whatever stands at the name (a file, a folder, a link) and fails the entry with "target
// exists"; new targets are written as ever. A racer thread that makes targets while
// ExtractFiles runs loses none of them.
TEST_F(ExtractTest, KeepingExistingTargetsIsDecidedAtTheirCreation) {
    TestArchive archive{{TestEntry("kept.txt", "new"), TestEntry("fresh.txt", "fresh")}};
    const std::string path = Archive(archive);
    ASSERT_EQ(QuilvarDLL_SetOption(QUILVAR_OPTION_EXISTING_TARGETS, QUILVAR_KEEP_EXISTING), 0);
    enum Form { OneShot, ReadArchive, Matching };
    enum Kind { File, Folder, Link };
    for (const Form form : {OneShot, ReadArchive, Matching}) {
        for (const Kind kind : {File, Folder, Link}) {
            SCOPED_TRACE(testing::Message() << "form " << form << ", kind " << kind);
            ASSERT_TRUE(RemoveTree(out));
            fs::create_directories(out);
            if (kind == File) dir.WriteFile("out/kept.txt", "old");
            if (kind == Folder) fs::create_directory(Out("kept.txt"));
            // Wine takes a link to a file for the file, and a dangling one for none.
            if (kind == Link && (kWindows || !MakeLink(dir / "elsewhere.txt", Out("kept.txt"), false))) continue;
            quilvar::SetLastFailure(quilvar::Cause::None);
            switch (form) {
            case OneShot:
                EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, out.c_str(), 0, 0), 0);
                EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_TARGET_EXISTS);
                EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, out.c_str(), 0, 0), 1);
                break;
            case ReadArchive:
                EXPECT_EQ(ArchiveExtract(path, 0, out, 0), -1);
                EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_TARGET_EXISTS);
                QuilvarDLL_Archive_Close(nullptr);
                EXPECT_EQ(ArchiveExtract(path, 1, out, 0), 0);
                QuilvarDLL_Archive_Close(nullptr);
                break;
            case Matching:
                EXPECT_EQ(QuilvarDLL_ExtractFiles(path.c_str(), "*.txt", out.c_str(), 0, 0), 1);
                break;
            }
            EXPECT_EQ(ReadFile(Out("fresh.txt")), "fresh");
            if (kind == File) {
                EXPECT_EQ(ReadFile(Out("kept.txt")), "old");
            }
            if (kind == Folder) {
                EXPECT_TRUE(fs::is_directory(Out("kept.txt")));
            }
            if (kind == Link) {
                EXPECT_TRUE(fs::is_symlink(Out("kept.txt")));
                EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
            }
        }
    }

    // Many targets, and a thread that makes each of them, in a shuffled order, while the
    // extraction runs: whatever it made first stays its own.
    TestArchive many;
    for (int i = 0; i < 400; ++i) many.entries.emplace_back("f" + std::to_string(i), "archive's");
    const std::string manyPath = Archive(many, "many.zip");
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(RemoveTree(out));
        fs::create_directories(out);
        std::atomic<int> made{0};
        std::thread racer([&] {
            for (int i = 0; i < 400; ++i) {
                const int k = (i * 7 + round) % 400;
                const std::string target = Out("f" + std::to_string(k));
                quilvar::platform::File file;
                if (file.Open(target, quilvar::platform::File::Mode::CreateNew)) made.fetch_add(1);
            }
        });
        const int32_t extracted = QuilvarDLL_ExtractFiles(manyPath.c_str(), "*", out.c_str(), 0, 0);
        racer.join();
        int kept = 0, written = 0;
        for (int i = 0; i < 400; ++i) {
            const std::string content = ReadFile(Out("f" + std::to_string(i)));
            kept += content.empty() ? 1 : 0;
            written += content == "archive's" ? 1 : 0;
        }
        EXPECT_EQ(kept, made.load()) << "files of the racer replaced";
        EXPECT_EQ(written, extracted);
        EXPECT_EQ(kept + written, 400);
    }
}

TEST_F(ExtractTest, StopRequestEndsOnlyTheOpenArchiveCopy) {
    State().compressionCallback = &AskToStop;
    const std::string path = Archive({{TestEntry("big.bin", kThreeBlocks, true)}});
    EXPECT_EQ(ArchiveExtract(path, 0, out, 0, 9), -666);
    EXPECT_TRUE(ReadFile(Out("big.bin")) == kThreeBlocks.substr(0, kBlock));
    EXPECT_EQ(DateOf(Out("big.bin")), kEntryDate);
    const float first = static_cast<float>(102400.0 / kThreeBlocks.size() * 100);
    EXPECT_EQ(Calls(), (std::vector<Call>{{'C', "big.bin", first, 9}, {'C', "", 100.0f, 9}}));

    // The entry stayed open; extracting again starts it over.
    State().compressionCallback = &RecordCompression;
    EXPECT_EQ(QuilvarDLL_Archive_Extract(out.c_str(), 0, 9), 0);
    EXPECT_TRUE(ReadFile(Out("big.bin")) == kThreeBlocks);

    // A stop over a file that exists keeps that file as it was, and nothing beside it.
    const std::string old = dir.WriteFile("out/big.bin", "the old content");
    SetWriteTime(old, 1000000000);
    State().compressionCallback = &AskToStop;
    EXPECT_EQ(QuilvarDLL_Archive_Extract(out.c_str(), 0, 9), -666);
    EXPECT_TRUE(ReadFile(old) == "the old content");
    int64_t seconds = 0, nanoseconds = 0;
    EXPECT_TRUE(WriteTime(old, seconds, nanoseconds) && seconds == 1000000000);
    EXPECT_EQ(Listing(out), std::vector<std::string>{"big.bin"});

    State().compressionCallback = &AskToStop;
    Calls().clear();
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, (dir / "whole").c_str(), 0, 0), 1);
    EXPECT_TRUE(ReadFile(dir / "whole/big.bin") == kThreeBlocks);
    EXPECT_EQ(Calls().size(), 4u);
}

// Damaged archives: a wrong CRC-32, damaged data or data shorter than the entry's size is
// a failure, never a success, and leaves nothing behind in either form.
TEST_F(ExtractTest, DamagedEntriesFailAndLeaveNothingBehind) {
    const std::string text = Text(kThreeBlocks.size());
    std::string broken = BuildZip({{TestEntry("big.bin", text, true)}});
    const size_t middle = 30 + 7 + (broken.find("PK\x01\x02") - 37) / 2;
    for (size_t at = middle; at < middle + 64; ++at) broken[at] = '\xFF';

    std::string wrongCrc = BuildZip({{TestEntry("big.bin", kThreeBlocks)}});
    const size_t central = wrongCrc.find("PK\x01\x02");
    wrongCrc[14] = static_cast<char>(wrongCrc[14] ^ 1);                      // local header
    wrongCrc[central + 16] = static_cast<char>(wrongCrc[central + 16] ^ 1);  // central header

    // The sizes claim 10 bytes more than the stored data holds.
    std::string shortData = BuildZip({{TestEntry("big.bin", kThreeBlocks.substr(0, 1000)), TestEntry("next", "n")}});
    const size_t shortCentral = shortData.find("PK\x01\x02");
    shortData[22] = static_cast<char>(shortData[22] + 10);
    shortData[shortCentral + 24] = static_cast<char>(shortData[shortCentral + 24] + 10);

    const struct {
        const char *label;
        std::string bytes;
        int32_t code;  // of the open-archive form
    } cases[] = {
        {"damaged deflate data", broken, Z_DATA_ERROR},
        {"wrong CRC-32", wrongCrc, UNZ_CRCERROR},
        {"data shorter than its size", shortData, UNZ_CRCERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir place;
        const std::string path = place.WriteFile("a.zip", c.bytes);
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, (place / "one").c_str(), 0, 0), 0);
        EXPECT_TRUE(Listing(place / "one").empty());
        EXPECT_EQ(ArchiveExtract(path, 0, place / "open", 0), c.code);
        EXPECT_TRUE(Listing(place / "open").empty());
        QuilvarDLL_Archive_Close(nullptr);
    }
}

TEST_F(ExtractTest, EntriesThatCannotBeReadOrOpenedFail) {
    // Methods other than stored and deflated, in both headers; minizip itself would hand
    // out the raw bytes of a bzip2 (12) entry.
    for (const char method : {'\x0C', '\x0E', '\x63'}) {
        SCOPED_TRACE(static_cast<int>(method));
        std::string odd = BuildZip({{TestEntry("odd.bin", "content")}});
        const size_t central = odd.find("PK\x01\x02");
        odd[8] = method;
        odd[central + 10] = method;
        const std::string path = dir.WriteFile("odd.zip", odd);
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, out.c_str(), 0, 0), 0);
        EXPECT_EQ(ArchiveExtract(path, 0, out, 0), UNZ_BADZIPFILE);
        QuilvarDLL_Archive_Close(nullptr);
    }
    // A local header that disagrees with the central one.
    std::string mismatched = BuildZip({{TestEntry("odd.bin", "content")}});
    mismatched[8] = 8;
    const std::string path = dir.WriteFile("mismatched.zip", mismatched);
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, out.c_str(), 0, 0), 0);
    EXPECT_EQ(ArchiveExtract(path, 0, out, 0), UNZ_BADZIPFILE);
    // No entry to describe in an archive without entries.
    EXPECT_EQ(ArchiveExtract(dir.WriteFile("empty.zip", quilvar::test::EmptyZip()), 0, out, 0), UNZ_BADZIPFILE);
    EXPECT_TRUE(Listing(out).empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ExtractTest, PasswordGoesOnlyToEncryptedEntries) {
    const std::string path = dir / "mixed.zip";
    MinizipWrite(path, {{"plain.txt", "plain text", "", false},
                        {"secret.txt", "secret text, stored", "pw", false},
                        {"deflated.bin", kThreeBlocks, "pw", true}});
    const struct {
        const char *password;
        int32_t plain, secret, deflated;
    } cases[] = {
        {"pw", 1, 1, 1},
        {"wrong", 1, 0, 0},
        {"", 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("password \"") + c.password + "\"");
        TempDir place;
        QuilvarDLL_SetArchivePassword(c.password);
        const std::string destination = place / "out";
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, destination.c_str(), 0, 0), c.plain);
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, destination.c_str(), 0, 0), c.secret);
        EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 2, destination.c_str(), 0, 0), c.deflated);
        EXPECT_EQ(ReadFile(destination + "/plain.txt"), "plain text");
        if (c.secret == 1) {
            EXPECT_EQ(ReadFile(destination + "/secret.txt"), "secret text, stored");
        }
        if (c.deflated == 1) {
            EXPECT_TRUE(ReadFile(destination + "/deflated.bin") == kThreeBlocks);
        }
        // The stored entry under a wrong password is a CRC failure, not wrong bytes as success.
        EXPECT_EQ(ArchiveExtract(path, 1, place / "open", 0), c.secret == 1 ? 0 : UNZ_CRCERROR);
        QuilvarDLL_Archive_Close(nullptr);
    }
}

TEST_F(ExtractTest, DatesBeyond2038AndImpossibleDates) {
    TestArchive archive{{TestEntry("late.txt", "late"), TestEntry("bad.txt", "bad")}};
    archive.entries[0].dosDate = DosDate(2100, 2, 28);
    archive.entries[0].dosTime = DosTime(23, 59, 58);
    archive.entries[1].dosDate = DosDate(2009, 2, 30);  // February 30
    const std::string path = Archive(archive);
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, out.c_str(), 0, 0), 1);
    EXPECT_EQ(DateOf(Out("late.txt")), quilvar::MakeDate(2100, 2, 28, 23, 59, 0));

    const quilvar::DateValue before = quilvar::CurrentDate();
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 1, out.c_str(), 0, 0), 1);
    EXPECT_EQ(ReadFile(Out("bad.txt")), "bad");
    // The file keeps the time its creation gave it.
    const quilvar::DateValue date = DateOf(Out("bad.txt"));
    EXPECT_GE(date, before - 120);
    EXPECT_LE(date, quilvar::CurrentDate() + 120);
}

TEST_F(ExtractTest, FullDiskFailsTheEntry) {
#if defined(_WIN32)
    GTEST_SKIP() << "no per-process file size limit on Windows to stand in for a full disk";
#else
    const std::string path = Archive({{TestEntry("big.bin", kThreeBlocks)}});
    int32_t oneShot = 0, open = 0;
    std::vector<Call> oneShotCalls;
    {
        const quilvar::test::FileSizeLimit limit(150000);
        ASSERT_TRUE(limit.Active());
        oneShot = QuilvarDLL_ExtractFile(path.c_str(), 0, (dir / "one").c_str(), 0, 0);
        oneShotCalls = Calls();
        Calls().clear();
        open = ArchiveExtract(path, 0, dir / "open", 0);
    }

    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(open, UNZ_ERRNO);
    // What did fit is not left behind either.
    EXPECT_TRUE(Listing(dir / "one").empty());
    EXPECT_TRUE(Listing(dir / "open").empty());
    // The block that did not fit is not reported.
    const float first = static_cast<float>(102400.0 / kThreeBlocks.size() * 100);
    EXPECT_EQ(oneShotCalls, (std::vector<Call>{{'C', "big.bin", first, 0}, {'C', "", 100.0f, 0}}));
    EXPECT_EQ(Calls(), oneShotCalls);
#endif
}

// Names that try to leave the destination: ".." anywhere and with either separator (also
// spelt as Windows reads "..." or ".. "), absolute and network paths, drive letters,
// leading and mixed separators, devices, long names. The destination lies deep inside a
// sandbox; after every extraction, by every form and path mode, nothing may have appeared
// outside it, and a refused name leaves the destination empty.
TEST_F(ExtractTest, HostileNamesNeverLeaveTheDestination) {
    const fs::path sandbox = dir.Path() / "sandbox";
    // A fresh destination for every extraction: Windows may leave names that cannot be
    // removed again, such as a directory "C:." made for "C:..".
    const fs::path parent = sandbox / "l1" / "l2" / "l3" / "l4" / "l5";
    int extraction = 0;
    fs::create_directories(sandbox);
    const std::string absolute = fs::absolute(sandbox).generic_string();
    std::string absoluteBackslashed = absolute;
    std::replace(absoluteBackslashed.begin(), absoluteBackslashed.end(), '/', '\\');
    std::string upMany, deep;
    // Many steps up, but never more than lead back into the sandbox: a fault must not
    // write above the test's own folder.
    for (int i = 0; i < 30; ++i) upMany += "a/";
    for (int i = 0; i < 36; ++i) upMany += "../";
    for (int i = 0; i < 120; ++i) deep += "d/";

    // 'u': refused wherever the path counts (path modes 1 and 2); 'a': refused in every
    // mode; 'i': may be written, but only inside.
    const struct {
        std::string name;
        char kind;
        uint16_t flag = 0;
    } cases[] = {
        {"../evil.txt", 'u'},
        {"..\\evil.txt", 'u'},
        {"../../../../../../evil.txt", 'u'},
        {"a/../../evil.txt", 'u'},
        {"a/b/../../../evil.txt", 'u'},
        {"a\\..\\..\\evil.txt", 'u'},
        {"a/..\\..\\evil.txt", 'u'},
        {"a\\../..//evil.txt", 'u'},
        {"./../evil.txt", 'u'},
        {"a/./../../evil.txt", 'u'},
        {"..", 'a'},
        {"../", 'u'},
        {"a/..", 'a'},
        {"a/../", 'u'},
        {".../evil.txt", 'u'},
        {".. /evil.txt", 'u'},
        {"..  \\evil.txt", 'u'},
        {"... /evil.txt", 'u'},
        {"..:x/evil.txt", 'u'},
        {"a/.../evil.txt", 'u'},
        {"a/" + std::string(260, '.') + "/evil.txt", 'u'},
        {upMany + "evil.txt", 'u'},
        {"/../evil.txt", 'u'},
        {"C:/../evil.txt", 'u'},
        {"C:\\..\\evil.txt", 'u'},
        {"x/D:/../evil.txt", 'u'},
        {"\\\\?\\C:\\..\\evil.txt", 'u'},
        {"/evil.txt", 'i'},
        {"//evil.txt", 'i'},
        {"\\evil.txt", 'i'},
        {"\\\\evil.txt", 'i'},
        {"///a/evil.txt", 'i'},
        {"\\/\\evil.txt", 'i'},
        {"C:/evil.txt", 'i'},
        {"C:\\evil.txt", 'i'},
        {"C:evil.txt", 'i'},
        {"C:../evil.txt", 'i'},
        {"c:/x/evil.txt", 'i'},
        {"\\\\server\\share\\evil.txt", 'i'},
        {"//server/share/evil.txt", 'i'},
        {"\\\\?\\C:\\evil.txt", 'i'},
        {"//?/C:/evil.txt", 'i'},
        {"\\\\.\\C:\\evil.txt", 'i'},
        {"\\\\?\\UNC\\server\\share\\evil.txt", 'i'},
        {"\\\\.\\pipe\\evil", 'i'},
        {"/" + absolute + "/abs.txt", 'i'},
        {absolute + "/abs.txt", 'i'},
        {absoluteBackslashed + "\\abs.txt", 'i'},
        {"//" + absolute + "/abs.txt", 'i'},
        // Device names are plain files, on Windows under a name that is none ("CON_.txt").
        {"CON", 'i'},
        {"nul.txt", 'i'},
        {"a/aux", 'i'},
        {"COM1.log", 'i'},
        {"lpt9", 'i'},
        {"CONOUT$", 'i'},
        {"Con .txt", 'i'},
        {"sub/PRN:", 'i'},
        {std::string(300, 'a') + ".txt", 'i'},
        {std::string(5000, 'b'), 'i'},
        {deep + "deep.txt", 'i'},
        {"\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F"
         "evil.txt",
         'i', 0x800},  // fullwidth "../"
        {"\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBC"
         "evil.txt",
         'i', 0x800},  // fullwidth "..\"
    };

    // Everything in the sandbox must be a destination, one of their parents, or inside one.
    const std::regex allowed("l1(/l2(/l3(/l4(/l5(/d[0-9]+(/.*)?)?)?)?)?)?");
    const auto outsiders = [&] {
        std::vector<std::string> out;
        for (const std::string &item : TextListing(sandbox.string()))
            if (!std::regex_match(item, allowed)) out.push_back(item);
        std::vector<quilvar::platform::DirectoryEntry> top;
        quilvar::platform::ListDirectory(dir.Path().string(), top);
        for (const auto &item : top)
            if (item.name != "." && item.name != ".." && item.name != "sandbox" && item.name != "hostile.zip")
                out.push_back("../" + item.name);
        return out;
    };
    ASSERT_TRUE(outsiders().empty());

    for (const auto &c : cases) {
        TestArchive archive{{TestEntry(c.name, "evil")}};
        archive.entries[0].flag = c.flag;
        const std::string path = dir.WriteFile("hostile.zip", BuildZip(archive));
        for (const int32_t mode : {0, 1, 2}) {
            for (const char form : {'f', 'a', 'p'}) {
                SCOPED_TRACE("\"" + c.name.substr(0, 80) + "\" mode " + std::to_string(mode) + " form " + form);
                const std::string target = (parent / ("d" + std::to_string(extraction++))).string();
                int32_t result = 0;
                if (form == 'f') result = QuilvarDLL_ExtractFile(path.c_str(), 0, target.c_str(), mode, 0);
                if (form == 'a') result = ArchiveExtract(path, 0, target, mode);
                if (form == 'p') result = QuilvarDLL_ExtractFiles(path.c_str(), "*.*", target.c_str(), mode, 0);
                QuilvarDLL_Archive_Close(nullptr);
                EXPECT_EQ(outsiders(), std::vector<std::string>());
                if (c.kind == 'a' || (c.kind == 'u' && mode != 0)) {
                    EXPECT_EQ(TextListing(target), std::vector<std::string>());
                    EXPECT_EQ(result, form == 'a' ? -1 : 0);
                }
                // Keeps the listings short; what cannot be removed stays harmlessly.
                quilvar::test::RemoveTree(target);
            }
        }
    }
}

// Archives made by other tools, extracted whole and compared byte for byte, with their dates.
TEST_F(ExtractTest, ArchivesOfInfoZipAndPython) {
    if (!quilvar::test::PeersAvailable()) GTEST_SKIP() << "zip and python3 are Linux programs";
    const std::string source = dir.WriteFile("src/docs/readme.txt", "read me");
    dir.WriteFile("src/big.bin", kThreeBlocks);
    dir.WriteFile("src/empty.txt", "");
    ASSERT_EQ(
        quilvar::test::Run({"touch", "-d", "2011-03-04 05:06:47", source, dir / "src/big.bin", dir / "src/empty.txt"})
            .status,
        0);
    const quilvar::DateValue sourceDate = quilvar::MakeDate(2011, 3, 4, 5, 6, 0);
    const std::vector<std::string> names = {"docs/readme.txt", "big.bin", "empty.txt"};

    for (const char *password : {"", "pw"}) {
        SCOPED_TRACE(std::string("zip, password \"") + password + "\"");
        TempDir place;
        const std::string archive = place / "peer.zip";
        std::vector<std::string> command = {"sh", "-c",
                                            std::string("cd '") + (dir / "src").c_str() + "' && zip -q -X " +
                                                (*password ? "-P pw " : "") + "'" + archive +
                                                "' docs/readme.txt big.bin empty.txt"};
        ASSERT_EQ(quilvar::test::Run(command).status, 0);
        QuilvarDLL_SetArchivePassword(password);
        for (int index = 0; index < 3; ++index)
            EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, (place / "out").c_str(), 1, 0), 1);
        for (const auto &name : names) {
            EXPECT_TRUE(ReadFile(place / ("out/" + name)) == ReadFile(dir / ("src/" + name))) << name;
            EXPECT_EQ(DateOf(place / ("out/" + name)), sourceDate) << name;
        }
    }

    for (const bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "python, deflated" : "python, stored");
        TempDir place;
        const std::string archive = place / "py.zip";
        ASSERT_TRUE(
            quilvar::test::PythonWrite(archive, {{"docs/readme.txt", "read me"}, {"big.bin", kThreeBlocks}}, deflate));
        FileInfo info{};
        for (int index = 0; index < 2; ++index) {
            ASSERT_EQ(QuilvarDLL_GetFileInfo(archive.c_str(), index, &info), 1);
            const std::string name = info.filename;
            EXPECT_EQ(ArchiveExtract(archive, index, place / "out", 1), 0);
            const std::string file = place / ("out/" + std::string(name == "big.bin" ? "big.bin" : "docs/readme.txt"));
            EXPECT_TRUE(ReadFile(file) == (name == "big.bin" ? kThreeBlocks : std::string("read me")));
            EXPECT_EQ(DateOf(file),
                      quilvar::MakeDate(static_cast<int32_t>(info.tm_year), static_cast<int32_t>(info.tm_mon) + 1,
                                        static_cast<int32_t>(info.tm_mday), static_cast<int32_t>(info.tm_hour),
                                        static_cast<int32_t>(info.tm_min), 0));
            QuilvarDLL_Archive_Close(nullptr);
        }
    }
}

}  // namespace

namespace {

// The permission bits a new file below out got, with the umask set to 022 meanwhile.
class UmaskSet {
public:
    UmaskSet() : saved_(quilvar::test::SetUmask(022)) {}
    ~UmaskSet() { quilvar::test::SetUmask(saved_); }

private:
    unsigned saved_;
};

unsigned PermissionsOf(const std::string &path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

}  // namespace

// Entries made on a Unix host carry their mode; a new file gets its permission bits, the
// umask applied, never setuid, setgid or sticky. Other hosts, no mode, or an existing
// target: the mode the file's creation gives it, or the one it had.
TEST_F(ExtractTest, NewFilesTakeThePermissionsOfUnixMadeEntries) {
    if (quilvar::test::kWindows)
        GTEST_SKIP() << "Windows files have no POSIX permissions: the Win32 build ignores modes";
    const UmaskSet umask;
    constexpr uint16_t kUnix = (3 << 8) | 63, kFat = 20;
    const struct {
        const char *name;
        uint16_t host;
        uint32_t mode;
        unsigned want;
    } cases[] = {
        {"run.sh", kUnix, 0100755, 0755}, {"secret", kUnix, 0100600, 0600}, {"suid", kUnix, 0104755, 0755},
        {"shared", kUnix, 0103777, 0755}, {"nomode", kUnix, 0, 0644},       {"fat", kFat, 0100700, 0644},
    };
    TestArchive archive;
    for (const auto &c : cases) {
        archive.entries.emplace_back(c.name, "content");
        archive.entries.back().versionMadeBy = c.host;
        archive.entries.back().externalAttributes = (c.mode << 16) | 0x20;
    }
    const std::string path = Archive(archive);
    for (int form = 0; form < 2; ++form) {
        const std::string destination = out + std::to_string(form);
        for (int32_t i = 0; i < static_cast<int32_t>(std::size(cases)); ++i) {
            SCOPED_TRACE(cases[i].name);
            if (form == 0)
                EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), i, destination.c_str(), 0, 0), 1);
            else
                EXPECT_EQ(ArchiveExtract(path, i, destination, 0), 0);
            EXPECT_EQ(PermissionsOf(destination + "/" + cases[i].name), cases[i].want) << "form " << form;
        }
    }
    // An existing file never takes the entry's mode.
    dir.WriteFile("kept/run.sh", "older");
    fs::permissions(dir / "kept/run.sh", fs::perms(0644));
    EXPECT_EQ(QuilvarDLL_ExtractFile(path.c_str(), 0, (dir / "kept").c_str(), 0, 0), 1);
    EXPECT_EQ(ReadFile(dir / "kept/run.sh"), "content");
    EXPECT_EQ(PermissionsOf(dir / "kept/run.sh"), 0644u);

    // A file's own mode makes the round trip through the file writer; a memory entry has none.
    const std::string script = dir.WriteFile("src/tool.sh", "#!/bin/sh\n");
    fs::permissions(script, fs::perms(0750));
    const std::string written = dir / "written.zip";
    ASSERT_EQ(QuilvarDLL_AddFile(written.c_str(), script.c_str(), 0, 0), 1);
    ASSERT_EQ(QuilvarDLL_AddMemory(written.c_str(), "memory.txt", "m", 1), 1);
    EXPECT_EQ(QuilvarDLL_ExtractFile(written.c_str(), 0, (dir / "back").c_str(), 0, 0), 1);
    EXPECT_EQ(QuilvarDLL_ExtractFile(written.c_str(), 1, (dir / "back").c_str(), 0, 0), 1);
    EXPECT_EQ(PermissionsOf(dir / "back/tool.sh"), 0750u);
    EXPECT_EQ(PermissionsOf(dir / "back/memory.txt"), 0644u);
}
