// Entries under a name of the caller's choosing (QuilvarDLL_Archive_CompressAs and
// QuilvarDLL_Archive_CompressMemAs): the date, attribute word and Unix mode the caller or the
// file gives, folder entries, and the names no entry gets. Python's zipfile reads date_time,
// external_attr and create_system as given.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "dates.h"
#include "library_settings.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "write_test_support.h"
#include "zip_builder.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

using namespace quilvar::test;
using namespace quilvar::test::writing;

// What zipfile says of every entry: "name|y,m,d,h,mi,s|external_attr|create_system|is_dir".
std::vector<std::string> PythonInfos(const std::string &archive) {
    // The script sends is_dir() through %d, so a folder prints 1 and a file 0, the digits Info()
    // appends. The two must keep the same field order, since the tests compare whole lines.
    const std::string out = PythonOutput(R"(
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print('%s|%s|%d|%d|%d' % (i.filename, ','.join(map(str, i.date_time)), i.external_attr, i.create_system,
                              i.is_dir()))
)",
                                         {archive});
    std::vector<std::string> lines;
    // Cuts the output at newlines without leaving an empty last item: "a\nb\n" gives "a" and "b".
    // A last line with no newline is taken whole, because find() then returns npos, and setting at
    // to out.size() ends the loop.
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

// Builds the line PythonInfos() should return for one entry. The date is passed ready made in
// zipfile's form, plain numbers without leading zeros, such as "2021,6,15,13,45,30".
std::string Info(const std::string &name, const std::string &date, uint32_t attributes, int system, bool folder) {
    return name + "|" + date + "|" + std::to_string(attributes) + "|" + std::to_string(system) + "|" +
           (folder ? "1" : "0");
}

// Resets on both sides of each test, so that a callback or an open session left by one test cannot
// reach the next, even when an ASSERT ends the test early.
class NamedEntryTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSettings(); }
    void TearDown() override { ResetSettings(); }
    TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    const std::string archive = dir / "a.zip";
};

// The file type bits of a Unix mode, in octal. An entry's external attributes hold the mode in the
// upper 16 bits and the MS-DOS attributes in the low byte: (kUnixFile | 0755) is 0x81ED, and
// shifted with 0x20 added it is 0x81ED0020.
constexpr uint32_t kUnixFile = 0100000, kUnixFolder = 040000;

TEST_F(NamedEntryTest, CompressMemAsStoresTheDateAndAttributesGiven) {
    const auto date = [](int y, int mo, int d, int h, int mi, int s) {
        return static_cast<int32_t>(quilvar::MakeDate(y, mo, d, h, mi, s));
    };
    struct Row {
        const char *name;
        int32_t length;
        int32_t date;
        uint32_t attributes;
        const char *dateTime;  // as zipfile reads it
        uint32_t external;     // as zipfile reads it
        int system;            // made by: 0 MS-DOS, 3 Unix
    };
    // Rows with a mode in the upper half expect system 3, those with MS-DOS attributes alone
    // expect 0. DOS time counts seconds in twos, so second 31 is stored as 15 and reads back as
    // 30. Date 0 lies before 1980, the first year a DOS date can hold, and is raised to that
    // bound.
    const std::vector<Row> rows = {
        {"given.txt", 5, date(2021, 6, 15, 13, 45, 30), 0x20, "2021,6,15,13,45,30", 0x20, 0},
        {"odd second.txt", 5, date(2021, 6, 15, 13, 45, 31), 0x20, "2021,6,15,13,45,30", 0x20, 0},
        {"1970 becomes 1980.txt", 5, 0, 0x20, "1980,1,1,0,0,0", 0x20, 0},
        {"1980 bound.txt", 5, date(1980, 1, 1, 0, 0, 0), 0x20, "1980,1,1,0,0,0", 0x20, 0},
        {"read-only hidden.txt", 5, date(2000, 2, 29, 23, 59, 58), 0x23, "2000,2,29,23,59,58", 0x23, 0},
        {"bin/run", 5, date(2020, 1, 2, 3, 4, 6), (kUnixFile | 0755) << 16 | 0x20, "2020,1,2,3,4,6",
         (kUnixFile | 0755) << 16 | 0x20, 3},
        {"setuid setgid sticky", 5, date(2020, 1, 2, 3, 4, 6), (kUnixFile | 07755) << 16, "2020,1,2,3,4,6",
         (kUnixFile | 07755) << 16, 3},
        {"writestr 600", 5, date(2020, 1, 2, 3, 4, 6), (kUnixFile | 0600) << 16, "2020,1,2,3,4,6",
         (kUnixFile | 0600) << 16, 3},
        {"folder/", 0, date(2019, 12, 31, 0, 0, 0), (kUnixFolder | 0775) << 16 | 0x10, "2019,12,31,0,0,0",
         (kUnixFolder | 0775) << 16 | 0x10, 3},
        {"dos folder/", 0, date(2019, 12, 31, 0, 0, 0), 0x10, "2019,12,31,0,0,0", 0x10, 0},
    };
    // Success is nonzero here, but 0 for the compress and close calls that follow.
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // A length of 0 marks the folder rows: they pass no content pointer, and further down the same
    // test on length gives the is_dir digit expected of zipfile.
    for (const Row &row : rows)
        EXPECT_EQ(QuilvarDLL_Archive_CompressMemAs(row.name, row.length > 0 ? "12345" : nullptr, row.length, row.date,
                                                   row.attributes),
                  0)
            << row.name;
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    const std::vector<RawEntry> raw = RawEntries(archive);
    // Must be an ASSERT: the loop below indexes raw by the rows' positions.
    ASSERT_EQ(raw.size(), rows.size());
    // The high byte of "version made by" names the system whose attributes the entry carries; the
    // low byte is a format version and is not compared.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(raw[i].externalAttributes, rows[i].external) << rows[i].name;
        EXPECT_EQ(raw[i].versionMadeBy >> 8, rows[i].system) << rows[i].name;
    }
    if (!PeersAvailable()) return;  // the Win32 build: zipfile is a Linux program here
    std::vector<std::string> expected;
    for (const Row &row : rows)
        expected.push_back(Info(row.name, row.dateTime, row.external, row.system, row.length == 0));
    EXPECT_EQ(PythonInfos(archive), expected);
    EXPECT_TRUE(UnzipAccepts(archive));
}

