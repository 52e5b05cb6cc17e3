/*
 * Checks the library's global settings and its text results through the exported calls. The
 * fixture unloads and reloads the library around every test. A setting is then judged by its
 * effect: an archive is written and its header read with minizip, or an archive is extracted and
 * the callbacks that ran leave their tags in a shared list. The later tests cover the text areas
 * behind returned strings, which belong to the calling thread and are released when it ends or the
 * library is unloaded.
 */
#include "library_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive_reader.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using quilvar::test::BuildZip;
using quilvar::test::ReadBack;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

using Entries = std::map<std::string, std::string>;

// Which registered callbacks were heard: each one says who it is.
std::vector<int> heard;
// Each tag makes a separate function with its own address, so two registrations can be told apart
// without passing any state. The list has no lock, so these callbacks must not run at the same
// time.
template <int kTag>
int32_t QUILVAR_CALL Tagged(const char *, float, intptr_t) {
    heard.push_back(kTag);
    return 0;
}

// The phrase is 36 bytes long, so the loop ends after 139 copies at 5004 bytes. Such repetitive
// text compresses well.
const std::string kContent = [] {
    std::string text;
    while (text.size() < 5000) text += "settings decide how this is stored. ";
    return text;
}();

// Every test starts from the settings of a freshly loaded library, and sees them only
// through what the exports do.
class LibraryStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reload(); }
    void TearDown() override { Reload(); }
    // Unloading comes first, so whatever a test set is dropped before the fresh load. It also
    // releases the text areas, so a string returned before this call must not be read after it.
    static void Reload() {
        quilvar::LibraryUnload();
        quilvar::LibraryLoad();
    }

    // One entry written with the settings in force, as minizip reads its header.
    struct Written {
        std::string archive;
        // Stays -1 when the archive cannot be opened or its header cannot be read, so a later
        // comparison with 0 or 8 fails instead of passing by chance.
        int method = -1;
        bool encrypted = false;
    };
    // Each call takes a new archive name from the counter, so the file holds one entry written
    // under the present settings. Reading it with minizip keeps the check independent of the
    // library's own reader. Failures are reported with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    Written WriteEntry() {
        Written written;
        written.archive = dir / ("written" + std::to_string(archives++) + ".zip");
        EXPECT_EQ(QuilvarDLL_AddMemory(written.archive.c_str(), "a.txt", kContent.data(),
                                       static_cast<int32_t>(kContent.size())),
                  1);
        unzFile reader = unzOpen64(written.archive.c_str());
        EXPECT_NE(reader, nullptr) << written.archive;
        if (reader == nullptr) return written;
        unz_file_info64 info{};
        if (unzGoToFirstFile(reader) == UNZ_OK &&
            unzGetCurrentFileInfo64(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
            written.method = static_cast<int>(info.compression_method);
            // Bit 0 of an entry's general purpose flag marks it as encrypted.
            written.encrypted = (info.flag & 1) != 0;
        }
        unzClose(reader);
        return written;
    }

    // The tags of the callbacks that an extraction by pattern calls (it calls both kinds),
    // each once, in order.
    std::vector<int> Heard() {
        const std::string archive = dir.WriteFile("heard.zip", BuildZip(TestArchive({TestEntry("h.txt", "h")})));
        heard.clear();
        const std::string out = dir / ("heard" + std::to_string(archives++));
        EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", out.c_str(), 0, 0), 1);
        std::vector<int> tags = heard;
        // unique drops only neighbouring duplicates, so the tags are sorted first: {3, 2, 3}
        // becomes {2, 3, 3} and then {2, 3}. How often a callback ran therefore does not affect
        // the result.
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
        return tags;
    }

    TempDir dir;
    int archives = 0;
};

