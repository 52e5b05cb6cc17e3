// Archives held in memory, through the exports: every reader and writer on a held name
// answers exactly as on a file of the same bytes, held bytes change only at a whole
// commit, readers on other threads see old or new bytes whole, and the index stays with
// the bytes.
#include "held_archives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_index.h"
#include "library_settings.h"
#include "peers.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace quilvar::test;

// An empty string passes a length of 0 with a pointer that is not null, which holds a block of 0
// bytes. A null pointer with the same length would be a drop.
bool Hold(const std::string &name, const std::string &bytes) {
    return QuilvarDLL_HoldArchive(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) == 1;
}

// What is held under name, or nothing.
std::optional<std::string> Held(const std::string &name) {
    // The first call asks for the size alone, the second copies. They are two steps, so use this
    // only while no other thread changes the name: a commit in between could change the size and
    // fail the check below.
    const int32_t size = QuilvarDLL_CopyHeldArchive(name.c_str(), nullptr, 0);
    // Nothing held is kept apart from a held block of 0 bytes, which comes back as an empty
    // string.
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    EXPECT_EQ(QuilvarDLL_CopyHeldArchive(name.c_str(), bytes.data(), size), size);
    return bytes;
}

std::string Contents(const fs::path &root) {
    std::string text;
    for (const std::string &item : Listing(root)) {
        text += item;
        if (fs::is_regular_file(root / item)) text += "=" + ReadFile((root / item).string());
        text += ";";
    }
    return text;
}

// Every reading export over the archive, as one transcript.
std::string ReadTranscript(const std::string &archive, const fs::path &out) {
    const char *a = archive.c_str();
    std::ostringstream t;
    // Nothing is asserted here: each answer, failures included, goes into the text. Running the
    // same calls on a file and on a held name then needs just one comparison of strings.
    t << "count " << QuilvarDLL_GetFileCount(a);
    FileInfo info{};
    // The fixtures have at most two entries, so index 2 is always out of range and that answer is
    // recorded as well.
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t described = QuilvarDLL_GetFileInfo(a, i, &info);
        t << " | info" << i << " " << described;
        // The struct is used again on each pass, so after a failed call it could still describe
        // the entry before.
        if (described == 1) t << " " << info.filename << " " << info.crc << " " << info.uncompressed_size;
    }
    t << " | find " << QuilvarDLL_FindFile(a, "B.TXT") << " " << QuilvarDLL_FindFile2(a, "sub\\b.txt", 1);
    for (int32_t i = 0; i < 3; ++i) {
        // Zeroed on each pass and larger than the longest content in the fixtures, the 11 bytes of
        // "bravo bravo".
        char block[64] = {};
        const int32_t got = QuilvarDLL_ExtractMemory(a, i, block, sizeof block);
        t << " | memory" << i << " " << got;
        if (got > 0) t << " " << std::string(block, static_cast<size_t>(got));
    }
    t << " | file " << QuilvarDLL_ExtractFile(a, 0, (out / "one").string().c_str(), 1, 0);
    t << " | files " << QuilvarDLL_ExtractFiles(a, "*.*", (out / "all").string().c_str(), 1, 0);
    // The session calls below run even when this fails, so their answers without an open archive
    // are compared too.
    const bool open = QuilvarDLL_Archive_Read(a) != 0;
    t << " | read " << open;
    GlobalInfo global{};
    // Operands of a chain of << are evaluated from left to right since C++17, so the call fills
    // global before its members are printed. The line with Archive_ExtractMem and block relies on
    // the same rule.
    t << " global " << QuilvarDLL_Archive_GlobalInfo(&global) << " " << global.number_entry << " "
      << global.size_comment << " " << QuilvarDLL_Archive_GlobalComment();
    int32_t step = QuilvarDLL_Archive_FindFirst();
    t << " first " << step;
    // The limit of 4 ends the walk if FindNext should never report the end; the fixtures need two
    // passes at most.
    for (int visited = 0; step == 0 && visited < 4; ++visited) {
        // The session calls report success with 0, whereas GetFileInfo above does so with 1.
        const int32_t described = QuilvarDLL_Archive_FileInfo(&info);
        t << " [" << described << " " << (described == 0 ? info.filename : "");
        char block[64] = {};
        // The block is printed up to its first zero byte, which is there because the block starts
        // zeroed and the contents are shorter than it.
        t << " mem " << QuilvarDLL_Archive_ExtractMem(block, sizeof block) << " " << block;
        t << " extract " << QuilvarDLL_Archive_Extract((out / "slot").string().c_str(), 1, 0) << "]";
        step = QuilvarDLL_Archive_FindNext();
        t << " next " << step;
    }
    t << " locate " << QuilvarDLL_Archive_Locate("sub/b.txt");
    // Ends the read session, so that the next transcript does not start with this archive still
    // open.
    QuilvarDLL_Archive_Close(nullptr);
    // Comes last, when the three ways of extracting have all written beneath out.
    t << " | tree " << Contents(out);
    return t.str();
}

