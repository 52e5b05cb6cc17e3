// Removing and renaming entries in a session: the commit copies each kept entry's bytes as
// they are, rewrites only a renamed entry's local name and the directory's offsets, keeps
// what stands before the archive, and leaves the removed entries' bytes out. Each case is
// read back by the library and, where they run, by Python's zipfile, unzip -t and 7z t.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library_settings.h"
#include "names.h"
#include "peers.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "write_test_support.h"
#include "zip_builder.h"

namespace {

using namespace quilvar::test;
using namespace quilvar::test::writing;

uint64_t Get(const std::string &bytes, size_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One entry of an archive's bytes: its stored name, its local header, and what follows it
// up to the next entry or the directory (its data and data descriptor).
struct Segment {
    std::string name;
    std::string header;
    std::string body;
    std::string centralExtra;
    uint16_t flag = 0;
    uint16_t versionMadeBy = 0;
};

// A segment's caller-side name ("/" between folders), as every reader of the library decodes it.
std::string NameOf(const Segment &segment) {
    const std::optional<std::string> unicode = quilvar::UnicodePathName(segment.centralExtra, segment.name);
    std::string name = unicode.has_value()
                           ? quilvar::ToCallerSideName(*unicode, quilvar::kUtf8NameFlag)
                           : quilvar::ToCallerSideName(segment.name, segment.flag, segment.versionMadeBy);
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

// The entries of an archive in directory order, read from its bytes (zip64 end records and
// bytes before the archive taken into account).
std::vector<Segment> Segments(const std::string &zip) {
    size_t end = zip.size() >= 22 ? zip.size() - 22 : 0;
    while (end > 0 && Get(zip, end, 4) != 0x06054b50) --end;
    uint64_t size = Get(zip, end + 12, 4), offset = Get(zip, end + 16, 4);
    uint64_t central = end;
    if (end >= 20 && Get(zip, end - 20, 4) == 0x07064b50) {
        central = end - 20 - 56;
        size = Get(zip, central + 40, 8);
        offset = Get(zip, central + 48, 8);
    }
    const uint64_t start = central - size, before = start - offset;
    std::vector<Segment> segments;
    std::vector<uint64_t> starts;
    for (uint64_t at = start; at < start + size;) {
        const size_t n = Get(zip, at + 28, 2), m = Get(zip, at + 30, 2), k = Get(zip, at + 32, 2);
        Segment segment;
        segment.name = zip.substr(at + 46, n);
        segment.centralExtra = zip.substr(at + 46 + n, m);
        segment.flag = static_cast<uint16_t>(Get(zip, at + 8, 2));
        segment.versionMadeBy = static_cast<uint16_t>(Get(zip, at + 4, 2));
        uint64_t local = Get(zip, at + 42, 4);
        if (local == 0xFFFFFFFFu) {
            // The zip64 field: the sizes first where they are wide.
            size_t field = at + 46 + n + 4 + (Get(zip, at + 24, 4) == 0xFFFFFFFFu ? 8 : 0) +
                           (Get(zip, at + 20, 4) == 0xFFFFFFFFu ? 8 : 0);
            local = Get(zip, field, 8);
        }
        starts.push_back(before + local);
        segments.push_back(segment);
        at += 46 + n + m + k;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        const uint64_t at = starts[i];
        uint64_t next = start;
        for (const uint64_t other : starts)
            if (other > at && other < next) next = other;
        const size_t headerLength = 30 + Get(zip, at + 26, 2) + Get(zip, at + 28, 2);
        segments[i].header = zip.substr(at, headerLength);
        segments[i].body = zip.substr(at + headerLength, next - at - headerLength);
    }
    return segments;
}

// The entries as the library reads them back: caller-side name and content, in order.
std::vector<std::pair<std::string, std::string>> LibraryEntries(const std::string &archive) {
    std::vector<std::pair<std::string, std::string>> entries;
    const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
    for (int32_t i = 0; i < count; ++i) {
        FileInfo info{};
        if (QuilvarDLL_GetFileInfo(archive.c_str(), i, &info) != 1) break;
        std::string content(info.uncompressed_size, '\0');
        const int32_t got = QuilvarDLL_ExtractMemory(archive.c_str(), i, content.data(),
                                                     static_cast<int32_t>(content.size()));
        content.resize(got > 0 ? static_cast<size_t>(got) : 0);
        entries.emplace_back(info.filename, content);
    }
    return entries;
}

std::string Slashed(std::string name) {
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

class ArchiveEditTest : public ::testing::Test {
protected:
    // Caller text in UTF-8 on both builds, so that the cases name entries alike.
    void SetUp() override {
        ResetSettings();
        QuilvarDLL_SetTextEncoding(65001);
    }
    void TearDown() override {
        ResetSettings();
        QuilvarDLL_SetTextEncoding(0);
    }
    TempDir dir;
};

TestEntry Stored(const std::string &name, const std::string &content) { return TestEntry(name, content); }

TestEntry WithDescriptor(const std::string &name, const std::string &content, bool deflate) {
    TestEntry entry(name, content, deflate);
    entry.flag = 8;
    return entry;
}

struct EditCase {
    const char *label;
    std::function<std::string(const TempDir &)> make;           // the archive's path
    std::function<void(const std::string &)> session;           // between Archive_Create (mode 2) and the close
    std::vector<std::pair<std::string, std::string>> expected;  // caller-side names ("/") and contents
    // The entries kept from the original, by final and original caller-side name ("/"):
    // their stored data and descriptor stay byte for byte, the header too when not renamed.
    std::vector<std::pair<std::string, std::string>> kept;
    std::vector<std::string> absent = {};  // markers of removed entries, nowhere in the committed file
    std::string comment = "";              // the close's comment ("" keeps the archive's)
    std::string expectedComment = "";
    std::string password = "";  // what the peers read encrypted entries with
    // Offsets that leave a stub out: unzip -t warns of it (status 1) and 7z does not take
    // such an archive at all, before the edit as after it.
    bool offsetsBehindStub = false;
};

std::string Built(const TempDir &dir, const TestArchive &archive, const std::string &prefix = "") {
    return dir.WriteFile("a.zip", prefix + BuildZip(archive));
}

void ExpectRemove(const char *name, int32_t count) { EXPECT_EQ(QuilvarDLL_Archive_Remove(name), count) << name; }
void ExpectRename(const char *from, const char *to, int32_t result) {
    EXPECT_EQ(QuilvarDLL_Archive_Rename(from, to), result) << from << " -> " << to;
}

const std::vector<EditCase> &Cases() {
    static const std::vector<EditCase> cases = {
        {"remove one",
         [](const TempDir &d) {
             return Built(d, {{Stored("a.txt", "alpha"), Stored("b.txt", "MARK-B"), Stored("c.txt", "gamma")}});
         },
         [](const std::string &) { ExpectRemove("b.txt", 1); },
         {{"a.txt", "alpha"}, {"c.txt", "gamma"}},
         {{"a.txt", "a.txt"}, {"c.txt", "c.txt"}},
         {"MARK-B"}},
        {"remove a name held twice, then again",
         [](const TempDir &d) {
             return Built(d, {{Stored("dup.txt", "MARK-1"), Stored("a.txt", "alpha"), Stored("dup.txt", "MARK-2")}});
         },
         [](const std::string &) {
             ExpectRemove("dup.txt", 2);
             ExpectRemove("dup.txt", 0);
         },
         {{"a.txt", "alpha"}},
         {{"a.txt", "a.txt"}},
         {"MARK-1", "MARK-2"}},
        {"remove every entry: an empty archive with its comment",
         [](const TempDir &d) {
             return Built(d, {{Stored("a.txt", "MARK-A"), Stored("b\\c.txt", "MARK-B")}, "kept note"});
         },
         [](const std::string &) {
             ExpectRemove("a.txt", 1);
             ExpectRemove("b/c.txt", 1);  // either separator
         },
         {},
         {},
         {"MARK-A", "MARK-B"},
         "",
         "kept note"},
        {"remove, then add the same name",
         [](const TempDir &d) {
             return Built(d, {{Stored("a.txt", "MARK-OLD"), Stored("b.txt", "beta")}});
         },
         [](const std::string &) {
             ExpectRemove("a.txt", 1);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("a.txt", "new", 3), 0);
             ExpectRemove("a.txt", 0);  // the added entry is not the session's to remove
         },
         {{"b.txt", "beta"}, {"a.txt", "new"}},
         {{"b.txt", "b.txt"}},
         {"MARK-OLD"}},
        {"names with * and ? are names, not patterns; case counts",
         [](const TempDir &d) {
             return Built(d, {{Stored("x*.txt", "MARK-STAR"), Stored("x1.txt", "one"), Stored("q?.txt", "MARK-Q"),
                               Stored("qa.txt", "qa"), Stored("Case.txt", "case")}});
         },
         [](const std::string &) {
             ExpectRemove("x*.txt", 1);
             ExpectRemove("q?.txt", 1);
             ExpectRemove("case.txt", 0);
             ExpectRemove("*", 0);
         },
         {{"x1.txt", "one"}, {"qa.txt", "qa"}, {"Case.txt", "case"}},
         {{"x1.txt", "x1.txt"}, {"qa.txt", "qa.txt"}, {"Case.txt", "Case.txt"}},
         {"MARK-STAR", "MARK-Q"}},
        {"rename ASCII to UTF-8, into a folder, and back; onto taken names: 0",
         [](const TempDir &d) {
             return Built(d, {{Stored("plain.txt", "plain"), Stored("other.txt", "other"), Stored("move.txt", "move"),
                               WithDescriptor("back.txt", "back", true)}});
         },
         [](const std::string &) {
             ExpectRename("plain.txt", "caf\xc3\xa9.txt", 1);
             ExpectRename("move.txt", "dir\\sub/move.txt", 1);
             ExpectRename("back.txt",
                          "b\xc3\xa4"
                          "ck.txt",
                          1);
             ExpectRename("b\xc3\xa4"
                          "ck.txt",
                          "back.txt", 1);
             ExpectRename("other.txt", "caf\xc3\xa9.txt", 0);  // a kept, renamed name
             ExpectRename("other.txt", "other.txt", 0);        // its own
             ExpectRename("plain.txt", "again.txt", 0);        // no longer that name
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("added.txt", "add", 3), 0);
             ExpectRename("other.txt", "added.txt", 0);  // added in the session
             ExpectRename("added.txt", "x.txt", 0);      // not the session's to rename
         },
         {{"caf\xc3\xa9.txt", "plain"},
          {"other.txt", "other"},
          {"dir/sub/move.txt", "move"},
          {"back.txt", "back"},
          {"added.txt", "add"}},
         {{"caf\xc3\xa9.txt", "plain.txt"},
          {"other.txt", "other.txt"},
          {"dir/sub/move.txt", "move.txt"},
          {"back.txt", "back.txt"}}},
        {"renaming one of two entries of a name, or to a refused name: 0",
         [](const TempDir &d) {
             return Built(d, {{Stored("dup.txt", "one"), Stored("dup.txt", "two"), Stored("f.txt", "f")}});
         },
         [](const std::string &) {
             ExpectRename("dup.txt", "single.txt", 0);
             EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
             for (const char *refused : {"", "/abs.txt", "C:x.txt", "a//b.txt", "./f.txt", "a/../f.txt", "f/"}) {
                 ExpectRename("f.txt", refused, 0);
                 EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED) << refused;
             }
             ExpectRename("missing.txt", "m.txt", 0);
             EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NO_SUCH_FILE);
         },
         {{"dup.txt", "one"}, {"dup.txt", "two"}, {"f.txt", "f"}},
         {{"f.txt", "f.txt"}}},
        {"renaming an entry named by a Unicode Path field drops the field",
         [](const TempDir &d) {
             TestEntry entry("caf\x82.txt", "unicode");  // 437's e-acute, named by the field as UTF-8
             entry.centralExtra = UnicodePathField("caf\xc3\xa9.txt", Crc32(entry.name));
             return Built(d, {{entry, Stored("z.txt", "z")}});
         },
         [](const std::string &) { ExpectRename("caf\xc3\xa9.txt", "renamed.txt", 1); },
         {{"renamed.txt", "unicode"}, {"z.txt", "z"}},
         {{"renamed.txt", "caf\xc3\xa9.txt"}, {"z.txt", "z.txt"}}},
        {"entries with data descriptors, stored and deflated",
         [](const TempDir &d) {
             return Built(d, {{WithDescriptor("a.bin", Noise(3000, 1), true), WithDescriptor("b.bin", "MARK-DD", false),
                               WithDescriptor("c.bin", Noise(2000, 2), false)}});
         },
         [](const std::string &) { ExpectRemove("b.bin", 1); },
         {{"a.bin", Noise(3000, 1)}, {"c.bin", Noise(2000, 2)}},
         {{"a.bin", "a.bin"}, {"c.bin", "c.bin"}},
         {"MARK-DD"}},
        {"an archive with zip64 end records",
         [](const TempDir &d) {
             TestArchive archive({Stored("a.txt", "alpha"), Stored("b.txt", "MARK-64"), Stored("c.txt", "gamma")},
                                 "z64");
             archive.zip64End = true;
             return Built(d, archive);
         },
         [](const std::string &) {
             ExpectRemove("b.txt", 1);
             ExpectRename("c.txt", "d.txt", 1);
         },
         {{"a.txt", "alpha"}, {"d.txt", "gamma"}},
         {{"a.txt", "a.txt"}, {"d.txt", "c.txt"}},
         {"MARK-64"},
         "",
         "z64"},
        {"an archive behind a stub, offsets from the archive's start",
         [](const TempDir &d) {
             return Built(d, {{Stored("a.txt", "alpha"), Stored("b.txt", "MARK-SFX"), Stored("c.txt", "gamma")}},
                          "MZ stub that runs first\n");
         },
         [](const std::string &) {
             ExpectRemove("a.txt", 1);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("n.txt", "new", 3), 0);
         },
         {{"b.txt", "MARK-SFX"}, {"c.txt", "gamma"}, {"n.txt", "new"}},
         {{"b.txt", "b.txt"}, {"c.txt", "c.txt"}},
         {},
         "",
         "",
         "",
         true},
        {"an archive behind a stub, offsets from the file's start",
         [](const TempDir &d) {
             const std::string path = d.WriteFile("a.zip", "MZ stub that runs first\n");
             EXPECT_NE(QuilvarDLL_Archive_Create(path.c_str(), 1), 0);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("a.txt", "MARK-ABS", 8), 0);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("b.txt", "beta", 4), 0);
             EXPECT_EQ(QuilvarDLL_Archive_Close("stub note"), 0);
             return path;
         },
         [](const std::string &) { ExpectRemove("a.txt", 1); },
         {{"b.txt", "beta"}},
         {{"b.txt", "b.txt"}},
         {"MARK-ABS"},
         "",
         "stub note"},
        {"Remove and Rename after CompressMem, and a new comment",
         [](const TempDir &d) {
             return Built(d, {{Stored("a.txt", "MARK-A"), Stored("b.txt", "beta")}, "old note"});
         },
         [](const std::string &) {
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("n1.txt", "one", 3), 0);
             ExpectRemove("a.txt", 1);
             EXPECT_EQ(QuilvarDLL_Archive_CompressMem("n2.txt", "two", 3), 0);
             ExpectRename("b.txt", "a much longer name than before.txt", 1);
         },
         {{"a much longer name than before.txt", "beta"}, {"n1.txt", "one"}, {"n2.txt", "two"}},
         {{"a much longer name than before.txt", "b.txt"}},
         {"MARK-A"},
         "new note",
         "new note"},
    };
    return cases;
}

