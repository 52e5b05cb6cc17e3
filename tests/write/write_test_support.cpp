/*
 * Gives the writer tests independent views of a finished archive: the central directory parsed
 * straight from the bytes, the contents through ReadBack, and the verdict of unzip and Python
 * where those can run. RawNames builds on RawEntries, and ExpectPeersAgree compares Python's
 * result with Contents. Problems are reported with EXPECT, so helpers record a failure and still
 * return something to the caller.
 */
#include "write_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "archive_reader.h"
#include "dates.h"
#include "library_settings.h"
#include "library_state.h"
#include "peers.h"
#include "platform.h"
#include "quilvar.h"
#include "temp_dir.h"
#include "test_platform.h"
#include "unzip.h"
#include "zip_builder.h"

namespace fs = std::filesystem;

namespace quilvar::test::writing {
namespace {

// Goes from the last byte down, so bytes 34 12 with width 2 give 0x1234. The unsigned cast
// prevents sign extension, and at() throws beyond the end.
uint32_t Little(const std::string &bytes, size_t at, size_t width) {
    uint32_t value = 0;
    for (size_t k = width; k-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + k));
    return value;
}

// Python decodes names not flagged as UTF-8 from code page 437, so stored bytes must be converted
// before comparing.
std::string Cp437ToUtf8(const std::string &stored) {
    std::string out;
    for (char c : stored) {
        if (c == '\x82')
            out += "\xC3\xA9";  // é, the only letter beyond ASCII that these tests store
        else
            out += c;
    }
    return out;
}

}  // namespace

std::vector<RawEntry> RawEntries(const std::string &archive) {
    const std::string bytes = ReadFile(archive);
    std::vector<RawEntry> entries;
    // Searched from the back, since the end record follows all entry data.
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(end, std::string::npos) << archive << " has no end record";
    // EXPECT does not leave the function, so this return prevents reads outside the 22-byte fixed
    // record.
    if (end == std::string::npos || end + 22 > bytes.size()) return entries;
    const uint32_t count = Little(bytes, end + 10, 2);
    size_t at = Little(bytes, end + 16, 4);
    for (uint32_t k = 0; k < count; ++k) {
        EXPECT_EQ(Little(bytes, at, 4), 0x02014b50u) << "central header " << k << " of " << archive;
        RawEntry entry;
        entry.versionMadeBy = static_cast<uint16_t>(Little(bytes, at + 4, 2));
        entry.flag = static_cast<uint16_t>(Little(bytes, at + 8, 2));
        entry.method = static_cast<uint16_t>(Little(bytes, at + 10, 2));
        entry.dosTime = static_cast<uint16_t>(Little(bytes, at + 12, 2));
        entry.dosDate = static_cast<uint16_t>(Little(bytes, at + 14, 2));
        entry.compressedSize = Little(bytes, at + 20, 4);
        entry.size = Little(bytes, at + 24, 4);
        const size_t nameLength = Little(bytes, at + 28, 2);
        const size_t extraLength = Little(bytes, at + 30, 2);
        const size_t commentLength = Little(bytes, at + 32, 2);
        entry.externalAttributes = Little(bytes, at + 38, 4);
        entry.name = bytes.substr(at + 46, nameLength);
        entries.push_back(entry);
        // The fixed header is 46 bytes; with a 5-byte name and no extra field or comment the next
        // one starts 51 further on.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

// Keeps central-directory order and repeated names, which tests rely on.
std::vector<std::string> RawNames(const std::string &archive) {
    std::vector<std::string> names;
    for (const RawEntry &entry : RawEntries(archive)) names.push_back(entry.name);
    return names;
}

std::map<std::string, std::string> Contents(const std::string &archive, const std::string &password) {
    std::optional<std::map<std::string, std::string>> entries = ReadBack(archive, password);
    EXPECT_TRUE(entries.has_value()) << archive << " does not read back whole";
    return entries.value_or(std::map<std::string, std::string>());
}

void ExpectPeersAgree(const std::string &archive, const std::string &password) {
    if (!PeersAvailable()) return;  // the Win32 build: no peers to ask
    EXPECT_TRUE(UnzipAccepts(archive, password)) << "unzip -t refuses " << archive;
    std::map<std::string, std::string> expected;
    for (const auto &[name, content] : Contents(archive, password)) expected[Cp437ToUtf8(name)] = content;
    EXPECT_EQ(PythonEntries(archive, password), expected) << "Python's zipfile reads " << archive << " otherwise";
}

// Divides as double and narrows once, because tests compare the floats exactly.
float Share(int part, int whole) { return static_cast<float>(static_cast<double>(part) / whole * 100.0); }

void ResetSettings() {
    ResetLibrary();
    // Cleared last, so anything recorded during the reset goes too.
    Calls().clear();
}

}  // namespace quilvar::test::writing