// The archive's entries as the readers give them, or "none" when it cannot be read.
std::string EntriesOf(const std::string &archive) {
    // One entry gives "1 a.txt=5:alpha". A count of -1 runs no pass of the loop, so an archive
    // that cannot be read gives just "-1".
    const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
    std::ostringstream t;
    t << count;
    FileInfo info{};
    for (int32_t i = 0; i < count; ++i) {
        char block[64] = {};
        QuilvarDLL_GetFileInfo(archive.c_str(), i, &info);
        const int32_t got = QuilvarDLL_ExtractMemory(archive.c_str(), i, block, sizeof block);
        // A failed extraction shows as its return value with nothing after the colon, so it stays
        // visible in the comparison.
        t << " " << info.filename << "=" << got << ":" << std::string(block, got > 0 ? static_cast<size_t>(got) : 0);
    }
    return t.str();
}

// A starting state for an archive. The reader test runs once for each of these and the writer test
// once for each together with each writer, so a new row adds rounds to both.
struct Fixture {
    const char *label;
    std::optional<std::string> bytes;  // nothing: no archive at all
    const char *password = "";
};

// The tests number their archives by position in this list and look some up again by number: r2 is
// "two entries", r4 the 0-byte block and r9 the one behind a prefix. Add new rows at the end, or
// adjust those names.
std::vector<Fixture> Fixtures() {
    const TestArchive plain({TestEntry("a.txt", "alpha"), TestEntry("sub/b.txt", "bravo bravo", true)});
    TestArchive zip64 = plain;
    zip64.zip64End = true;
    // Two records share one local header.
    TestArchive overlapping({TestEntry("a.txt", "alpha"), TestEntry("b.txt", "alpha")});
    overlapping.entries[1].localHeaderAt = 0;
    // Written by the library with a password, on a disk file.
    TempDir dir;
    // The folder goes away when the function returns; the rows below keep the file's bytes, not
    // its path.
    const std::string encryptedPath = dir / "e.zip";
    {
        // The password is in use only inside these braces. The second entry is added after them,
        // so the archive mixes an encrypted entry with a plain one.
        PasswordInUse password("pw");
        QuilvarDLL_AddMemory(encryptedPath.c_str(), "a.txt", "secret", 6);
    }
    QuilvarDLL_AddMemory(encryptedPath.c_str(), "sub/b.txt", "open", 4);
    std::string damaged = BuildZip(plain);
    // The end record is the last 22 bytes when there is no archive comment, and the directory's
    // offset starts 16 bytes into it. Flipping this bit of the lowest byte moves the offset by 64.
    damaged[damaged.size() - 22 + 16] ^= 0x40;  // the directory's offset points elsewhere
    return {
        {"nothing held", std::nullopt},
        {"two entries", BuildZip(plain)},
        {"empty archive", EmptyZip()},
        {"0-byte block", std::string()},
        {"not an archive", std::string("these bytes are no archive at all")},
        {"damaged directory offset", damaged},
        {"overlapping entries", BuildZip(overlapping)},
        {"zip64 end record", BuildZip(zip64)},
        {"behind a prefix", std::string(1000, 'x') + BuildZip(plain)},
        {"encrypted, with its password", ReadFile(encryptedPath), "pw"},
        {"encrypted, no password", ReadFile(encryptedPath)},
    };
}

// First in this file, so that it runs before any test holds an archive.
TEST(HeldNames, AreOnlyPathsUntilAnArchiveIsHeld) {
    // The switch from path to held name is made once for the whole process, so the test can only
    // run while no earlier test has made it.
    if (quilvar::held::IsName("?held:plain.zip")) GTEST_SKIP() << "another test of this run held an archive first";
#if defined(_WIN32)
    GTEST_SKIP() << "no Windows path holds a \"?\": there is no such file to find";
#else
    TempDir dir;
    // The name is used as a relative path, so the current folder has to be the temporary one for
    // the file to land there.
    const fs::path saved = fs::current_path();
    fs::current_path(dir.Path());
    // A caller that never holds an archive: such a name is a file's, as any other.
    EXPECT_EQ(QuilvarDLL_AddMemory("?held:plain.zip", "a.txt", "alpha", 5), 1);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:plain.zip"), 1);
    const std::string before = ReadFile((dir.Path() / "?held:plain.zip").string());
    // From the first hold on it names a held archive, and the file is out of reach.
    EXPECT_EQ(QuilvarDLL_HoldArchive("?held:other.zip", nullptr, -1), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:plain.zip"), -1);
    // The update starts a new held archive. It holds b.txt alone, which shows that the entry was
    // not added to the file with a.txt.
    EXPECT_EQ(QuilvarDLL_AddMemory("?held:plain.zip", "b.txt", "bravo", 5), 1);
    EXPECT_EQ(EntriesOf("?held:plain.zip"), "1 b.txt=5:bravo");
    EXPECT_EQ(ReadFile((dir.Path() / "?held:plain.zip").string()), before);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"?held:plain.zip"});
    // Must happen before dir is destroyed at the end of the test, as its folder is the process's
    // current one until then.
    fs::current_path(saved);
#endif
}