TEST_F(ArchiveEditTest, EditCasesReadBackByEveryReader) {
    for (const EditCase &c : Cases()) {
        SCOPED_TRACE(c.label);
        TempDir d;
        const std::string archive = c.make(d);
        const std::string original = ReadFile(archive);
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
        c.session(archive);
        ASSERT_EQ(QuilvarDLL_Archive_Close(c.comment.c_str()), 0);
        const std::string committed = ReadFile(archive);

        std::vector<std::pair<std::string, std::string>> read;
        for (auto &[name, content] : LibraryEntries(archive)) read.emplace_back(Slashed(name), content);
        EXPECT_EQ(read, c.expected);
        for (const std::string &marker : c.absent) EXPECT_EQ(committed.find(marker), std::string::npos) << marker;

        // Kept entries: the same bytes, the local header too where the name stayed.
        const std::vector<Segment> before = Segments(original), after = Segments(committed);
        const auto named = [](const std::vector<Segment> &segments, const std::string &name) -> const Segment * {
            for (const Segment &s : segments)
                if (NameOf(s) == name) return &s;
            return nullptr;
        };
        for (const auto &[now, was] : c.kept) {
            const Segment *old = named(before, was), *kept = named(after, now);
            ASSERT_NE(old, nullptr) << was;
            ASSERT_NE(kept, nullptr) << now;
            EXPECT_TRUE(kept->body == old->body) << now;
            if (now == was) {
                EXPECT_TRUE(kept->header == old->header) << now;
            }
        }
        // A prefix stays byte for byte.
        const size_t stub = original.find("PK\x03\x04");
        if (stub != std::string::npos && stub > 0) {
            EXPECT_EQ(committed.substr(0, stub), original.substr(0, stub));
        }

        if (!PeersAvailable()) continue;  // the Win32 build: the peers are Linux programs
        if (c.offsetsBehindStub) {
            EXPECT_NE(quilvar::test::Run({"unzip", "-t", archive}).output.find("No errors detected"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(c.expected.empty() || UnzipAccepts(archive, c.password)) << "unzip -t";
            EXPECT_TRUE(SevenZipAccepts(archive, c.password)) << "7z t";
        }
        std::map<std::string, std::string> python;
        for (const auto &[name, content] : c.expected) python[name] = content;
        EXPECT_EQ(PythonEntries(archive, c.password), python) << "zipfile";
        EXPECT_EQ(PythonComment(archive), c.expectedComment);
    }
}

TEST_F(ArchiveEditTest, AbandonAfterEditsLeavesTheArchiveByteForByte) {
    const std::string archive = Built(dir, {{Stored("a.txt", "alpha"), Stored("b.txt", "beta")}, "note"});
    const std::string original = ReadFile(archive);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ExpectRemove("a.txt", 1);
    ExpectRename("b.txt", "c.txt", 1);
    EXPECT_EQ(QuilvarDLL_Archive_CompressMem("n.txt", "new", 3), 0);
    EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
    EXPECT_TRUE(ReadFile(archive) == original);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"a.zip"});
}

