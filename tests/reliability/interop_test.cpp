// Archives exchanged with other ZIP tools: what the library writes, Info-ZIP's unzip,
// 7-Zip, libarchive's bsdtar and Python's zipfile read whole; what they write, the library
// extracts byte for byte.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library_settings.h"
#include "peers.h"
#include "quilvar.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace quilvar::test {
namespace {

// Fifty copies of a 19-character phrase make 950 bytes of highly repetitive text, so deflate has
// something to shrink and the stored and deflated cases produce clearly different data.
const std::string kAlpha = [] {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "interoperable text ";
    return text;
}();
// The step of 13 is odd, so the low byte takes all 256 values before it repeats: i = 0 gives 5, i
// = 1 gives 18, i = 20 gives 265, which wraps to 9. The 700 bytes therefore include NUL, CR and
// LF, and any text conversion or NUL-terminated handling on the way would change the content.
const std::string kBinary = [] {
    std::string bytes;
    for (int i = 0; i < 700; ++i) bytes += static_cast<char>(i * 13 + 5);
    return bytes;
}();
// Stored name to content, as every case holds it.
const std::map<std::string, std::string> kEntries = {{"a.txt", kAlpha}, {"sub/b.bin", kBinary}};

// Asks the shell, whose exit status is 0 only when it can resolve the name. The name goes into the
// command line unquoted, so pass plain program names. The attribute is needed because the Windows
// branch of MissingPeers makes no call to it.
[[maybe_unused]] bool Have(const std::string &program) {
    return test::Run({"sh", "-c", "command -v " + program + " >/dev/null"}).status == 0;
}

// Why the peers cannot run here, or "" when they can.
std::string MissingPeers() {
#if defined(_WIN32)
    return "the peer tools are Linux programs; the archive format is the same on both builds";
#else
    // Stops at the first program not found, so the skip message names one tool even when several
    // are absent.
    for (const char *program : {"unzip", "zip", "7z", "bsdtar", "python3"})
        if (!Have(program))
            return std::string(program) + " is not installed (p7zip-full, libarchive-tools, zip, unzip)";
    return "";
#endif
}

// GTEST_SKIP leaves only the function it is in, so it stays in the test body.
#define SKIP_WITHOUT_PEERS() \
    if (const std::string missing = MissingPeers(); !missing.empty()) GTEST_SKIP() << missing

// Runs a shell command line in a directory.
CommandResult RunIn(const fs::path &directory, const std::string &command) {
    // The quotes keep a path with spaces in one piece, and && keeps the command from running in
    // the wrong directory when cd fails.
    return test::Run({"sh", "-c", "cd '" + directory.string() + "' && " + command});
}

// ---- Written by the library ----------------------------------------------------------

enum class Writer { AddFile, AddFiles, AddMemory, ArchiveWriter };

// The password is an empty string, not null, when there is none: Describe dereferences it and the
// test builds a std::string from it.
struct WriteCase {
    Writer writer;
    int32_t method;
    const char *password;
};

std::string Describe(const WriteCase &c) {
    // Indexed by the enum's value, so the order must follow Writer; a new writer needs its name at
    // the same position.
    static const char *const kNames[] = {"AddFile", "AddFiles", "AddMemory", "Archive_"};
    return std::string(kNames[static_cast<int>(c.writer)]) + (c.method == 0 ? " stored" : " deflated") +
           (*c.password ? " with password" : "");
}

// Writes a.txt and sub/b.bin with one of the writers.
void WriteWith(const WriteCase &c, const TempDir &dir, const std::string &archive) {
    // Both input files are created for every writer, though AddMemory takes its bytes from the
    // constants.
    const std::string a = dir.WriteFile("in/a.txt", kAlpha);
    const std::string b = dir.WriteFile("in/sub/b.bin", kBinary);
    const std::string base = dir / "in";
    // Named locals live until the function returns, so both settings span every library call in
    // the switch; an unnamed temporary would be gone by the next statement.
    PasswordInUse password(c.password);
    MethodInUse method(c.method);
    switch (c.writer) {
    case Writer::AddFile:
        ASSERT_EQ(QuilvarDLL_AddFile(archive.c_str(), a.c_str(), 0, 0), 1);
        // The second entry goes in from memory because that call lets the test give the stored
        // name with its folder. The name is passed with a backslash, while the peers must see
        // sub/b.bin.
        ASSERT_EQ(
            QuilvarDLL_AddMemory(archive.c_str(), "sub\\b.bin", kBinary.data(), static_cast<int32_t>(kBinary.size())),
            1);
        break;
    case Writer::AddFiles:
        // Recursion 1: files only, named relative to the base.
        ASSERT_EQ(QuilvarDLL_AddFiles(archive.c_str(), (base + "\\*.*").c_str(), 2, 1, 0), 2);
        break;
    case Writer::AddMemory:
        ASSERT_EQ(QuilvarDLL_AddMemory(archive.c_str(), "a.txt", kAlpha.data(), static_cast<int32_t>(kAlpha.size())),
                  1);
        ASSERT_EQ(
            QuilvarDLL_AddMemory(archive.c_str(), "sub\\b.bin", kBinary.data(), static_cast<int32_t>(kBinary.size())),
            1);
        break;
    case Writer::ArchiveWriter:
        // Success reads differently here: Create returns nonzero, and the later session calls
        // return 0, where the one-shot calls return the number of entries added.
        ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
        // EXPECT, not ASSERT, from here on: a failed Compress must still reach Close, so the
        // session is not left open for the next case.
        EXPECT_EQ(QuilvarDLL_Archive_Compress(a.c_str(), 0, 0), 0);
        EXPECT_EQ(QuilvarDLL_Archive_CompressMem("sub\\b.bin", kBinary.data(), static_cast<int32_t>(kBinary.size())),
                  0);
        EXPECT_EQ(QuilvarDLL_Archive_Close("written by the interop test"), 0);
        break;
    }
}

class LibraryWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(LibraryWrites, PeersReadEveryEntry) {
    SKIP_WITHOUT_PEERS();
    const WriteCase &c = GetParam();
    TempDir dir;
    const std::string archive = dir / "out.zip";
    WriteWith(c, dir, archive);
    // A failed ASSERT inside WriteWith returns only from that helper, so the test has to stop
    // itself before the peers read an incomplete archive.
    if (HasFatalFailure()) return;
    const std::string password = c.password;