class HeldArchives : public ::testing::Test {
protected:
    // Held names are recognised from the first call on, also when this test runs alone.
    void SetUp() override { QuilvarDLL_HoldArchive("?held:", nullptr, -1); }
    void TearDown() override { ResetLibrary(); }
    TempDir dir;
};

TEST_F(HeldArchives, EveryReaderAnswersAsOnAFileOfTheSameBytes) {
    int round = 0;
    for (const Fixture &fixture : Fixtures()) {
        SCOPED_TRACE(fixture.label);
        const std::string file = dir / ("f" + std::to_string(++round) + ".zip");
        const std::string name = "?held:r" + std::to_string(round) + ".zip";
        if (fixture.bytes) {
            dir.WriteFile(fs::path(file).filename().string(), *fixture.bytes);
            ASSERT_TRUE(Hold(name, *fixture.bytes));
        }
        // Stays in use for all the transcripts of this round, so the file and the held name are
        // read under the same password.
        PasswordInUse password(fixture.password);
        // Each transcript gets an output folder of its own, because it ends with a listing of that
        // folder and files left by another run would show up in it.
        const std::string fromFile = ReadTranscript(file, dir.Path() / ("out-file" + std::to_string(round)));
        const std::string fromHeld = ReadTranscript(name, dir.Path() / ("out-held" + std::to_string(round)));
        EXPECT_EQ(fromHeld, fromFile);
        // Twice: the second goes through the index kept with the bytes.
        EXPECT_EQ(ReadTranscript(name, dir.Path() / ("again" + std::to_string(round))), fromFile);
        if (fixture.bytes) {
            EXPECT_EQ(Held(name), fixture.bytes) << "a reader changed the held bytes";
        }
    }
    // The table is not vacuous: readers do read the held archives.
    ASSERT_TRUE(Hold("?held:sure.zip", BuildZip(TestArchive({TestEntry("a.txt", "alpha")}))));
    EXPECT_EQ(EntriesOf("?held:sure.zip"), "1 a.txt=5:alpha");
    // The entry was built as sub/b.txt; the readers give it back with a backslash.
    EXPECT_EQ(EntriesOf("?held:r2.zip"), "2 a.txt=5:alpha sub\\b.txt=11:bravo bravo");
    EXPECT_EQ(EntriesOf("?held:r9.zip"), "2 a.txt=5:alpha sub\\b.txt=11:bravo bravo");
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:r4.zip"), -1);  // the 0-byte block
}

struct Writer {
    const char *label;
    // The answer is a single number, so that file and held name can be compared directly. The
    // session writers fold two results into it, ten times that of the compress call plus that of
    // the close or abandon: 0 and 0 give 0, while 0 and a close of -1 give -1.
    std::function<int64_t(const std::string &archive, const std::string &content)> write;
};

// Position counts here as well: the last test looks up its archives by number, with AddMemory as 1
// and the session in mode 2 as 6.
std::vector<Writer> Writers() {
    return {
        {"AddMemory", [](const std::string &a,
                         const std::string &) { return QuilvarDLL_AddMemory(a.c_str(), "m.txt", "memory", 6); }},
        {"AddFile", [](const std::string &a,
                       const std::string &c) { return QuilvarDLL_AddFile(a.c_str(), (c + "/c.txt").c_str(), 0, 0); }},
        {"AddFiles",
         [](const std::string &a, const std::string &c) {
             return QuilvarDLL_AddFiles(a.c_str(), (c + "/*.*").c_str(), 1, 1, 0);
         }},
        {"session, mode 0",
         [](const std::string &a, const std::string &) -> int64_t {
             if (QuilvarDLL_Archive_Create(a.c_str(), 0) == 0) return -10;
             const int32_t added = QuilvarDLL_Archive_CompressMem("s.txt", "session", 7);
             return added * 10 + QuilvarDLL_Archive_Close("made here");
         }},
        {"session, mode 1",
         [](const std::string &a, const std::string &) -> int64_t {
             // Modes 1 and 2 need an archive to be there. For the fixture that holds nothing both
             // sides must therefore answer -10.
             if (QuilvarDLL_Archive_Create(a.c_str(), 1) == 0) return -10;
             const int32_t added = QuilvarDLL_Archive_CompressMem("s.txt", "behind", 6);
             return added * 10 + QuilvarDLL_Archive_Close(nullptr);
         }},
        {"session, mode 2",
         [](const std::string &a, const std::string &c) -> int64_t {
             if (QuilvarDLL_Archive_Create(a.c_str(), 2) == 0) return -10;
             const int32_t added = QuilvarDLL_Archive_Compress((c + "/c.txt").c_str(), 0, 0);
             return added * 10 + QuilvarDLL_Archive_Close("");
         }},
        {"session, abandoned",
         [](const std::string &a, const std::string &) -> int64_t {
             if (QuilvarDLL_Archive_Create(a.c_str(), 2) == 0) return -10;
             const int32_t added = QuilvarDLL_Archive_CompressMem("s.txt", "dropped", 7);
             // The entry was accepted, but the abandon throws it away, so the archive must come
             // out with the bytes it went in with.
             return added * 10 + QuilvarDLL_Archive_Abandon();
         }},
    };
}

