// What the writer tests share: entries read from an archive's own bytes and with minizip,
// the peers' verdict, and the settings reset between tests (with the calls recorded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "callback_recorder.h"
#include "content.h"
#include "quilvar.h"

namespace quilvar::test::writing {

// The writer tests reach the shared recorder and content through this namespace too.
using quilvar::test::AskToStop;
using quilvar::test::Call;
using quilvar::test::Calls;
using quilvar::test::Noise;
using quilvar::test::RecordCompression;
using quilvar::test::RecordProgression;

// One entry as its central-directory header says, read from the archive's bytes.
struct RawEntry {
    std::string name;  // the stored bytes
    uint16_t versionMadeBy = 0;
    uint16_t flag = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t externalAttributes = 0;
};
std::vector<RawEntry> RawEntries(const std::string &archive);
std::vector<std::string> RawNames(const std::string &archive);

// Every entry's stored name and content, read with minizip (the password for encrypted ones).
std::map<std::string, std::string> Contents(const std::string &archive, const std::string &password = "");

// Where the peers can run: unzip -t accepts the archive and Python's zipfile reads the same
// entries, byte for byte.
void ExpectPeersAgree(const std::string &archive, const std::string &password = "");

// part of whole in percent, computed as the library computes it.
float Share(int part, int whole);

// Default settings, no callbacks, both archive slots closed, no calls recorded.
void ResetSettings();

}  // namespace quilvar::test::writing