TEST_F(NamedEntryTest, CompressMemAsDatesNowAndRefusesImpossibleOnes) {
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // Date -1 asks for the current time. Reading the clock before and after the call gives bounds
    // that hold even when the second changes in between.
    const int64_t before = quilvar::CurrentDate();
    EXPECT_EQ(QuilvarDLL_Archive_CompressMemAs("now.txt", "x", 1, -1, 0x20), 0);
    const int64_t after = quilvar::CurrentDate();
    // Negative dates other than -1 are errors, not further ways of saying "now".
    for (const int32_t impossible : {-2, -102, INT32_MIN})
        EXPECT_EQ(QuilvarDLL_Archive_CompressMemAs("never.txt", "x", 1, impossible, 0x20), QUILVAR_PARAMERROR)
            << impossible;
    // A folder's name with content.
    EXPECT_EQ(QuilvarDLL_Archive_CompressMemAs("full/", "x", 1, -1, 0x10), QUILVAR_PARAMERROR);
    EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    const std::vector<RawEntry> raw = RawEntries(archive);
    // Only now.txt is there: the refused calls added nothing, and the session still closed
    // normally after them.
    ASSERT_EQ(raw.size(), 1u);
    // Unpacks the DOS fields: year since 1980, month and day in 7, 4 and 5 bits; hour, minute and
    // half seconds in 5, 6 and 5. For example 13:45:30 is stored as 0x6DAF, whose low five bits
    // are 15, giving 30 seconds.
    const int64_t stored = quilvar::MakeDate((raw[0].dosDate >> 9) + 1980, (raw[0].dosDate >> 5) & 15,
                                             raw[0].dosDate & 31, raw[0].dosTime >> 11, (raw[0].dosTime >> 5) & 63,
                                             (raw[0].dosTime & 31) * 2);
    // An odd second is rounded down, so an entry made at second 31 reads 30 and may lie before the
    // first clock reading. It is not rounded up, so the upper bound needs no allowance.
    EXPECT_GE(stored, before - 2);  // the entry's two-second steps
    EXPECT_LE(stored, after);
}

TEST_F(NamedEntryTest, NamesThatNoEntryGets) {
    // The file exists, so the refusals below come from the entry name and not from a source that
    // cannot be read.
    const std::string file = dir.WriteFile("in/f.txt", "content");
    // Covers an empty name, a leading separator of either kind, a single letter before a colon,
    // empty segments, and segments that are just "." or "..".
    const std::vector<const char *> refused = {"",          "/abs.txt", "\\abs.txt", "C:drive.txt", "c:\\x.txt",
                                               "a//b",      "a\\\\b",   "./a.txt",   "a/./b.txt",   "a/..",
                                               "../up.txt", "a/../b",   ".",         "x:y.txt"};
    // Near misses of the rules above: dots inside or at the start of a longer segment, and a colon
    // after two letters.
    const std::vector<const char *> accepted = {"a/b.txt", "c\\d.txt", "a..b.txt", ".hidden", "bc:d.txt"};
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    for (const char *name : refused) {
        EXPECT_EQ(QuilvarDLL_Archive_CompressAs(file.c_str(), name, 0), QUILVAR_PARAMERROR) << name;
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED) << name;
        EXPECT_EQ(QuilvarDLL_Archive_CompressMemAs(name, "x", 1, -1, 0), QUILVAR_PARAMERROR) << name;
        EXPECT_EQ(QuilvarDLL_GetLastFailure(), QUILVAR_CAUSE_NAME_REFUSED) << name;
    }
    // A file's content never goes under a folder's name.
    EXPECT_EQ(QuilvarDLL_Archive_CompressAs(file.c_str(), "folder/", 0), QUILVAR_PARAMERROR);
    for (const char *name : accepted) EXPECT_EQ(QuilvarDLL_Archive_CompressAs(file.c_str(), name, 0), 0) << name;
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    // The accepted names in the order of their calls, with the backslash of "c\\d.txt" stored as a
    // slash.
    EXPECT_EQ(RawNames(archive), (std::vector<std::string>{"a/b.txt", "c/d.txt", "a..b.txt", ".hidden", "bc:d.txt"}));
}