TEST_F(HeldArchives, EveryWriterAnswersAsOnAFileOfTheSameBytes) {
    const std::string content = dir / "content";
    // The content is written once and only read by the writers, so all rounds can share it.
    dir.WriteFile("content/c.txt", "from a file");
    dir.WriteFile("content/deeper/d.txt", "deeper");
    int round = 0;
    for (const Writer &writer : Writers()) {
        for (const Fixture &fixture : Fixtures()) {
            SCOPED_TRACE(std::string(writer.label) + ", " + fixture.label);
            // Seven writers times eleven fixtures make 77 rounds. Each has its own file and held
            // name, because a writer changes what it is given.
            const std::string file = dir / ("w" + std::to_string(++round) + ".zip");
            const std::string name = "?held:w" + std::to_string(round) + ".zip";
            if (fixture.bytes) {
                dir.WriteFile(fs::path(file).filename().string(), *fixture.bytes);
                ASSERT_TRUE(Hold(name, *fixture.bytes));
            }
            PasswordInUse password(fixture.password);
            const int64_t onFile = writer.write(file, content);
            const int64_t onHeld = writer.write(name, content);
            EXPECT_EQ(onHeld, onFile);
            const bool fileExists = fs::exists(file);
            const std::optional<std::string> held = Held(name);
            // An ASSERT, since the checks below read through held. When the writer made no file
            // there must be nothing held either, and the round ends there.
            ASSERT_EQ(held.has_value(), fileExists);
            if (!fileExists) continue;
            const std::string fileBytes = ReadFile(file);
            // The held bytes changed exactly when the file did, to what the readers read alike.
            EXPECT_EQ(*held == fixture.bytes.value_or(""), fileBytes == fixture.bytes.value_or(""));
            // Size and entries are compared rather than the bytes, so details that may differ
            // between two runs of a writer do not matter.
            EXPECT_EQ(held->size(), fileBytes.size());
            EXPECT_EQ(EntriesOf(name), EntriesOf(file));
        }
    }
    // Writes did reach the held archives.
    EXPECT_EQ(EntriesOf("?held:w1.zip"), "1 m.txt=6:memory");
    EXPECT_EQ(EntriesOf("?held:w2.zip"), "3 a.txt=5:alpha sub\\b.txt=11:bravo bravo m.txt=6:memory");
}

TEST_F(HeldArchives, ACopiedOutArchiveIsReadByOtherTools) {
    if (!PeersAvailable()) GTEST_SKIP() << "the peers are Linux programs (Python, unzip, 7z)";
    const std::string name = "?held:peers.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(name.c_str(), "a.txt", "alpha", 5), 1);
    const std::string content = dir.WriteFile("c/big.txt", std::string(100000, 'q'));
    ASSERT_EQ(QuilvarDLL_AddFile(name.c_str(), content.c_str(), 0, 0), 1);
    // Mode 2 adds to what is already held, so the three entries come from three different ways of
    // writing.
    ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 2), 0);
    // Given with a backslash, the name is stored with a forward slash, as the list from Python
    // below shows. Success is 0 here but 1 for AddMemory.
    ASSERT_EQ(QuilvarDLL_Archive_CompressMem("sub\\s.txt", "session", 7), 0);
    ASSERT_EQ(QuilvarDLL_Archive_Close("a comment"), 0);
    // value() throws when nothing is held, which fails the test at this point instead of handing
    // an empty file to the tools.
    const std::string copied = dir.WriteFile("copied.zip", Held(name).value());
    EXPECT_EQ(PythonEntries(copied),
              (std::map<std::string, std::string>{
                  {"a.txt", "alpha"}, {"big.txt", std::string(100000, 'q')}, {"sub/s.txt", "session"}}));
    EXPECT_TRUE(UnzipAccepts(copied));
    // "t" makes 7z test the archive without extracting it.
    const CommandResult sevenZip = quilvar::test::Run({"7z", "t", copied});
    EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
}