// Every setting is first moved away from its default, so the checks can fail: without the reload
// the entry would be encrypted and stored with method 0, and tags 1 and 2 would be heard.
TEST_F(LibraryStateTest, DefaultsRightAfterLoad) {
    // Settings of every kind, made through the exports, and then a fresh load.
    QuilvarDLL_SetArchivePassword("stale");
    QuilvarDLL_SetCompressionAlgorithm(0);
    QuilvarDLL_SetCompressionCallback(Tagged<1>);
    QuilvarDLL_SetProgressionCallback(Tagged<2>);
    Reload();

    EXPECT_STREQ(QuilvarDLL_GetVersion(), "2.00");
    // Neither archive slot is open.
    GlobalInfo global{};
    EXPECT_EQ(QuilvarDLL_Archive_GlobalInfo(&global), -1);
    EXPECT_STREQ(QuilvarDLL_Archive_GlobalComment(), "");
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("a.txt", "a", 1), -1);
    // Deflated, without a password, and nobody called back.
    const Written written = WriteEntry();
    EXPECT_EQ(written.method, 8);
    EXPECT_FALSE(written.encrypted);
    EXPECT_EQ(ReadBack(written.archive), (Entries{{"a.txt", kContent}}));
    EXPECT_EQ(Heard(), std::vector<int>());
}

TEST_F(LibraryStateTest, PasswordIsSetByteForByteAndClearedByEmptyOrNull) {
    // The cases run in order without a reload between them. "again" is there so that null has a
    // password to clear.
    const struct {
        const char *given;
        std::string password;
    } cases[] = {
        {"secret", "secret"},
        {" ", " "},
        {"\xE9t\xE9 \x82", "\xE9t\xE9 \x82"},  // no code-page conversion, no trimming
        {"", ""},
        {"again", "again"},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(null)");
        EXPECT_EQ(QuilvarDLL_SetArchivePassword(c.given), 0);
        const Written written = WriteEntry();
        EXPECT_EQ(written.encrypted, !c.password.empty());
        // Only the very bytes given open the entry.
        EXPECT_EQ(ReadBack(written.archive, c.password), (Entries{{"a.txt", kContent}}));
        if (written.encrypted) {
            EXPECT_FALSE(ReadBack(written.archive, c.password + "x").has_value());
        }
    }
    // The wrong password tried below is 99999 of the same letter and differs only in length. If
    // the password were cut to some shorter limit, both would give the same key and the last check
    // would fail.
    const std::string longPassword(100000, 'p');
    QuilvarDLL_SetArchivePassword(longPassword.c_str());
    const Written written = WriteEntry();
    EXPECT_TRUE(written.encrypted);
    EXPECT_EQ(ReadBack(written.archive, longPassword), (Entries{{"a.txt", kContent}}));
    EXPECT_FALSE(ReadBack(written.archive, longPassword.substr(1)).has_value());
}

TEST_F(LibraryStateTest, PasswordIsACopy) {
    char buffer[] = "mutable";
    QuilvarDLL_SetArchivePassword(buffer);
    // Both words have seven letters, so the new one fits the buffer. Had the library kept the
    // pointer, the entry would be encrypted with "changed" and would not open with "mutable".
    std::strcpy(buffer, "changed");
    const Written written = WriteEntry();
    EXPECT_TRUE(written.encrypted);
    EXPECT_EQ(ReadBack(written.archive, "mutable"), (Entries{{"a.txt", kContent}}));
}

TEST_F(LibraryStateTest, OnlyMethodsZeroAndEightAreTaken) {
    // Each row gives the value passed and the method in force afterwards. The setting starts at 8,
    // so 9 and -1 leave 8; 0 is taken and survives 12 and 1; 8 is taken and survives INT32_MIN.
    // The call returns 0 for refused values too, so only a written entry shows what happened.
    const struct {
        int32_t given;
        int32_t method;
    } sequence[] = {{9, 8}, {-1, 8}, {0, 0}, {12, 0}, {1, 0}, {8, 8}, {INT32_MIN, 8}, {0, 0}};
    for (const auto &step : sequence) {
        SCOPED_TRACE("after " + std::to_string(step.given));
        EXPECT_EQ(QuilvarDLL_SetCompressionAlgorithm(step.given), 0);
        const Written written = WriteEntry();
        EXPECT_EQ(written.method, step.method);
        EXPECT_EQ(ReadBack(written.archive), (Entries{{"a.txt", kContent}}));
    }
}

