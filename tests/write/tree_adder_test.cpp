/*
 * Checks what QuilvarDLL_AddFiles stores when it walks a folder by pattern: which files match,
 * under which names, in what order, and what the callbacks and the return value say of it. A test
 * builds a small tree in a temporary folder, makes the call, and reads the archive back from its
 * raw headers, often with the peers' verdict as well. The recording callbacks append to one shared
 * list, Calls(), and settings and working directory belong to the process, so the fixture restores
 * them around each test. The POSIX tests at the end cover names that cannot be stored faithfully,
 * also through the single-file and session calls.
 */
#include "tree_adder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "file_writer.h"
#include "library_state.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace {

using namespace quilvar::test::writing;
using quilvar::PendingFiles;
using quilvar::State;
using quilvar::test::TempDir;

// Passed to AddFiles as the caller's value and expected unchanged in each callback.
constexpr intptr_t kUser = 42;

// The stored form of a folder's path as the start of its entries' names.
std::string StoredPrefix(std::string folder) {
    // A folder a\b becomes "a/b/", so a file's full stored name is this prefix and its path below
    // the folder.
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder + "/";
}

class TreeAdderTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override {
        ResetSettings();
        // AddFiles keeps the files it still has to add in library state. Checking here makes the
        // test that left some behind fail, not a later one.
        EXPECT_TRUE(PendingFiles().files.empty()) << "the list is empty between calls";
        std::error_code ignored;
        // TearDown runs before the members are destroyed, so the process is out of the temporary
        // folder before dir goes. The error code form keeps a failure from throwing.
        fs::current_path(startedIn, ignored);
    }
    // base/top.txt, base/top.doc, base/sub/inner.txt, base/sub/deeper/deep.txt
    void MakeTree() {
        // One .txt file at each of three depths, and a .doc that "*.txt" must leave out.
        dir.WriteFile("base/top.txt", "top");
        dir.WriteFile("base/top.doc", "doc");
        dir.WriteFile("base/sub/inner.txt", "inner");
        dir.WriteFile("base/sub/deeper/deep.txt", "deep");
    }
    // The names of the folder's files in the order the system lists them.
    std::vector<std::string> ListedFiles(const std::string &folder) {
        // The system's order need not be alphabetical, so tests that check order ask for it here
        // instead of expecting a.txt first.
        std::vector<quilvar::platform::DirectoryEntry> entries;
        EXPECT_TRUE(quilvar::platform::ListDirectory(folder, entries));
        std::vector<std::string> names;
        for (const auto &entry : entries)
            if (!entry.isDirectory) names.push_back(entry.name);
        return names;
    }

    TempDir dir;
    const std::string archive = dir / "tree.zip";
    // Taken when the fixture is built, before a test can change the directory.
    fs::path startedIn = fs::current_path();
};

TEST_F(TreeAdderTest, ProgressAcrossTheBatchAndWithinEachFile) {
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) dir.WriteFile(std::string("files/") + name, "content");
    const std::string folder = dir / "files";
    const std::vector<std::string> order = ListedFiles(folder);
    ASSERT_EQ(order.size(), 3u);
    // Which file comes second is known only after listing, so it is emptied now. Rewriting it adds
    // no name to the folder.
    dir.WriteFile("files/" + order[1], "");  // the second one listed is empty
    // The callbacks report paths with a backslash after the folder, so the expected ones are built
    // that way.
    const auto path = [&](int k) { return folder + "\\" + order[k]; };
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    QuilvarDLL_SetProgressionCallback(RecordProgression);

    // Returns 2 although three entries are stored: the empty file gets its entry, as the
    // comparison with order shows, but does not count.
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (folder + "\\*.txt").c_str(), 0, 0, kUser), 2);
    // A file's progression call comes before its compression calls and gives the share of files
    // counted so far. The empty file does not advance it, so the third file also starts at 1/3.
    // The call with the empty name closes the batch at 100.
    const std::vector<Call> expected = {
        {'P', path(0), 0.0f, kUser},        {'C', path(0), 100.0f, kUser}, {'C', "", 100.0f, kUser},
        {'P', path(1), Share(1, 3), kUser},  // empty: no compression calls, not counted
        {'P', path(2), Share(1, 3), kUser}, {'C', path(2), 100.0f, kUser}, {'C', "", 100.0f, kUser},
        {'P', "", 100.0f, kUser},
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(RawNames(archive), order);
    ExpectPeersAgree(archive);
}

