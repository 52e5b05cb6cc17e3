// Reading an archive back with minizip directly, past the library, to see what was written.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quilvar::test {

// Every entry of the archive, stored name to content (the password for encrypted entries):
// each entry read to its end, its size and CRC-32 checked. Nothing when the archive cannot
// be opened or an entry does not read back whole.
std::optional<std::map<std::string, std::string>> ReadBack(const std::string &archive,
                                                           const std::string &password = "");

}  // namespace quilvar::test
