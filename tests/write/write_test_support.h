// What the writer tests share: entries read from an archive's own bytes and with minizip,
// the peers' verdict, recorded callback calls, and the settings reset between tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "quilvar.h"

namespace quilvar::test::writing {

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

// One callback call: 'C' compression, 'P' progression.
struct Call {
    char kind = 'C';
    std::string name;
    float percent = 0;
    intptr_t user = 0;
};
bool operator==(const Call &a, const Call &b);
std::ostream &operator<<(std::ostream &out, const Call &call);
std::vector<Call> &Calls();
int32_t QUILVAR_CALL RecordCompression(const char *name, float percent, intptr_t user);
int32_t QUILVAR_CALL RecordProgression(const char *name, float percent, intptr_t user);
int32_t QUILVAR_CALL AskToStop(const char *name, float percent, intptr_t user);

// part of whole in percent, computed as the library computes it.
float Share(int part, int whole);

// Incompressible bytes.
std::string Bytes(size_t size, uint32_t seed);

// Default settings, no callbacks, both archive slots closed, no calls recorded.
void ResetSettings();

}  // namespace quilvar::test::writing