TEST_F(TreeAdderTest, RecursionAndPathModes) {
    // Recursion 0 stays in the folder, 1 and -1 go into subfolders, and 2 also stores entries for
    // the folders. Path mode 0 keeps the bare file name, 1 the path as given, 2 the path below the
    // base folder.
    MakeTree();
    const std::string base = dir / "base";
    const std::string full = StoredPrefix(base);
    // The count returned is of files alone: recursion 2 with path mode 2 stores five names but
    // returns 3. The base folder has an entry only in path mode 1, since relative to itself its
    // name would be empty.
    const struct {
        int32_t recursion, pathMode;
        std::set<std::string> names;
        int32_t added;
    } cases[] = {
        {0, 2, {"top.txt"}, 1},
        {0, 1, {full + "top.txt"}, 1},
        {1, 2, {"top.txt", "sub/inner.txt", "sub/deeper/deep.txt"}, 3},
        {-1, 0, {"top.txt", "inner.txt", "deep.txt"}, 3},
        {2, 2, {"top.txt", "sub/", "sub/inner.txt", "sub/deeper/", "sub/deeper/deep.txt"}, 3},
        {2, 0, {"top.txt", "inner.txt", "deep.txt"}, 3},  // directories have no name of their own
        {2,
         1,
         {full, full + "top.txt", full + "sub/", full + "sub/inner.txt", full + "sub/deeper/",
          full + "sub/deeper/deep.txt"},
         3},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("recursion " + std::to_string(c.recursion) + " path mode " + std::to_string(c.pathMode));
        const std::string target = dir / ("tree" + std::to_string(round++) + ".zip");
        // AddFiles takes the path mode before the recursion, the reverse of the fields' order in
        // the cases.
        EXPECT_EQ(QuilvarDLL_AddFiles(target.c_str(), (base + "\\*.txt").c_str(), c.pathMode, c.recursion, 0), c.added);
        const auto entries = RawEntries(target);
        std::set<std::string> names;
        std::set<std::string> seen;
        for (const RawEntry &entry : entries) {
            names.insert(entry.name);
            const bool directory = entry.name.back() == '/';
            if (directory) {
                EXPECT_EQ(entry.size, 0u) << entry.name;
                // 0x10 is the MS-DOS directory attribute. The date expected below is the first one
                // a DOS field can hold, not the folder's own.
                EXPECT_EQ(entry.externalAttributes & 0x10, 0x10u) << entry.name;
                EXPECT_EQ(entry.dosDate, quilvar::test::DosDate(1980, 1, 1)) << entry.name;
                EXPECT_EQ(entry.dosTime, 0) << entry.name;
                // A directory's record comes before everything in it.
                for (const std::string &earlier : seen)
                    EXPECT_NE(earlier.rfind(entry.name, 0), 0u) << earlier << " before " << entry.name;
            }
            // Added only after the checks, so seen holds just the earlier entries. rfind(name, 0)
            // looks at position 0 alone and returns 0 when an earlier entry starts with this
            // folder's name, which would put the content before its folder.
            seen.insert(entry.name);
        }
        EXPECT_EQ(names, c.names);
        // A set hides duplicates, so the number of entries is compared too.
        EXPECT_EQ(entries.size(), c.names.size());
        ExpectPeersAgree(target);
    }
}

TEST_F(TreeAdderTest, PatternsMatchBaseNameAndExtensionApart) {
    for (const char *name : {"a.txt", "B.TXT", "c.txt.bak", "d.bak.txt", "noext", "e.TxT", "ab.doc"})
        dir.WriteFile(std::string("files/") + name, name);
    // A name splits at its last dot: d.bak.txt has extension txt and matches "*.txt", c.txt.bak
    // does not. A pattern without a dot takes only names without an extension, while "*.*" takes
    // those as well. Case makes no difference.
    const struct {
        const char *pattern;
        std::set<std::string> names;
    } cases[] = {
        {"*.txt", {"a.txt", "B.TXT", "d.bak.txt", "e.TxT"}},
        {"*", {"noext"}},
        {"*.*", {"a.txt", "B.TXT", "c.txt.bak", "d.bak.txt", "noext", "e.TxT", "ab.doc"}},
        {"a*.*", {"a.txt", "ab.doc"}},
        {"*.bak", {"c.txt.bak"}},
        {"none.*", {}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string target = dir / ("p" + std::to_string(round++) + ".zip");
        const std::string pattern = dir / "files" + "\\" + c.pattern;
        // The files hold their own names as content, so none is empty and each match counts.
        EXPECT_EQ(QuilvarDLL_AddFiles(target.c_str(), pattern.c_str(), 0, 0, 0), static_cast<int32_t>(c.names.size()));
        const auto names = RawNames(target);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
    }
}

TEST_F(TreeAdderTest, NothingToAdd) {
    dir.WriteFile("files/a.doc", "doc");
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    QuilvarDLL_SetProgressionCallback(RecordProgression);
    // A result of 0 does not mean that nothing happened: the archive is created even when no file
    // matches, or when the folder does not exist, as in the next call.
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "files" + "\\*.txt").c_str(), 0, 2, 0), 0);
    EXPECT_EQ(QuilvarDLL_GetFileCount(archive.c_str()), 0) << "created, empty";
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "nowhere" + "\\*.*").c_str(), 0, 2, 0), 0);
    // With no files there is not even the closing progression call.
    EXPECT_TRUE(Calls().empty());

    // An archive that cannot be opened: nothing is walked.
    const std::string notes = dir.WriteFile("files/notes.zip", "not an archive");
    // files/a.doc matches "*.*", so a walk would have produced callbacks. The result is 0 here as
    // well, but the file at the archive's path keeps its bytes.
    EXPECT_EQ(QuilvarDLL_AddFiles(notes.c_str(), (dir / "files" + "\\*.*").c_str(), 0, 2, 0), 0);
    EXPECT_EQ(quilvar::test::ReadFile(notes), "not an archive");
    EXPECT_TRUE(Calls().empty());
}