TEST_F(HeldArchives, BadArguments) {
    const std::string bytes = EmptyZip();
    // Still all zero when the short copy runs: the cases before it either fail or pass a null
    // buffer. The checks after the loop depend on that.
    char buffer[64] = {};
    struct Case {
        const char *label;
        std::function<int32_t()> call;
        int32_t expected;
        int32_t cause;  // -1: not checked
    };
    // Held before the cases run, because several of them copy it. ?held:neg.zip must stay empty
    // throughout, so that "nothing held" remains true for its rows.
    ASSERT_TRUE(Hold("?held:args.zip", bytes));
    // An empty archive is 22 bytes, a bare end record. For a copy, -1 means nothing is held under
    // the name and -2 that buffer and length do not go together. A hold treats -1 as a drop but
    // refuses lower lengths with 0. A copy answers with the whole size even when the buffer is
    // shorter, so the caller can tell that it was cut.
    const std::vector<Case> cases = {
        {"hold, null name", [&] { return QuilvarDLL_HoldArchive(nullptr, bytes.data(), 22); }, 0,
         QUILVAR_CAUSE_NAME_REFUSED},
        {"hold, no prefix", [&] { return QuilvarDLL_HoldArchive("args.zip", bytes.data(), 22); }, 0,
         QUILVAR_CAUSE_NAME_REFUSED},
        {"hold, the prefix in another case", [&] { return QuilvarDLL_HoldArchive("?HELD:args.zip", bytes.data(), 22); },
         0, QUILVAR_CAUSE_NAME_REFUSED},
        {"hold, length -2", [&] { return QuilvarDLL_HoldArchive("?held:neg.zip", bytes.data(), -2); }, 0, -1},
        {"hold, lowest length", [&] { return QuilvarDLL_HoldArchive("?held:neg.zip", bytes.data(), INT32_MIN); }, 0,
         -1},
        {"drop, nothing held", [] { return QuilvarDLL_HoldArchive("?held:neg.zip", nullptr, 0); }, 0,
         QUILVAR_CAUSE_NO_SUCH_FILE},
        {"drop by -1, nothing held", [&] { return QuilvarDLL_HoldArchive("?held:neg.zip", bytes.data(), -1); }, 0, -1},
        {"drop, null name", [] { return QuilvarDLL_HoldArchive(nullptr, nullptr, -1); }, 0, QUILVAR_CAUSE_NAME_REFUSED},
        {"copy, null name", [&] { return QuilvarDLL_CopyHeldArchive(nullptr, buffer, 64); }, -1,
         QUILVAR_CAUSE_NO_SUCH_FILE},
        {"copy, no prefix", [&] { return QuilvarDLL_CopyHeldArchive("args.zip", buffer, 64); }, -1, -1},
        {"copy, nothing held", [&] { return QuilvarDLL_CopyHeldArchive("?held:neg.zip", buffer, 64); }, -1, -1},
        {"copy, null buffer, length 1", [] { return QuilvarDLL_CopyHeldArchive("?held:args.zip", nullptr, 1); }, -2,
         -1},
        {"copy, negative length", [&] { return QuilvarDLL_CopyHeldArchive("?held:args.zip", buffer, -1); }, -2, -1},
        {"copy, negative length, null buffer", [] { return QuilvarDLL_CopyHeldArchive("?held:args.zip", nullptr, -5); },
         -2, -1},
        {"copy, the size only", [] { return QuilvarDLL_CopyHeldArchive("?held:args.zip", nullptr, 0); }, 22, -1},
        {"copy, a short buffer gives the whole size",
         [&] { return QuilvarDLL_CopyHeldArchive("?held:args.zip", buffer, 4); }, 22, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), c.expected);
        if (c.cause >= 0) {
            // Asked straight after the call, before the next export can record a cause of its own.
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), c.cause);
        }
    }
    EXPECT_EQ(std::string(buffer, 4), bytes.substr(0, 4));
    EXPECT_EQ(buffer[4], '\0') << "copied past the length given";
    EXPECT_EQ(Held("?held:args.zip"), bytes);
    // The holds refused for their length left nothing behind under this name.
    EXPECT_EQ(Held("?held:neg.zip"), std::nullopt);
    // A drop by a null block, and by -1, each of what is there.
    EXPECT_EQ(QuilvarDLL_HoldArchive("?held:args.zip", nullptr, 22), 1);
    EXPECT_EQ(Held("?held:args.zip"), std::nullopt);
    ASSERT_TRUE(Hold("?held:args.zip", bytes));
    EXPECT_EQ(QuilvarDLL_HoldArchive("?held:args.zip", bytes.data(), -1), 1);
    EXPECT_EQ(QuilvarDLL_CopyHeldArchive("?held:args.zip", nullptr, 0), -1);
    // A held name never reaches the file system: nothing held is "no such file", never a file.
    const std::vector<std::pair<const char *, std::function<int64_t()>>> missing = {
        {"GetFileCount", [] { return QuilvarDLL_GetFileCount("?held:args.zip") + 1; }},
        {"ExtractMemory", [&] { return QuilvarDLL_ExtractMemory("?held:args.zip", 0, buffer, 64); }},
        {"Archive_Read", [] { return static_cast<int64_t>(QuilvarDLL_Archive_Read("?held:args.zip")); }},
        {"Archive_Create, mode 2", [] { return static_cast<int64_t>(QuilvarDLL_Archive_Create("?held:args.zip", 2)); }},
        {"Archive_Create, mode 1", [] { return static_cast<int64_t>(QuilvarDLL_Archive_Create("?held:args.zip", 1)); }},
    };
    // The expected answer is 0 for all rows. GetFileCount answers -1 for a missing archive, so its
    // row adds 1 to fit the others.
    for (const auto &[label, call] : missing) {
        SCOPED_TRACE(label);
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NO_SUCH_FILE);
    }
    // Holding does not look at the bytes: these are accepted, and only the first reader reports
    // them as damaged.
    ASSERT_TRUE(Hold("?held:damaged.zip", "no archive"));
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:damaged.zip"), -1);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_DAMAGED);
    EXPECT_EQ(Held("?held:args.zip"), std::nullopt);
    // Names are bytes, whatever the text encoding would make of them: a stray 0xE9 and the
    // UTF-8 of the character it stands for in code page 1252 are two archives.
    ASSERT_TRUE(Hold("?held:\xE9.zip", bytes));
    ASSERT_TRUE(Hold("?held:\xC3\xA9.zip", BuildZip(TestArchive({TestEntry("a.txt", "alpha")}))));
    // One archive is empty and the other has an entry, so the count alone tells which of the two
    // names was found.
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:\xE9.zip"), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:\xC3\xA9.zip"), 1);
    // 65001 is the code page number of UTF-8, in which a lone 0xE9 is no valid character. The name
    // must still find its archive, both for reading and for the update below.
    QuilvarDLL_SetTextEncoding(65001);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:\xE9.zip"), 0);
    EXPECT_EQ(QuilvarDLL_AddMemory("?held:\xE9.zip", "b.txt", "b", 1), 1);
    QuilvarDLL_SetTextEncoding(0);
    EXPECT_EQ(EntriesOf("?held:\xE9.zip"), "1 b.txt=1:b");
    // The entry added above went to the other name only, so the two were not merged by the change
    // of encoding.
    EXPECT_EQ(EntriesOf("?held:\xC3\xA9.zip"), "1 a.txt=5:alpha");
    // Another case or a trailing character is another archive.
    ASSERT_TRUE(Hold("?held:Case.zip", bytes));
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:case.zip"), -1);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:Case.zip "), -1);
    EXPECT_EQ(QuilvarDLL_GetFileCount("?held:Case.zip"), 0);
}