    // Info-ZIP.
    EXPECT_TRUE(UnzipAccepts(archive, password)) << test::Run({"unzip", "-t", "-P", password, archive}).output;
    // 7-Zip.
    const CommandResult sevenZip = test::Run({"7z", "t", "-p" + password, archive});
    EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
    // The message is checked besides the exit status, so a run that ends with 0 without confirming
    // the archive still fails.
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    // libarchive: the listing, and each entry's bytes (decrypted with --passphrase).
    const CommandResult listing = test::Run({"bsdtar", "-tf", archive});
    EXPECT_EQ(listing.status, 0) << listing.output;
    // AddFiles writes in the order the directory lists.
    EXPECT_TRUE(listing.output == "a.txt\nsub/b.bin\n" || listing.output == "sub/b.bin\na.txt\n") << listing.output;
    for (const auto &[name, content] : kEntries) {
        std::vector<std::string> command = {"bsdtar", "-xOf", archive};
        // Inserted right after the program name, which keeps -xOf directly before the archive it
        // takes as its argument.
        if (!password.empty()) command.insert(command.begin() + 1, {"--passphrase", password});
        command.push_back(name);
        // With -O the entry goes to standard output instead of a file, so the captured output is
        // the content itself.
        const CommandResult extracted = test::Run(command);
        EXPECT_EQ(extracted.status, 0) << name << ": " << extracted.output;
        EXPECT_EQ(extracted.output, content) << name;
    }
    // Python's zipfile, byte for byte.
    EXPECT_EQ(PythonEntries(archive, password), kEntries);
}

// Four writers, two methods and two passwords give 16 cases.
std::vector<WriteCase> AllWriteCases() {
    std::vector<WriteCase> cases;
    for (const Writer writer : {Writer::AddFile, Writer::AddFiles, Writer::AddMemory, Writer::ArchiveWriter})
        for (const int32_t method : {0, 8})
            for (const char *password : {"", "pw"}) cases.push_back({writer, method, password});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, LibraryWrites, ::testing::ValuesIn(AllWriteCases()),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                             std::string name;
                             // GoogleTest accepts no spaces in these names and needs them unique,
                             // so "AddFile stored" becomes AddFilestored and "AddFiles stored"
                             // AddFilesstored. The cast matters because isalnum is undefined for
                             // negative char values.
                             for (const char ch : Describe(info.param))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

// ---- Written by the peers --------------------------------------------------------------

struct PeerCase {
    // Names the test and, for the Python cases, also chooses the compression.
    const char *label;
    const char *command;  // run in the folder that holds a.txt and sub/b.bin; writes peer.zip
    const char *password;
};

const PeerCase kPeerCases[] = {
    {"zip deflated", "zip -q peer.zip a.txt sub/b.bin", ""},
    {"zip stored", "zip -q -0 peer.zip a.txt sub/b.bin", ""},
    {"zip with password", "zip -q -P pw peer.zip a.txt sub/b.bin", "pw"},
    {"7z deflated", "7z a -tzip -bd peer.zip a.txt sub/b.bin >/dev/null", ""},
    {"7z stored", "7z a -tzip -mx0 -bd peer.zip a.txt sub/b.bin >/dev/null", ""},
    {"7z ZipCrypto", "7z a -tzip -ppw -mem=ZipCrypto -bd peer.zip a.txt sub/b.bin >/dev/null", "pw"},
    {"python deflated", "", ""},
    {"python stored", "", ""},
};

class PeersWrite : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeersWrite, LibraryExtractsByteForByte) {
    SKIP_WITHOUT_PEERS();
    const PeerCase &c = GetParam();
    TempDir dir;
    dir.WriteFile("in/a.txt", kAlpha);
    dir.WriteFile("in/sub/b.bin", kBinary);
    const std::string archive = dir / "in/peer.zip";
    // An empty command marks the archives that Python writes instead of a shell tool.
    if (*c.command) {
        const CommandResult made = RunIn(dir.Path() / "in", c.command);
        ASSERT_EQ(made.status, 0) << made.output;
    } else {
        // The label is compared literally: renaming "python deflated" would silently turn that
        // case into a second stored one.
        ASSERT_TRUE(PythonWrite(archive, kEntries, std::string(c.label) == "python deflated"));
    }
    PasswordInUse password(c.password);