TEST_F(ArchiveEditTest, WithoutAnArchiveOfItsOwnNothingIsMarked) {
    ExpectRemove("a.txt", -1);
    ExpectRename("a.txt", "b.txt", -1);
    const std::string archive = Built(dir, {{Stored("a.txt", "alpha")}});
    // A session that starts a new archive, or one behind the file, began with no entries.
    for (const int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), mode), 0);
        ExpectRemove("a.txt", 0);
        ExpectRename("a.txt", "b.txt", 0);
        EXPECT_EQ(QuilvarDLL_Archive_Abandon(), 0);
    }
}

TEST_F(ArchiveEditTest, AnEncryptedEntryGoesWithoutThePasswordAndAnotherStaysReadable) {
    const std::string archive = dir / "a.zip";
    {
        PasswordInUse password("pw");
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "secret1.txt", "MARK-SECRET", 11), 1);
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "secret2.txt", Noise(5000, 3).c_str(), 5000), 1);
    }
    ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "plain.txt", "plain", 5), 1);
    const std::string original = ReadFile(archive);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ExpectRemove("secret1.txt", 1);
    ExpectRename("secret2.txt", "kept\\secret.txt", 1);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    const std::vector<Segment> before = Segments(original), after = Segments(ReadFile(archive));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, "kept/secret.txt");
    EXPECT_TRUE(after[0].body == before[1].body);  // still encrypted, byte for byte
    EXPECT_EQ(after[0].flag & 1, 1);
    {
        PasswordInUse password("pw");
        std::string back(5000, '\0');
        EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), 0, back.data(), 5000), 5000);
        EXPECT_TRUE(back == Noise(5000, 3));
    }
    if (!PeersAvailable()) return;
    EXPECT_TRUE(UnzipAccepts(archive, "pw"));
    EXPECT_TRUE(SevenZipAccepts(archive, "pw"));
    EXPECT_EQ(PythonEntries(archive, "pw"),
              (std::map<std::string, std::string>{{"kept/secret.txt", Noise(5000, 3)}, {"plain.txt", "plain"}}));
}

