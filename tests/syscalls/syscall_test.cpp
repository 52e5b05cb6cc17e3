// What the one-shot calls cost in system calls, counted by strace around a client of the
// shared library (syscall_probe): a warm GetFileInfo on a settled archive makes one (the
// stamp's statx; the index's descriptor stays open), and a cold ExtractFile reads the end
// records and the directory, the local headers that could reach its entry, and the entry;
// an AddFiles opens each file once and looks at it once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zip_builder.h"

namespace {

using quilvar::test::BuildZip;
using quilvar::test::TempDir;
using quilvar::test::TestArchive;
using quilvar::test::TestEntry;

struct Call {
    std::string name, arguments;
    long long result = 0;
};

// The probe's system calls, each as strace shows it; false when strace cannot run here.
bool Trace(const std::string &arguments, const std::string &out, std::vector<Call> &calls) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) return false;
    const std::string command = "strace -qq -e signal=none -o " + out + " " + QUILVAR_PROBE_PATH + " " + arguments;
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(out);
    const std::regex line(R"(^(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) calls.push_back({m[1], m[2], std::stoll(m[3])});
    }
    return !calls.empty();
}

// The calls between consecutive markers.
std::vector<std::vector<Call>> BetweenMarkers(const std::vector<Call> &calls) {
    std::vector<std::vector<Call>> spans;
    bool started = false;
    for (const Call &c : calls) {
        if (c.name == "getppid") {
            if (started) spans.emplace_back();
            if (!started) spans.emplace_back();
            started = true;
            continue;
        }
        if (started) spans.back().push_back(c);
    }
    if (!spans.empty()) spans.pop_back();  // after the last marker
    return spans;
}

std::string Archive(int entries, size_t contentSize) {
    std::vector<TestEntry> all;
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "dir%02d/file%04d.txt", i % 50, i);
        std::string content(contentSize, 'a');
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        all.emplace_back(name, content);
    }
    return BuildZip(TestArchive(all));
}

TEST(SystemCalls, AWarmGetFileInfoOnASettledArchiveMakesOneSystemCall) {
    TempDir dir;
    const std::string archive = dir.WriteFile("a.zip", Archive(100, 100));
    // Older than any file system's time step when the index is made: settled from the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::vector<Call> calls;
    if (!Trace("warm " + archive + " 20", dir / "trace", calls)) GTEST_SKIP() << "strace cannot trace here";
    const auto spans = BetweenMarkers(calls);
    ASSERT_EQ(spans.size(), 20u);
    for (const auto &span : spans) {
        std::string seen;
        for (const Call &c : span) seen += c.name + " ";
        EXPECT_EQ(span.size(), 1u) << seen;
        if (span.size() == 1) {
            EXPECT_TRUE(span[0].name == "statx" || span[0].name == "newfstatat") << seen;
        }
    }
}