TEST_F(LibraryStateTest, CallbacksAreTakenOnlyFromReadableAddresses) {
    // The const_cast is needed because reinterpret_cast cannot remove const.
    const auto unreadable = reinterpret_cast<CompressionCallback>(
        const_cast<void *>(quilvar::test::InaccessibleAddress()));
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(nullptr), 0);
    EXPECT_EQ(Heard(), std::vector<int>());
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(Tagged<1>), 0);
    EXPECT_EQ(Heard(), std::vector<int>({1}));
    // Neither null nor an unreadable address removes a registered callback.
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(unreadable), 0);
    EXPECT_EQ(Heard(), std::vector<int>({1}));
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(Tagged<2>), 0);
    EXPECT_EQ(Heard(), std::vector<int>({2}));  // and no progression callback yet

    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(nullptr), 0);
    EXPECT_EQ(Heard(), std::vector<int>({2}));
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(Tagged<3>), 0);
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(unreadable), 0);
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(nullptr), 0);
    // The two kinds are registered separately: setting the progression callback leaves tag 2 in
    // place for compression.
    EXPECT_EQ(Heard(), std::vector<int>({2, 3}));
}

TEST_F(LibraryStateTest, TextResultsBelongToTheirThread) {
    const char *mine = QuilvarDLL_GetVersion();
    std::string seenThere;
    const char *theirs = nullptr;
    // The text is copied inside the thread, before its GetVersion call replaces it. After the join
    // only the address in theirs is compared and never read, because the area behind it has gone
    // with the thread.
    std::thread other([&] {
        theirs = quilvar::ReturnText("another thread's text");
        seenThere = theirs;
        QuilvarDLL_GetVersion();
    });
    other.join();
    EXPECT_STREQ(mine, "2.00");  // untouched by the other thread's calls
    EXPECT_EQ(seenThere, "another thread's text");
    EXPECT_NE(static_cast<const void *>(mine), static_cast<const void *>(theirs));
}

TEST_F(LibraryStateTest, TextResultLastsUntilTheThreadsNextTextResult) {
    const char *first = quilvar::ReturnText(std::string(1000, 'a'));
    EXPECT_EQ(std::string(first), std::string(1000, 'a'));
    const char *second = quilvar::ReturnText("short");
    EXPECT_STREQ(second, "short");
    // The explicit length keeps the zero byte in the string. As a C string the result ends there,
    // leaving "a".
    const std::string withZero("a\0b", 3);
    EXPECT_STREQ(quilvar::ReturnText(withZero), "a");
}

TEST_F(LibraryStateTest, EveryThreadGetsItsOwnAreaThatGoesWithIt) {
    QuilvarDLL_GetVersion();
    // Counted after this thread has asked for text, so its own area is included. Each round must
    // return to this number once its eight threads are joined.
    const size_t before = quilvar::LiveResultAreas();
    EXPECT_GE(before, 1u);
    for (int round = 0; round < 4; ++round) {
        std::thread threads[8];
        bool right[8] = {};
        for (int i = 0; i < 8; ++i) {
            threads[i] = std::thread([&right, i] {
                const std::string text = "thread " + std::to_string(i);
                // The operands of && run left to right, so the first text is compared before
                // GetVersion replaces it.
                right[i] = text == quilvar::ReturnText(text) && std::string(QuilvarDLL_GetVersion()) == "2.00";
            });
        }
        for (auto &t : threads) t.join();
        for (bool r : right) EXPECT_TRUE(r);
        EXPECT_EQ(quilvar::LiveResultAreas(), before) << "round " << round;
    }
}

TEST_F(LibraryStateTest, UnloadReleasesEveryArea) {
    QuilvarDLL_GetVersion();
    EXPECT_GE(quilvar::LiveResultAreas(), 1u);
    quilvar::LibraryUnload();
    EXPECT_EQ(quilvar::LiveResultAreas(), 0u);
    quilvar::LibraryLoad();
    EXPECT_STREQ(QuilvarDLL_GetVersion(), "2.00");  // a new area for this thread
    // Exactly one, since only this thread has asked for text since the load.
    EXPECT_EQ(quilvar::LiveResultAreas(), 1u);
}

}  // namespace
