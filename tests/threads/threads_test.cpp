// Inspection and memory packing keep nothing between calls but the library-owned
// strings of callers' records and each thread's result area: eight threads calling them
// at once must all see what one thread alone sees.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library_state.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

constexpr int kThreads = 8;
constexpr int kRounds = 100;

struct Expected {
    std::string name;  // caller-side, "\\" as separator
    uint32_t size;
};

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestArchive archive;
        for (int i = 0; i < 12; ++i) {
            const std::string name = "dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".txt";
            const std::string content(static_cast<size_t>(100 * i + 1), static_cast<char>('a' + i));
            archive.entries.emplace_back(name, content, i % 2 == 0);
            std::string callerSide = name;
            callerSide[4] = '\\';
            expected.push_back({callerSide, static_cast<uint32_t>(content.size())});
        }
        path = dir.WriteFile("shared.zip", BuildZip(archive));
    }

    // Runs body(thread) on kThreads threads released together; returns the number of
    // mismatches all of them saw.
    template <class Body>
    int RunTogether(Body body) {
        std::barrier start(kThreads);
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                mismatches += body(t);
            });
        for (std::thread &thread : threads) thread.join();
        return mismatches.load();
    }

    TempDir dir;
    std::string path;
    std::vector<Expected> expected;
};

TEST_F(ThreadsTest, InspectionAgreesOnEveryThread) {
    const int mismatches = RunTogether([&](int thread) {
        int wrong = 0;
        FileInfo record{};  // one record per thread, as callers keep them
        for (int round = 0; round < kRounds; ++round) {
            wrong += QuilvarDLL_GetFileCount(path.c_str()) != static_cast<int32_t>(expected.size());
            const auto index = static_cast<int32_t>((thread + round) % expected.size());
            const Expected &entry = expected[static_cast<size_t>(index)];
            wrong += QuilvarDLL_GetFileInfo(path.c_str(), index, &record) != 1;
            wrong += record.filename == nullptr || entry.name != record.filename;
            wrong += record.uncompressed_size != entry.size;
            wrong += QuilvarDLL_FindFile2(path.c_str(), entry.name.c_str(), 1) != index;
            wrong += QuilvarDLL_FindFile2(path.c_str(), ("other\\" + entry.name.substr(5)).c_str(), 0) != index;
            wrong += QuilvarDLL_FindFile2(path.c_str(), "missing.txt", 0) != -1;
            const char *version = QuilvarDLL_GetVersion();
            wrong += std::strcmp(version, "2.00") != 0;
        }
        return wrong;
    });
    EXPECT_EQ(mismatches, 0);
}

// More archives than the index keeps, so that threads build, share and evict indexes at
// once; one archive grows meanwhile through the library, and every count read of it lies
// between the counts before and after and never goes back.
TEST_F(ThreadsTest, IndexedLookupsAndExtractionAgreeOnEveryThread) {
    constexpr int kArchives = 6;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> contents(kArchives);
    for (int a = 0; a < kArchives; ++a) {
        TestArchive archive;
        for (int i = 0; i < 20; ++i) {
            contents[a].push_back("archive " + std::to_string(a) + " entry " + std::to_string(i));
            archive.entries.emplace_back("e" + std::to_string(i) + ".txt", contents[a].back(), (a + i) % 2 == 0);
        }
        paths.push_back(dir.WriteFile("a" + std::to_string(a) + ".zip", BuildZip(archive)));
    }
    const std::string growing = dir / "growing.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(growing.c_str(), "0.txt", "0", 1), 1);
    constexpr int kAdded = 20;
    const int mismatches = RunTogether([&](int thread) {
        int wrong = 0;
        if (thread == 0) {
            for (int i = 1; i <= kAdded; ++i) {
                const std::string name = std::to_string(i) + ".txt";
                wrong += QuilvarDLL_AddMemory(growing.c_str(), name.c_str(), "x", 1) != 1;
            }
            return wrong;
        }
        FileInfo record{};
        int32_t lastCount = 1;
        std::string block(64, '\0');
        for (int round = 0; round < kRounds; ++round) {
            const int a = (thread + round) % kArchives;
            const int i = (thread * 7 + round) % 20;
            const char *path = paths[static_cast<size_t>(a)].c_str();
            const std::string name = "e" + std::to_string(i) + ".txt";
            const std::string &content = contents[static_cast<size_t>(a)][static_cast<size_t>(i)];
            wrong += QuilvarDLL_GetFileCount(path) != 20;
            wrong += QuilvarDLL_GetFileInfo(path, i, &record) != 1 || name != record.filename;
            wrong += QuilvarDLL_FindFile(path, name.c_str()) != i;
            wrong += QuilvarDLL_FindFile2(path, "E19.TXT", 1) != 19;
            const int32_t got = QuilvarDLL_ExtractMemory(path, i, block.data(), static_cast<int32_t>(block.size()));
            wrong += got != static_cast<int32_t>(content.size()) || block.compare(0, content.size(), content) != 0;
            // Each addition replaces the archive whole, by a rename: a reader sees the old
            // archive or the new one, never a half-written one (-1).
            const int32_t count = QuilvarDLL_GetFileCount(growing.c_str());
            wrong += count < lastCount || count > kAdded + 1;
            lastCount = count;
        }
        return wrong;
    });
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(growing.c_str()), kAdded + 1);
}

TEST_F(ThreadsTest, PackingRoundTripsOnEveryThread) {
    const int mismatches = RunTogether([&](int thread) {
        int wrong = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::string input;
            for (int i = 0; i < 2000 + 37 * round; ++i) input += static_cast<char>((i * (thread + 1)) % 251);
            const auto length = static_cast<uint32_t>(input.size());
            std::vector<char> packed(length + length / 4096 + length / 16384 + 11);
            auto packedLength = static_cast<uint32_t>(packed.size());
            wrong += QuilvarDLL_PackMemory(input.data(), length, packed.data(), &packedLength) != 0;
            std::string back(length, '\0');
            uint32_t backLength = length;
            wrong += QuilvarDLL_UnpackMemory(packed.data(), packedLength, back.data(), &backLength) != 0;
            wrong += backLength != length || back != input;
            // A damaged stream fails the same way on every thread.
            packed[packedLength / 2] = static_cast<char>(packed[packedLength / 2] ^ 0x55);
            backLength = length;
            wrong += QuilvarDLL_UnpackMemory(packed.data(), packedLength, back.data(), &backLength) == 0;
        }
        return wrong;
    });
    EXPECT_EQ(mismatches, 0);
}

// Threads that end give their result areas back.
TEST_F(ThreadsTest, EndedThreadsLeaveNoResultArea) {
    const size_t before = quilvar::LiveResultAreas();
    RunTogether([](int) { return std::strcmp(QuilvarDLL_GetVersion(), "2.00") != 0 ? 1 : 0; });
    EXPECT_EQ(quilvar::LiveResultAreas(), before);
}

}  // namespace