    // Entry by entry: found by name, extracted to a file and into memory.
    for (const auto &[name, content] : kEntries) {
        SCOPED_TRACE(name);
        std::string callerSide = name;
        // The archive holds sub/b.bin, but the lookup is made with sub\b.bin, the separator
        // callers of the library use.
        for (char &ch : callerSide)
            if (ch == '/') ch = '\\';
        const int32_t index = QuilvarDLL_FindFile2(archive.c_str(), callerSide.c_str(), 1);
        // Index 0 is a valid entry, so only a negative result counts as not found.
        ASSERT_GE(index, 0);
        // A folder per index, such as one0, keeps one entry's output from being mistaken for
        // another's.
        const std::string one = dir / ("one" + std::to_string(index));
        ASSERT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), index, one.c_str(), 1, 0), 1);
        EXPECT_EQ(ReadFile(one + "/" + name), content);
        // Exactly the content's size, so extraction must work without spare room.
        std::vector<char> block(content.size());
        EXPECT_EQ(QuilvarDLL_ExtractMemory(archive.c_str(), index, block.data(), static_cast<int32_t>(block.size())),
                  static_cast<int32_t>(content.size()));
        // Built with an explicit length, since the binary entry contains NUL bytes.
        EXPECT_EQ(std::string(block.data(), block.size()), content);
    }
    // All at once by pattern.
    const std::string all = dir / "all";
    // The pattern must also reach the entry in the subfolder, hence a count of 2.
    EXPECT_EQ(QuilvarDLL_ExtractFiles(archive.c_str(), "*.*", all.c_str(), 1, 0), 2);
    for (const auto &[name, content] : kEntries) EXPECT_EQ(ReadFile(all + "/" + name), content) << name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, PeersWrite, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase> &info) {
                             std::string name;
                             for (const char *ch = info.param.label; *ch; ++ch)
                                 if (std::isalnum(static_cast<unsigned char>(*ch))) name += *ch;
                             return name;
                         });

// Only the traditional PKWARE encryption is read: an AES entry (7-Zip's -mem=AES256) is
// refused, never handed out as if it were its content.
TEST(Limits, AesEncryptedEntriesAreRefused) {
    SKIP_WITHOUT_PEERS();
    TempDir dir;
    dir.WriteFile("in/a.txt", kAlpha);
    const CommandResult made = RunIn(dir.Path() / "in", "7z a -tzip -ppw -mem=AES256 -bd aes.zip a.txt >/dev/null");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string archive = dir / "in/aes.zip";
    // The password is the right one, so a refusal comes from the encryption method and not from a
    // wrong password.
    PasswordInUse password("pw");
    // The 100 spare bytes rule out a too small buffer as the reason for the refusal.
    std::vector<char> block(kAlpha.size() + 100);
    // The archive has a single entry, so its index is 0. Zero and negative results both count as a
    // refusal; a positive one would mean bytes were handed out.
    EXPECT_LE(QuilvarDLL_ExtractMemory(archive.c_str(), 0, block.data(), static_cast<int32_t>(block.size())), 0);
    EXPECT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, (dir / "out").c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace quilvar::test
