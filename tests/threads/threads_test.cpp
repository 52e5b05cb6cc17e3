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