TEST(SystemCalls, AColdExtractFileReadsTheDirectoryTheHeadersNearItsEntryAndTheEntry) {
    TempDir dir;
    constexpr int kEntries = 2001, kMiddle = 1000;
    constexpr size_t kContent = 1600;
    const std::string bytes = Archive(kEntries, kContent);
    const std::string archive = dir.WriteFile("a.zip", bytes);
    const size_t endRecord = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(endRecord, std::string::npos);
    const uint64_t directory = static_cast<uint8_t>(bytes[endRecord + 12]) |
                               (static_cast<uint64_t>(static_cast<uint8_t>(bytes[endRecord + 13])) << 8) |
                               (static_cast<uint64_t>(static_cast<uint8_t>(bytes[endRecord + 14])) << 16) |
                               (static_cast<uint64_t>(static_cast<uint8_t>(bytes[endRecord + 15])) << 24);
    const uint64_t name = std::string("dir00/file1000.txt").size();
    // The last 65,577 bytes, or the directory and the end record when larger; the window of
    // 65,559 bytes before the entry's local header (65,535 of local extra field and a zip64
    // data descriptor) and its own 30, one header before that window; the entry itself.
    const uint64_t bound = std::max<uint64_t>(65577, directory + (bytes.size() - endRecord)) + 65559 + 30 + 30 +
                           (30 + name + kContent);
    std::vector<Call> calls;
    if (!Trace("extract " + archive + " " + std::to_string(kMiddle) + " " + dir.Path().string(), dir / "trace", calls))
        GTEST_SKIP() << "strace cannot trace here";
    const auto spans = BetweenMarkers(calls);
    ASSERT_EQ(spans.size(), 1u);
    std::set<long long> archiveFiles;
    uint64_t read = 0;
    int reads = 0;
    const std::regex fdFirst(R"(^(\d+),.*)");
    for (const Call &c : spans[0]) {
        if (c.name == "openat" && c.arguments.find("\"" + archive + "\"") != std::string::npos && c.result >= 0)
            archiveFiles.insert(c.result);
        std::smatch m;
        if (!std::regex_match(c.arguments, m, fdFirst) || archiveFiles.count(std::stoll(m[1])) == 0) continue;
        if ((c.name == "read" || c.name == "pread64") && c.result > 0) {
            read += static_cast<uint64_t>(c.result);
            ++reads;
        }
        EXPECT_NE(c.name, "lseek") << "entry readers read at an offset, never seek and read";
    }
    EXPECT_EQ(archiveFiles.size(), 1u) << "the archive is opened once";
    EXPECT_LE(read, bound) << reads << " reads";
    RecordProperty("bytes_read", static_cast<int>(read));
    RecordProperty("reads", reads);
    EXPECT_GE(read, 30 + name + kContent) << "the entry was read";
    std::ifstream out(dir / "file1000.txt", std::ios::binary);
    std::string extracted((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(extracted.size(), kContent);
}

// An AddFiles without the pause opens each file once, looks at it once through the open file
// (its date, attributes, size and mode from one fstat) and lists folders without a look at
// each item: for a new archive no call names a file but its open; for an existing one, one
// look more by its path, which tells the archive itself apart. (It used to open each file
// twice and make about 9 stat and 4 fcntl calls a file.)
TEST(SystemCalls, AddFilesOpensAndLooksAtEachFileOnce) {
    constexpr int kFiles = 120;
    const struct {
        const char *label;
        bool existing;
        int looksByPath;  // calls other than its open that name a file
    } cases[] = {{"a new archive", false, 0}, {"an existing archive", true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        std::vector<std::string> files;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "tree/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
            files.push_back(dir.WriteFile(name, std::string(100 + i, 'x')));
        }
        const std::string archive = dir / "a.zip";
        if (c.existing) dir.WriteFile("a.zip", BuildZip(TestArchive({TestEntry("first.txt", "first")})));
        std::vector<Call> calls;
        if (!Trace("addfiles " + archive + " '" + (dir / "tree") + "\\*.*' >" + (dir / "added"), dir / "trace", calls))
            GTEST_SKIP() << "strace cannot trace here";
        std::ifstream added(dir / "added");
        int count = 0;
        added >> count;
        EXPECT_EQ(count, kFiles);
        const auto spans = BetweenMarkers(calls);
        ASSERT_EQ(spans.size(), 1u);
        std::map<std::string, int> opens, others;
        int looks = 0, fcntls = 0;
        for (const Call &call : spans[0]) {
            if (call.name == "fstat" || call.name == "newfstatat" || call.name == "statx" || call.name == "stat" ||
                call.name == "lstat")
                ++looks;
            if (call.name == "fcntl") ++fcntls;
            for (const std::string &file : files) {
                if (call.arguments.find("\"" + file + "\"") == std::string::npos) continue;
                ++(call.name == "openat" || call.name == "open" ? opens : others)[file];
            }
        }
        for (const std::string &file : files) {
            EXPECT_EQ(opens[file], 1) << file;
            EXPECT_EQ(others[file], c.looksByPath) << file;
        }
        // Each file's look, and some for the archive, the folders and the commit.
        EXPECT_LE(looks, kFiles * (1 + c.looksByPath) + 40);
        EXPECT_LE(fcntls, kFiles + 20);
    }
}

}  // namespace