TEST_F(TreeAdderTest, TheArchiveInTheTreeIsLeftOut) {
    dir.WriteFile("files/a.txt", "a");
    dir.WriteFile("files/b.txt", "b");
    // Lies in the walked folder and matches "*.*", so only its being the target keeps it out.
    const std::string inside = dir / "files/inside.zip";
    for (const char *password : {"", "pw"}) {
        SCOPED_TRACE(password);
        QuilvarDLL_SetArchivePassword(password);
        QuilvarDLL_SetProgressionCallback(RecordProgression);
        // Without this the second round would count the first one's three calls too.
        Calls().clear();
        EXPECT_EQ(QuilvarDLL_AddFiles(inside.c_str(), (dir / "files" + "\\*.*").c_str(), 0, 0, 0), 2);
        EXPECT_EQ(Calls().size(), 3u) << "a, b and the end: the archive is no record";
        const auto names = RawNames(inside);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "b.txt"}));
        ExpectPeersAgree(inside, password);
        // The second round must start without an archive, or the first round's entries would still
        // be in it.
        fs::remove(inside);
    }
}

TEST_F(TreeAdderTest, RelativeBasesAndBarePatterns) {
    // The names repeat the base folder's "d" further in, to catch a prefix removed in the wrong
    // place.
    dir.WriteFile("d/top.txt", "top");
    dir.WriteFile("d/subd/f.txt", "f");
    dir.WriteFile("d/d/g.txt", "g");
    fs::current_path(dir.Path());
    // In path mode 2, d/subd/f.txt must become subd/f.txt and d/d/g.txt must become d/g.txt.
    // Dropping each "d/" would give subf.txt and g.txt.
    const struct {
        const char *dirAndPattern;
        int32_t pathMode, recursion;
        std::set<std::string> names;
    } cases[] = {
        // A bare pattern walks the current directory, with paths relative to it.
        {"*.txt", 1, 1, {"d/top.txt", "d/subd/f.txt", "d/d/g.txt"}},
        {"*.txt", 2, 2, {"d/", "d/top.txt", "d/subd/", "d/subd/f.txt", "d/d/", "d/d/g.txt"}},
        {"*.txt", 0, 1, {"top.txt", "f.txt", "g.txt"}},
        // Only the leading base directory goes, not the same text further in ("subd\\").
        {"d\\*.txt", 2, 1, {"top.txt", "subd/f.txt", "d/g.txt"}},
        {"d/*.txt", 2, 2, {"top.txt", "subd/", "subd/f.txt", "d/", "d/g.txt"}},
        {"d\\*.txt", 1, 0, {"d/top.txt"}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dirAndPattern) + " path mode " + std::to_string(c.pathMode));
        const std::string target = dir / ("rel" + std::to_string(round++) + ".zip");
        // Names ending in a slash are folder entries, which the return value leaves out: the
        // second case stores six names and returns 3.
        const auto files = std::count_if(c.names.begin(), c.names.end(),
                                         [](const std::string &n) { return n.back() != '/'; });
        EXPECT_EQ(QuilvarDLL_AddFiles(target.c_str(), c.dirAndPattern, c.pathMode, c.recursion, 0), files);
        const auto names = RawNames(target);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
        ExpectPeersAgree(target);
    }
}