// A writer's new bytes go in place whole at the commit; until then, and after any failure,
// the held bytes are as they were.
TEST_F(HeldArchives, FailedAndAbandonedWritersLeaveTheHeldBytes) {
    // All cases work on this one name, so each must leave the bytes as it found them or the next
    // one starts wrong.
    const std::string name = "?held:kept.zip";
    const std::string before = BuildZip(TestArchive({TestEntry("a.txt", "alpha")}));
    ASSERT_TRUE(Hold(name, before));
    struct Case {
        const char *label;
        std::function<void()> write;
    };
    const std::string missing = dir / "missing.txt";
    // A ZIP entry states the length of its name in 16 bits, at most 65535, so a name of 70000
    // bytes cannot be written.
    const std::vector<Case> cases = {
        {"AddFile of a missing file", [&] { EXPECT_EQ(QuilvarDLL_AddFile(name.c_str(), missing.c_str(), 0, 0), 0); }},
        {"AddMemory, a name too long",
         [&] { EXPECT_EQ(QuilvarDLL_AddMemory(name.c_str(), std::string(70000, 'n').c_str(), "x", 1), 0); }},
        {"a session abandoned",
         [&] {
             ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 2), 0);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("b.txt", "bravo", 5), 0);
             EXPECT_EQ(Held(name), before) << "the session's bytes showed before its commit";
             EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
         }},
        {"another hold during a session",
         [&] {
             ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 2), 0);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("b.txt", "bravo", 5), 0);
             // A hold does not wait for the session's turn as an update would, and it succeeds.
             // The bytes are the same as before, yet the close must fail: a new hold counts as a
             // change whatever it contains.
             ASSERT_TRUE(Hold(name, before));  // the commit must not undo it
             EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), -1);
             EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_CHANGED_BY_ANOTHER);
         }},
        {"mode 0 abandoned",
         [&] {
             // Mode 0 can open a session over an archive that is already held, so the old bytes
             // must survive until a commit and come through the abandon untouched.
             ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 0), 0);
             EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        c.write();
        EXPECT_EQ(Held(name), before);
        EXPECT_EQ(EntriesOf(name), "1 a.txt=5:alpha");
    }
}

// Updates of one held name take turns between threads: none is lost, none fails.
TEST_F(HeldArchives, WritersOnOtherThreadsTakeTurns) {
    const std::string name = "?held:turns.zip";
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and round together make each name unique, so each successful call adds
                // one more entry to the count.
                const std::string entry = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (QuilvarDLL_AddMemory(name.c_str(), entry.c_str(), entry.data(),
                                         static_cast<int32_t>(entry.size())) != 1)
                    ++failed;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    // 4 * 25 = 100. If two threads had started from the same old bytes, the later commit would
    // have wiped out the other's entry and the count would be lower.
    EXPECT_EQ(QuilvarDLL_GetFileCount(name.c_str()), kThreads * kEach);
}

TEST_F(HeldArchives, TheSessionHoldsItsTurn) {
    const std::string name = "?held:session.zip";
    ASSERT_NE(QuilvarDLL_Archive_Create(name.c_str(), 0), 0);
    // This process's session holds the turn: another update fails at once, on any thread.
    EXPECT_EQ(QuilvarDLL_AddMemory(name.c_str(), "x", "x", 1), 0);
    // Neither answer of AddMemory is -5, so the value would show that the thread never made its
    // call.
    int32_t fromThread = -5;
    // Joined within the same statement, so fromThread is final before it is read.
    std::thread([&] { fromThread = QuilvarDLL_AddMemory(name.c_str(), "y", "y", 1); }).join();
    EXPECT_EQ(fromThread, 0);
    // Another held name is another archive.
    EXPECT_EQ(QuilvarDLL_AddMemory("?held:other.zip", "z", "z", 1), 1);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("s", "s", 1), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    // Only the session's own entry is there: the two refused updates were not kept back and
    // applied later.
    EXPECT_EQ(EntriesOf(name), "1 s=1:s");
}

