#include "library_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "quilvar.h"
#include "test_platform.h"

namespace {

using quilvar::State;

int32_t QUILVAR_CALL FirstCallback(const char *, float, intptr_t) { return 0; }
int32_t QUILVAR_CALL SecondCallback(const char *, float, intptr_t) { return 1; }

// Every test starts from the settings of a freshly loaded library.
class LibraryStateTest : public ::testing::Test {
protected:
    void SetUp() override { Reload(); }
    void TearDown() override { Reload(); }
    static void Reload() {
        quilvar::LibraryUnload();
        quilvar::LibraryLoad();
    }
};

TEST_F(LibraryStateTest, DefaultsRightAfterLoad) {
    State().password = "stale";
    State().passwordSet = 1;
    State().compressionMethod = 0;
    State().compressionCallback = FirstCallback;
    State().pendingFiles.files.push_back({"x", false});
    Reload();

    EXPECT_STREQ(QuilvarDLL_GetVersion(), "2.00");
    const quilvar::LibraryState &state = State();
    EXPECT_EQ(state.versionText, "2.00");
    EXPECT_EQ(state.lastComment, "");
    EXPECT_EQ(state.compressionMethod, 8);
    EXPECT_EQ(state.password, "");
    EXPECT_EQ(state.passwordSet, 0);
    EXPECT_EQ(state.readArchive, nullptr);
    EXPECT_EQ(state.writeArchive, nullptr);
    EXPECT_EQ(state.compressionCallback, nullptr);
    EXPECT_EQ(state.progressionCallback, nullptr);
    EXPECT_TRUE(state.pendingFiles.files.empty());
}

TEST_F(LibraryStateTest, PasswordIsSetByteForByteAndClearedByEmptyOrNull) {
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
        EXPECT_EQ(QuilvarDLL_SetArchivePassword(c.given), 0);
        EXPECT_EQ(State().password, c.password) << (c.given ? c.given : "(null)");
        EXPECT_EQ(State().passwordSet, c.password.empty() ? 0 : 1);
    }
    const std::string longPassword(100000, 'p');
    QuilvarDLL_SetArchivePassword(longPassword.c_str());
    EXPECT_EQ(State().password, longPassword);
}

TEST_F(LibraryStateTest, PasswordIsACopy) {
    char buffer[] = "mutable";
    QuilvarDLL_SetArchivePassword(buffer);
    std::strcpy(buffer, "changed");
    EXPECT_EQ(State().password, "mutable");
}

TEST_F(LibraryStateTest, OnlyMethodsZeroAndEightAreTaken) {
    const struct {
        int32_t given;
        int32_t method;
    } sequence[] = {{9, 8}, {-1, 8}, {0, 0}, {12, 0}, {1, 0}, {8, 8}, {INT32_MIN, 8}, {0, 0}};
    for (const auto &step : sequence) {
        EXPECT_EQ(QuilvarDLL_SetCompressionAlgorithm(step.given), 0);
        EXPECT_EQ(State().compressionMethod, step.method) << "after " << step.given;
    }
}

TEST_F(LibraryStateTest, CallbacksAreTakenOnlyFromReadableAddresses) {
    const auto unreadable = reinterpret_cast<CompressionCallback>(
        const_cast<void *>(quilvar::test::InaccessibleAddress()));
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(nullptr), 0);
    EXPECT_EQ(State().compressionCallback, nullptr);
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(FirstCallback), 0);
    EXPECT_EQ(State().compressionCallback, FirstCallback);
    // Neither null nor an unreadable address removes a registered callback.
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(nullptr), 0);
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(unreadable), 0);
    EXPECT_EQ(State().compressionCallback, FirstCallback);
    EXPECT_EQ(QuilvarDLL_SetCompressionCallback(SecondCallback), 0);
    EXPECT_EQ(State().compressionCallback, SecondCallback);
    EXPECT_EQ(State().progressionCallback, nullptr);

    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(nullptr), 0);
    EXPECT_EQ(State().progressionCallback, nullptr);
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(FirstCallback), 0);
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(unreadable), 0);
    EXPECT_EQ(QuilvarDLL_SetProgressionCallback(nullptr), 0);
    EXPECT_EQ(State().progressionCallback, FirstCallback);
    EXPECT_EQ(State().compressionCallback, SecondCallback);
}

TEST_F(LibraryStateTest, TextResultsBelongToTheirThread) {
    const char *mine = QuilvarDLL_GetVersion();
    std::string seenThere;
    const char *theirs = nullptr;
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
    const std::string withZero("a\0b", 3);
    EXPECT_STREQ(quilvar::ReturnText(withZero), "a");
}

TEST_F(LibraryStateTest, EveryThreadGetsItsOwnAreaThatGoesWithIt) {
    QuilvarDLL_GetVersion();
    const size_t before = quilvar::LiveResultAreas();
    EXPECT_GE(before, 1u);
    for (int round = 0; round < 4; ++round) {
        std::thread threads[8];
        bool right[8] = {};
        for (int i = 0; i < 8; ++i) {
            threads[i] = std::thread([&right, i] {
                const std::string text = "thread " + std::to_string(i);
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
    EXPECT_EQ(quilvar::LiveResultAreas(), 1u);
}

}  // namespace
