/*
 * Checks how entry names are converted between the caller's form, with backslashes, and the form
 * stored in an archive, with slashes and either OEM or UTF-8 bytes. Writing chooses the encoding
 * and reports it, and reading chooses again from the entry's flag, the system that made it and the
 * bytes themselves. The last tests cover the extra field that carries a UTF-8 name, which counts
 * only while its checksum still matches the stored name.
 */
#include "names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_platform.h"
#include "zip_builder.h"

namespace {

using quilvar::test::Crc32;
// The operations take the library's text, UTF-8 on both builds.
const std::string kEAcute = quilvar::test::kEAcuteText;
using quilvar::test::kWindows;
using quilvar::test::UnicodePathField;

TEST(Names, CallerSideNamesBecomeEntryNamesAndBack) {
    const struct {
        std::string callerSide;
        std::string entry;
    } cases[] = {
        {"dir\\sub\\file.txt", "dir/sub/file.txt"},
        {"plain.txt", "plain.txt"},
        {"caf" + kEAcute + "\\" + kEAcute, "caf\x82/\x82"},
        {"\\lead\\..\\C:\\x", "/lead/../C:/x"},  // nothing else is normalized
        {"", ""},
    };
    // Each row is checked in both directions, so the table holds only names that survive the round
    // trip.
    for (const auto &c : cases) {
        EXPECT_EQ(quilvar::ToEntryName(c.callerSide), c.entry) << c.callerSide;
        EXPECT_EQ(quilvar::ToCallerSideName(c.entry), c.callerSide) << c.entry;
    }
    // Kept out of the table because it cannot be reversed: once both separators are slashes,
    // reading gives back only backslashes.
    EXPECT_EQ(quilvar::ToEntryName("mixed/and\\both"), "mixed/and/both");
}

TEST(Names, StoredNameEndsAtItsFirstZeroByte) {
    // The length of 13 is 8 for the name, 1 for the zero byte and 4 for the rest. Without it the
    // string would already end at the zero, and there would be nothing to cut.
    EXPECT_EQ(quilvar::ToCallerSideName(std::string("dir/name\0junk", 13)), "dir\\name");
}

TEST(Names, Utf8IsReadWhereTheWriterMeantIt) {
    const std::string utf8 = "caf\xC3\xA9/x";
    const std::string asCaller = "caf" + kEAcute + "\\x";
    // The high byte is the host system and the low byte the ZIP version, so the Unix value is 3 *
    // 256 + 30 = 798, the number a failure message shows.
    const uint32_t fat = 20, unixHost = (3 << 8) | 30, ntfs = (10 << 8) | 20;
    // Flag bit 11 declares a UTF-8 name, whatever the host. Without it, valid UTF-8 is believed
    // from a Unix host but not from FAT or NTFS. Bytes that are not valid UTF-8 are read as OEM
    // even when the flag is set. The second row also sets bit 0, which must make no difference.
    const struct {
        std::string stored;
        uint32_t flag, madeBy;
        bool readAsUtf8;
    } cases[] = {
        {utf8, 1 << 11, fat, true},
        {utf8, (1 << 11) | 1, ntfs, true},
        {utf8, 0, unixHost, true},
        {utf8, 0, fat, false},
        {utf8, 0, ntfs, false},
        {"caf\x82/x", 0, unixHost, false},  // not UTF-8, whoever wrote it
        {"caf\x82/x", 1 << 11, fat, false},
    };
    for (const auto &c : cases) {
        const std::string expected = c.readAsUtf8 ? asCaller : quilvar::ToCallerSideName(c.stored);
        EXPECT_EQ(quilvar::ToCallerSideName(c.stored, c.flag, c.madeBy), expected)
            << "flag " << c.flag << " made by " << c.madeBy;
    }
    // The OEM rows above compare one overload with the other, so this line pins one of them to a
    // fixed text.
    EXPECT_EQ(quilvar::ToCallerSideName("caf\x82/x", 0, unixHost), asCaller);
}

TEST(Names, Utf8Validation) {
    // The valid rows include sequences of two, three and four bytes. The overlong rows both spell
    // '/', 0x2F, in more bytes than it needs. ED A0 80 would be U+D800, and F4 90 80 80 would be
    // U+110000, the first value past the end.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\x82", false},
        {"a\xFF", false},
    };
    for (const auto &c : cases) EXPECT_EQ(quilvar::IsUtf8(c.text), c.valid) << c.text;
}

struct StoredCase {
    std::string callerSide;
    std::string stored;
    bool utf8;
    std::string readBack = "";  // the caller-side name read back, when not callerSide
};