// A reader on another thread gets the old bytes or the new, whole, and a drop or a commit
// never frees bytes it reads (the sanitizer builds see any use after free).
TEST_F(HeldArchives, ReadersOnOtherThreadsSeeWholeVersions) {
    const std::string name = "?held:versions.zip";
    // The writer only adds behind this entry, so index 0 must give "entry 0" in each version the
    // reader can meet.
    const std::string first = BuildZip(TestArchive({TestEntry("entry 0", "entry 0")}));
    ASSERT_TRUE(Hold(name, first));
    std::vector<std::string> versions{first};
    std::atomic<bool> done{false};
    // Filled by the reader alone and read by the main thread only after the join, so it needs no
    // lock; versions belongs to the main thread alone.
    std::vector<std::string> seen;
    std::atomic<int> wrongCounts{0}, wrongContent{0}, rounds{0};
    std::thread reader([&] {
        std::string buffer(1 << 16, '\0');
        int32_t lastCount = 0;
        while (!done.load()) {
            const int32_t size = QuilvarDLL_CopyHeldArchive(name.c_str(), buffer.data(),
                                                            static_cast<int32_t>(buffer.size()));
            // The answer is the whole size even if the buffer is too short. Such a copy would be
            // cut off and is left out, as it could match no version.
            if (size >= 0 && static_cast<size_t>(size) <= buffer.size())
                seen.emplace_back(buffer, 0, static_cast<size_t>(size));
            const int32_t count = QuilvarDLL_GetFileCount(name.c_str());
            // Each call may meet a newer version than the one before it, so the results are not
            // compared with one another. But entries are only added, so a count must never fall.
            if (count < lastCount) ++wrongCounts;
            lastCount = count;
            char block[16] = {};
            const int32_t got = QuilvarDLL_ExtractMemory(name.c_str(), 0, block, sizeof block);
            if (std::string(block, got > 0 ? static_cast<size_t>(got) : 0) != "entry 0") ++wrongContent;
            // The writer waits for this number to change before it commits again, so the reader
            // has finished at least one round after each commit.
            ++rounds;
        }
    });
    for (int i = 1; i < 200; ++i) {
        const std::string entry = "entry " + std::to_string(i);
        ASSERT_EQ(QuilvarDLL_AddMemory(name.c_str(), entry.c_str(), entry.data(), static_cast<int32_t>(entry.size())),
                  1);
        // This thread is the only writer, so what it reads back here is the version it has just
        // committed, and the list misses none.
        versions.push_back(Held(name).value());
        // The reader goes on meanwhile; the next commit comes at any point of its round.
        for (const int at = rounds.load(); rounds.load() == at;) std::this_thread::yield();
    }
    done = true;
    reader.join();
    const std::set<std::string> known(versions.begin(), versions.end());
    for (const std::string &copy : seen) EXPECT_EQ(known.count(copy), 1u) << "a copy that is no whole version";
    // Without a single copy the loop above would have checked nothing.
    EXPECT_GT(seen.size(), 0u);
    EXPECT_EQ(wrongCounts.load(), 0);
    EXPECT_EQ(wrongContent.load(), 0);
}

TEST_F(HeldArchives, ADropWhileOthersRead) {
    const std::string name = "?held:dropped.zip";
    const std::string bytes = BuildZip(TestArchive({TestEntry("a.txt", std::string(5000, 'a'), true)}));
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::string block(5000, '\0');
            while (!done.load()) {
                const int32_t got = QuilvarDLL_ExtractMemory(name.c_str(), 0, block.data(), 5000);
                // There are two right answers: 0 while nothing is held, or all 5000 bytes with the
                // right content. Anything in between would be a read cut short by a drop.
                if (got != 0 && (got != 5000 || block != std::string(5000, 'a'))) ++wrong;
                const int32_t count = QuilvarDLL_GetFileCount(name.c_str());
                // -1 while the archive is dropped, 1 while it is held; a count of 0 would mean
                // that a reader met something half made.
                if (count != -1 && count != 1) ++wrong;
            }
        });
    }
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(Hold(name, bytes));
        // Gives the readers a chance to run while the archive is held, so that the drop below can
        // fall into the middle of a read.
        std::this_thread::yield();
        // The answer 1 says that there was something to drop, so each hold of this loop is matched
        // by exactly one drop.
        ASSERT_EQ(QuilvarDLL_HoldArchive(name.c_str(), nullptr, -1), 1);
    }
    done = true;
    for (std::thread &thread : readers) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Held archives keep their index beside their bytes: file archives used meanwhile, more