TEST_F(ArchiveEditTest, TheListersShowARenamedEntrysNewName) {
    if (!PeersAvailable()) GTEST_SKIP() << "unzip and 7z are Linux programs";
    TestEntry entry("caf\x82.txt", "unicode");
    entry.centralExtra = UnicodePathField("caf\xc3\xa9.txt", Crc32(entry.name));
    const std::string archive = Built(dir, {{entry}});
    ASSERT_EQ(UnzipListedNames(archive), std::vector<std::string>{"caf\xc3\xa9.txt"});
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ExpectRename("caf\xc3\xa9.txt", "new\xc3\xa9.txt", 1);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(UnzipListedNames(archive), std::vector<std::string>{"new\xc3\xa9.txt"});
    EXPECT_EQ(SevenZipListedNames(archive), std::vector<std::string>{"new\xc3\xa9.txt"});
    const std::vector<Segment> after = Segments(ReadFile(archive));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].centralExtra.find("\x75\x70"), std::string::npos);  // no Unicode Path field
    EXPECT_EQ(after[0].flag & 0x800, 0x800);
}

#ifndef _WIN32
// POSIX only: there the library's text is the caller's bytes, and a stray byte reads as
// code page 1252 only when a name is stored (Windows turns the caller's text into UTF-16
// on the way in, so no two spellings reach the library). `n\xe9.txt` is stored as
// `né.txt`: a rename onto a name that meets another only through the decoding is that
// name (taken: 0), and a rename claims its new name as the writers claim theirs, so that
// an entry added later under another spelling of its stored bytes is refused.
TEST_F(ArchiveEditTest, ARenamesNewNameMeetsOthersAsTheArchiveWouldHoldIt) {
    TestEntry utf8 = Stored("caf\xc3\xa9.txt", "cafe");
    utf8.flag = 0x800;
    const std::string archive = Built(dir, {{Stored("a.txt", "alpha"), Stored("b.txt", "beta"), utf8}});
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 2), 0);
    ExpectRename("a.txt", "caf\xe9.txt", 0);  // a kept entry's name
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_TARGET_EXISTS);
    ASSERT_EQ(QuilvarDLL_Archive_CompressMem("n\xe9.txt", "n", 1), 0);
    ExpectRename("a.txt", "n\xc3\xa9.txt", 0);  // an added entry's name
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_TARGET_EXISTS);
    ExpectRename("a.txt", "m\xe9.txt", 1);
    ExpectRename("m\xc3\xa9.txt", "a.txt", 1);  // renamed back: its spelling stays claimed
    EXPECT_NE(QuilvarDLL_Archive_CompressMem("m\xc3\xa9.txt", "m", 1), 0);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
    ExpectRename("b.txt", "m\xc3\xa9.txt", 0);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"a.txt", "b.txt", "caf\xc3\xa9.txt", "n\xc3\xa9.txt"}));
}
#endif

}  // namespace