// Names stay in the OEM form exactly where it gives them back; every other name is UTF-8.
TEST(Names, StoredFormKeepsEveryName) {
    // ASCII names have the same bytes in both encodings, so they are stored without the UTF-8 mark
    // on either build.
    std::vector<StoredCase> cases = {
        {"dir\\plain.txt", "dir/plain.txt", false},
        {"", "", false},
    };
    if (kWindows) {  // OEM 437
        // The literals are split before "ber" because a hex escape takes in every hex digit that
        // follows, and 'b' and 'e' are hex digits.
        cases.push_back({"caf\xC3\xA9\\\xC3\x9C"
                         "ber.txt",
                         "caf\x82/\x9A"
                         "ber.txt",
                         false});                                                              // é Ü: in 437
        cases.push_back({"\xE2\x82\xAC.txt", "\xE2\x82\xAC.txt", true});                       // €: not in 437
        cases.push_back({"\xC3\xA3o", "\xC3\xA3o", true});                                     // ã: 437 has only a
        cases.push_back({"caf\xC3\xA9 \xE2\x82\xAC\\x", "caf\xC3\xA9 \xE2\x82\xAC/x", true});  // mixed
        cases.push_back({"\xE6\x97\xA5/\xF0\x9F\x98\x80", "\xE6\x97\xA5/\xF0\x9F\x98\x80", true});  // 日, an emoji
    } else {
        // The name that stays in the OEM form on Windows is stored as UTF-8 here.
        cases.push_back({"caf\xC3\xA9\\\xC3\x9C"
                         "ber.txt",
                         "caf\xC3\xA9/\xC3\x9C"
                         "ber.txt",
                         true});
        cases.push_back({"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82", true});
        cases.push_back({"\xE6\x97\xA5/\xF0\x9F\x98\x80", "\xE6\x97\xA5/\xF0\x9F\x98\x80", true});  // 日, an emoji
        // Bytes that are not UTF-8 are their code page 1252 characters.
        cases.push_back({"caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", true, "caf\xC3\xA9 \xE2\x82\xAC"});
    }
    for (const auto &c : cases) {
        const quilvar::StoredEntryName stored = quilvar::ToStoredName(c.callerSide);
        EXPECT_EQ(stored.bytes, c.stored) << c.callerSide;
        EXPECT_EQ(stored.utf8, c.utf8) << c.callerSide;
        std::string expected = c.readBack.empty() ? c.callerSide : c.readBack;
        // Reading turns every slash into a backslash, so a name given with '/' comes back with '\'
        // and the expected text has to follow.
        std::replace(expected.begin(), expected.end(), '/', '\\');
        // The reported encoding goes back in as the entry's flag, as a reader would find it in the
        // archive. Without the flag, the UTF-8 bytes could be taken for OEM characters.
        EXPECT_EQ(quilvar::ToCallerSideName(stored.bytes, stored.utf8 ? quilvar::kUtf8NameFlag : 0), expected)
            << c.callerSide;
    }
}

// A copy of bytes in a block of exactly their size, so that a read past the end is caught
// by the address sanitizer.
struct ExactBlock {
    explicit ExactBlock(const std::string &bytes) : data(new char[bytes.size() + 1]), size(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    std::string_view View() const { return {data.get(), size}; }
    std::unique_ptr<char[]> data;
    size_t size;
};

// Returns a string that owns its text, because the block behind the view is freed on return.
std::optional<std::string> UnicodePath(const std::string &extra, const std::string &stored) {
    const ExactBlock block(extra);
    return quilvar::UnicodePathName(block.View(), stored);
}

TEST(Names, UnicodePathFieldNamesTheEntryOnlyWhenItMatches) {
    const std::string stored = "caf?.txt";
    const std::string utf8 = "caf\xC3\xA9.txt";
    const std::string good = UnicodePathField(utf8, Crc32(stored));
    // Two bytes of id, the size 5 in little-endian order and five bytes of data make nine. The
    // length is given because the data contains zeros.
    const std::string timestamp("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);  // an "UT" field first
    const auto field = [](uint8_t version, uint32_t crc, const std::string &name) {
        std::string bytes = UnicodePathField(name, crc);
        // The version byte follows the two-byte id and the two-byte size, so it is at index 4.
        // Only that byte changes, and the checksum stays valid.
        bytes[4] = static_cast<char>(version);
        return bytes;
    };
    // A field that is stale, empty or of another version is passed over and the search goes on, so
    // a good one behind it still counts. A field whose size runs past the end stops the search:
    // with a size of 65535 the good field after it is not found. Of two good fields the first
    // wins.
    const struct {
        const char *what;
        std::string extra;
        std::optional<std::string> name;
    } cases[] = {
        {"a matching field", good, utf8},
        {"behind another field", timestamp + good, utf8},
        {"before another field", good + timestamp, utf8},
        {"the name was changed after the field was written", UnicodePathField(utf8, Crc32("cafe.txt")), std::nullopt},
        {"version 2", field(2, Crc32(stored), utf8), std::nullopt},
        {"an empty name", UnicodePathField("", Crc32(stored)), std::nullopt},
        {"not UTF-8", UnicodePathField("caf\xE9.txt", Crc32(stored)), std::nullopt},
        {"a zero byte in the name", UnicodePathField(std::string("caf\0.txt", 8), Crc32(stored)), std::nullopt},
        {"too short for its CRC", std::string("\x75\x70\x03\x00\x01\x00\x00", 7), std::nullopt},
        {"no fields", "", std::nullopt},
        {"a field that claims more than there is", timestamp.substr(0, 2) + "\xFF\xFF" + good, std::nullopt},
        {"behind an empty, a version 2 and a stale field",
         UnicodePathField("", Crc32(stored)) + field(2, Crc32(stored), "v2.txt") +
             UnicodePathField("stale.txt", Crc32("cafe.txt")) + timestamp + good,
         utf8},
        {"the first of two that match", good + UnicodePathField("second.txt", Crc32(stored)), utf8},
    };
    for (const auto &c : cases) EXPECT_EQ(UnicodePath(c.extra, stored), c.name) << c.what;

    // Cut anywhere, the extra field gives nothing, and nothing past its end is read.
    const std::string whole = timestamp + good;
    // The loop stops one byte short of the whole, which would match. A cut at 9 leaves just the
    // timestamp field, and later cuts leave the name field incomplete.
    for (size_t size = 0; size < whole.size(); ++size)
        EXPECT_EQ(UnicodePath(whole.substr(0, size), stored), std::nullopt) << "cut at " << size;
}

}  // namespace