TEST_F(TreeAdderTest, LinksToDirectoriesAreNotWalkedInto) {
    dir.WriteFile("base/a.txt", "a");
    dir.WriteFile("elsewhere/b.txt", "b");
    // The second link leads back to the folder being walked, so a walk that followed it would meet
    // the same files again and again.
    if (!quilvar::test::MakeDirectoryLink((dir / "elsewhere"), dir / "base" + "/link") ||
        !quilvar::test::MakeDirectoryLink((dir / "base"), dir / "base" + "/loop"))
        GTEST_SKIP() << "no directory links on this system";
    // Recursion 2 stores folder entries, yet the links get none: a.txt is the only entry.
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "base" + "\\*.txt").c_str(), 2, 2, 0), 1);
    EXPECT_EQ(RawNames(archive), std::vector<std::string>{"a.txt"});
}

// A progression callback that changes the disk while AddFiles is running. It is called before a
// file's turn, when the paths still to come can be read from the library's pending list.
int32_t QUILVAR_CALL RemoveTheRest(const char *name, float percent, intptr_t user) {
    RecordProgression(name, percent, user);
    // Every other pending file vanishes before its turn.
    for (const auto &record : PendingFiles().files) {
        // The file whose turn it is stays; the paths are compared as the library spells them, and
        // converted only for the removal.
        if (record.path != name) {
            std::error_code ignored;
            fs::remove(quilvar::test::SystemPath(record.path), ignored);
        }
    }
    return 0;
}

TEST_F(TreeAdderTest, AFileThatVanishesBeforeItsTurnIsSkipped) {
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) dir.WriteFile(std::string("files/") + name, name);
    const std::string folder = dir / "files";
    const std::vector<std::string> order = ListedFiles(folder);
    QuilvarDLL_SetProgressionCallback(RemoveTheRest);
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (folder + "\\*.txt").c_str(), 0, 0, 0), 1);
    // A vanished file has no progression call of its own; after the first file comes the closing
    // call.
    EXPECT_EQ(Calls(), (std::vector<Call>{{'P', folder + "\\" + order[0], 0.0f, 0}, {'P', "", 100.0f, 0}}));
    EXPECT_EQ(RawNames(archive), std::vector<std::string>{order[0]});
    ExpectPeersAgree(archive);
}

TEST_F(TreeAdderTest, WithAPasswordDirectoriesGetNoEntry) {
    MakeTree();
    QuilvarDLL_SetArchivePassword("pw");
    // The same call without a password stores five entries, two of them for folders. With one,
    // only the three files are stored.
    EXPECT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (dir / "base" + "\\*.txt").c_str(), 2, 2, 0), 3);
    const auto entries = RawEntries(archive);
    std::set<std::string> names;
    for (const RawEntry &entry : entries) {
        names.insert(entry.name);
        // Bit 0 of the flag marks an encrypted entry.
        EXPECT_EQ(entry.flag & 1, 1) << entry.name;
    }
    EXPECT_EQ(names, (std::set<std::string>{"top.txt", "sub/inner.txt", "sub/deeper/deep.txt"}));
    EXPECT_EQ(Contents(archive, "pw")["sub/deeper/deep.txt"], "deep");
    ExpectPeersAgree(archive, "pw");
}

#ifndef _WIN32

// POSIX only: a Linux file name holds any bytes (a stray Latin-1 byte, a backslash); Windows
// names are UTF-16 and cannot hold `\`. Under SetTextEncoding(65001) the stray byte reads as
// code page 1252, so `caf\xe9.txt` and `café.txt` would both be stored as `café.txt`: the
// second of a batch is refused, not merged. The same name twice, or flat mode's two
// `x.txt`, stay duplicates.
TEST_F(TreeAdderTest, NamesThatMeetOnlyThroughTheDecodingAreRefused) {
    ASSERT_EQ(QuilvarDLL_SetTextEncoding(65001), 0);
    // In the first case the listing order decides which file is refused, but either one is stored
    // under the same name, so the expectation holds both ways.
    const struct {
        const char *label;
        std::vector<std::string> files;  // below the walked folder
        int32_t pathMode;
        int32_t recursion;
        int32_t added;
        int32_t cause;
        std::vector<std::string> stored;
    } cases[] = {
        {"meet through the decoding",
         {"caf\xe9.txt", "caf\xc3\xa9.txt"},
         0,
         0,
         1,
         QUILVAR_CAUSE_NAME_REFUSED,
         {"caf\xc3\xa9.txt"}},
        {"flat mode's duplicates", {"a/x.txt", "b/x.txt"}, 0, 1, 2, QUILVAR_CAUSE_NONE, {"x.txt", "x.txt"}},
        {"a backslash in the name", {"a\\b.txt", "c.txt"}, 0, 0, 1, QUILVAR_CAUSE_NAME_REFUSED, {"c.txt"}},
        {"a backslash in a folder's name", {"x\\y/in.txt", "c.txt"}, 0, 1, 1, QUILVAR_CAUSE_NAME_REFUSED, {"c.txt"}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // A folder for each case, so that one case's files are not walked in the next.
        const std::string sub = "names" + std::to_string(round++);
        const std::string folder = dir / sub;
        const std::string target = dir / (sub + ".zip");
        for (const std::string &file : c.files) dir.WriteFile(sub + "/" + file, "x");
        EXPECT_EQ(QuilvarDLL_AddFiles(target.c_str(), (folder + "\\*.txt").c_str(), c.pathMode, c.recursion, 0),
                  c.added);
        // A refused file does not end the batch: the rest is added and counted, and the cause
        // still tells of the refusal.
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), c.cause);
        EXPECT_EQ(RawNames(target), c.stored);
    }
}