TEST_F(NamedEntryTest, CompressAsKeepsTheFilesDateModeAndCallbacks) {
    const std::string file = dir.WriteFile("in/run.sh", std::string(250000, 'r'));
    // The second is even, so the DOS time keeps it exactly.
    quilvar::platform::LocalTime time{2015, 7, 4, 10, 20, 30};
    ASSERT_TRUE(quilvar::platform::WriteLastWriteTime(file, time));
#if !defined(_WIN32)
    ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
#endif
    QuilvarDLL_SetCompressionCallback(RecordCompression);
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // The last argument is the caller's own value; it comes back in each callback, which is how
    // the expected calls below tell this entry (7) from the stopped one (8).
    EXPECT_EQ(QuilvarDLL_Archive_CompressAs(file.c_str(), "bin\\run", 7), 0);
    // Its stop, as Archive_Compress's: the entry keeps what was written.
    QuilvarDLL_SetCompressionCallback(AskToStop);
    EXPECT_EQ(QuilvarDLL_Archive_CompressAs(file.c_str(), "cut/run", 8), QUILVAR_STOPPED);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    // Progress comes after each 102400 bytes and at the end: 40.96, 81.92 and 100 percent, under
    // the source path and not the entry's name. A call with an empty name closes each entry, also
    // the one stopped at its first report.
    const std::vector<Call> expected = {{'C', file, Share(102400, 250000), 7},
                                        {'C', file, Share(204800, 250000), 7},
                                        {'C', file, 100.0f, 7},
                                        {'C', "", 100.0f, 7},
                                        {'C', file, Share(102400, 250000), 8},
                                        {'C', "", 100.0f, 8}};
    EXPECT_EQ(Calls(), expected);
    const std::vector<RawEntry> raw = RawEntries(archive);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0].name, "bin/run");
    EXPECT_EQ(raw[0].dosDate, DosDate(2015, 7, 4));
    EXPECT_EQ(raw[0].dosTime, DosTime(10, 20, 30));
    // The Windows build stores no Unix mode: system 0 and an empty upper half. Elsewhere the
    // file's type and permissions are there.
    if (kWindows) {
        EXPECT_EQ(raw[0].versionMadeBy >> 8, 0);
        EXPECT_EQ(raw[0].externalAttributes & 0xFFFF0000u, 0u);
    } else {
        EXPECT_EQ(raw[0].versionMadeBy >> 8, 3);
        EXPECT_EQ(raw[0].externalAttributes >> 16, kUnixFile | 0755);
    }
    EXPECT_EQ(Contents(archive)["bin/run"], std::string(250000, 'r'));
    if (!PeersAvailable()) return;
    EXPECT_EQ(PythonInfos(archive)[0], Info("bin/run", "2015,7,4,10,20,30", (kUnixFile | 0755) << 16 | 0x20, 3, false));
}

#if !defined(_WIN32)
TEST_F(NamedEntryTest, ExtractionAppliesThePermissionsButNeverSetuidSetgidOrSticky) {
    ASSERT_NE(QuilvarDLL_Archive_Create(archive.c_str(), 0), 0);
    // The entry asks for all three special bits besides 0755, so the check at the end shows that
    // extraction dropped them.
    ASSERT_EQ(QuilvarDLL_Archive_CompressMemAs("run", "#!/bin/sh\n", 10, -1, (kUnixFile | 07755) << 16), 0);
    ASSERT_EQ(QuilvarDLL_Archive_Close(nullptr), 0);
    const std::string out = dir / "out";
    ASSERT_EQ(QuilvarDLL_ExtractFile(archive.c_str(), 0, out.c_str(), 0, 0), 1);
    struct stat info {};
    ASSERT_EQ(::stat((out + "/run").c_str(), &info), 0);
    // umask() can only be read by setting it, so the old value is put back at once. It belongs to
    // the whole process: a file created in between would get wider permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the file must have 0755, with 077 only 0700.
    EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask);
}
#endif

}  // namespace