// than the cache holds, make none of them walk again.
TEST_F(HeldArchives, HeldIndexesStayWarmBesideTheFileCache) {
    std::vector<std::string> held, files;
    for (int i = 0; i < 6; ++i) {
        held.push_back("?held:warm" + std::to_string(i) + ".zip");
        ASSERT_TRUE(Hold(held.back(), BuildZip(TestArchive({TestEntry("h" + std::to_string(i), "held")}))));
    }
    // Just as many files as the cache has places. If the held archives took places too, files
    // would be pushed out and the count checked below would be off.
    for (int i = 0; i < static_cast<int>(quilvar::kIndexedArchives); ++i)
        files.push_back(dir.WriteFile("file" + std::to_string(i) + ".zip",
                                      BuildZip(TestArchive({TestEntry("f" + std::to_string(i), "file")}))));
    // Looking for a name that is not there makes the index of each held archive before the
    // starting number is taken.
    for (const std::string &name : held) ASSERT_EQ(QuilvarDLL_FindFile(name.c_str(), "nothing"), -1);
    const uint64_t made = quilvar::held::IndexesKept();
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(QuilvarDLL_FindFile(held[i].c_str(), ("h" + std::to_string(i)).c_str()), 0);
            // File i is used beside held archive i, so files beyond the number of held archives
            // are not opened here. The count checked after the loop needs all of them opened, so
            // held must be at least as long as files.
            if (i < files.size()) {
                EXPECT_EQ(QuilvarDLL_GetFileCount(files[i].c_str()), 1);
            }
        }
    }
    EXPECT_EQ(quilvar::held::IndexesKept(), made) << "a held archive was walked again";
    EXPECT_EQ(quilvar::IndexedArchiveCount(), files.size()) << "held archives took places in the file cache";
    // A commit makes a new version, whose index is made once.
    ASSERT_EQ(QuilvarDLL_AddMemory(held[0].c_str(), "more", "more", 4), 1);
    EXPECT_EQ(QuilvarDLL_FindFile(held[0].c_str(), "more"), 1);
    EXPECT_EQ(QuilvarDLL_FindFile(held[0].c_str(), "h0"), 0);
    // Two lookups in the new version have added just one index: the first made it and the second
    // used it again.
    EXPECT_EQ(quilvar::held::IndexesKept(), made + 1);
}

// Writers on held names make no file, rename none and remove none: scripts/held-strace.sh
// runs this test under strace, with TMPDIR and the current folder unwritable, and finds
// no such call between the two markers; content files are only read.
// (No temporary folder of its own: under the script there is none to be had.)
TEST(HeldWriters, TouchNoFileSystem) {
    const char *contentFolder = std::getenv("QUILVAR_HELD_CONTENT");
    // Optional, so that no temporary folder is made when the environment names a content folder.
    std::optional<TempDir> dir;
    if (contentFolder == nullptr) {
        dir.emplace();
        dir->WriteFile("held-content/c.txt", "from a file");
    }
    const std::string content = contentFolder != nullptr ? std::string(contentFolder) : (*dir / "held-content");
    // What a first call does once (the time zone, the thread's areas) comes before the markers.
    ASSERT_TRUE(Hold("?held:warmup.zip", EmptyZip()));
    ASSERT_EQ(QuilvarDLL_AddMemory("?held:warmup.zip", "w", "w", 1), 1);
    ASSERT_EQ(QuilvarDLL_GetFileCount("?held:warmup.zip"), 1);
    // The answer is thrown away. The call is made for the lookup of a path that is easy to find in
    // the trace, where it marks the start and end of the stretch to examine.
    const auto marker = [](const char *name) { static_cast<void>(fs::exists(fs::path(name))); };
    marker("/quilvar-held-strace-begin");
    const std::string two = BuildZip(TestArchive({TestEntry("a.txt", "alpha"), TestEntry("b.txt", "bravo")}));
    int round = 0;
    for (const Writer &writer : Writers()) {
        const std::string name = "?held:strace" + std::to_string(++round) + ".zip";
        // The result is not checked, because modes 1 and 2 refuse a name under which nothing is
        // held.
        writer.write(name, content);  // nothing held: made, or refused
        // Replaces whatever the first write left behind, so that the contents checked at the end
        // do not depend on it.
        ASSERT_TRUE(Hold(name, two));
        // A session that could not be created answers -10, and one whose compress succeeded but
        // whose commit gave -1 answers -1, so a negative number is a failure.
        EXPECT_GE(writer.write(name, content), 0) << writer.label;
    }
    marker("/quilvar-held-strace-end");
    EXPECT_EQ(EntriesOf("?held:strace1.zip"), "3 a.txt=5:alpha b.txt=5:bravo m.txt=6:memory");
    // The sixth writer is the session in mode 2, which reads c.txt from the content folder. A
    // folder named by the environment must therefore hold that file with exactly this text.
    EXPECT_EQ(EntriesOf("?held:strace6.zip"), "3 a.txt=5:alpha b.txt=5:bravo c.txt=11:from a file");
    // Called here because this test uses no fixture whose TearDown would do it.
    ResetLibrary();
}

}  // namespace