// A file whose own name (or a folder's on its path) holds `\`, which every path of the
// library's reads as a separator, is refused with name refused by each file writer, the
// archive as it was: AddFile 0, Archive_Compress and Archive_CompressAs -1 (as for a file
// that cannot be read).
TEST_F(TreeAdderTest, AFileNamedWithABackslashIsRefusedByEveryFileWriter) {
    const std::string existing = dir / "kept.zip";
    ASSERT_EQ(QuilvarDLL_AddMemory(existing.c_str(), "old.txt", "old", 3), 1);
    // The archive's bytes before the refused calls; comparing them whole also catches a rewrite
    // that leaves the entries alike.
    const std::string kept = quilvar::test::ReadFile(existing);
    // The backslash is once in the file's own name and once in its folder's.
    for (const std::string file : {"a\\b.txt", "x\\y/c.txt"}) {
        SCOPED_TRACE(file);
        const std::string path = dir.WriteFile("slash/" + file, "content");
        // In path mode 0 the second file would be stored as plain c.txt. It is refused all the
        // same, so what counts is the path on disk, not the name to be stored.
        for (const int32_t pathMode : {0, 1}) {
            const std::string fresh = dir / "fresh.zip";
            EXPECT_EQ(QuilvarDLL_AddFile(fresh.c_str(), path.c_str(), pathMode, 0), 0);
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
            // A refused add leaves no new, empty archive behind, unlike an AddFiles call that
            // matches nothing.
            EXPECT_FALSE(fs::exists(fresh));
            EXPECT_EQ(QuilvarDLL_AddFile(existing.c_str(), path.c_str(), pathMode, 0), 0);
            EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
            EXPECT_EQ(quilvar::test::ReadFile(existing), kept);
        }
        // Mode 2 keeps the entries already there, which is why old.txt is expected after the
        // close.
        ASSERT_NE(QuilvarDLL_Archive_Create(existing.c_str(), 2), 0);
        EXPECT_EQ(QuilvarDLL_Archive_Compress(path.c_str(), 0, 0), -1);
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
        // A good entry name does not help: the source path itself is refused.
        EXPECT_EQ(QuilvarDLL_Archive_CompressAs(path.c_str(), "named.txt", 0), -1);
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
        // The refusals leave the session usable; it closes normally with nothing added.
        EXPECT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
        EXPECT_EQ(RawNames(existing), std::vector<std::string>{"old.txt"});
    }
    // A path that names no file, backslash or not, is still "no such file".
    EXPECT_EQ(QuilvarDLL_AddFile(existing.c_str(), (dir / "slash/none\\x.txt").c_str(), 0, 0), 0);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NO_SUCH_FILE);
}

// A session is one batch: the second spelling is refused, the same spelling again is not.
TEST_F(TreeAdderTest, ASessionRefusesANameThatMeetsAnotherOnlyThroughTheDecoding) {
    ASSERT_EQ(QuilvarDLL_SetTextEncoding(65001), 0);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // The lone byte 0xE9 is read as code page 1252 and stored as the two bytes C3 A9.
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("caf\xe9.txt", "1", 1), 0);
    // Already those two bytes, so it would be stored under the same name as the first, from a
    // different spelling.
    EXPECT_NE(QuilvarDLL_Archive_CompressMem("caf\xc3\xa9.txt", "2", 1), 0);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("caf\xe9.txt", "3", 1), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Close(""), 0);
    // Two entries of one name: the first and third calls. The refused second left none.
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"}));
}

#endif

}  // namespace
