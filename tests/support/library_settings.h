// The library's process-wide settings as the tests reset and scope them. Header only: it
// reaches the library's state, which only the programs over the static library link.
#pragma once

#include <cstdint>
#include <string>

#include "library_state.h"
#include "platform.h"
#include "quilvar.h"

namespace quilvar::test {

// Default settings, no callbacks, both archive slots closed: where every test starts. The
// exports cannot unregister a callback, so the state is reached directly for that.
inline void ResetLibrary() {
    QuilvarDLL_Archive_Close(nullptr);
    QuilvarDLL_SetArchivePassword(nullptr);
    QuilvarDLL_SetCompressionAlgorithm(8);
    QuilvarDLL_SetOption(QUILVAR_OPTION_EXISTING_TARGETS, QUILVAR_REPLACE_EXISTING);
    QuilvarDLL_SetOption(QUILVAR_OPTION_BLOCK_PAUSE, 10);
    QuilvarDLL_SetOption(QUILVAR_OPTION_EMPTY_COMMENT, QUILVAR_KEEP_COMMENT);
    State().compressionCallback = nullptr;
    State().progressionCallback = nullptr;
}

// The writers' pauses counted but not waited, for one scope (only the tests' static library
// can shorten them).
class PausesCapped {
public:
    PausesCapped() { platform::faults::CapPauses(0); }
    ~PausesCapped() { platform::faults::CapPauses(-1); }
    PausesCapped(const PausesCapped &) = delete;
    PausesCapped &operator=(const PausesCapped &) = delete;
};

// A password for one scope; none afterwards.
class PasswordInUse {
public:
    explicit PasswordInUse(const std::string &password) { QuilvarDLL_SetArchivePassword(password.c_str()); }
    ~PasswordInUse() { QuilvarDLL_SetArchivePassword(""); }
    PasswordInUse(const PasswordInUse &) = delete;
    PasswordInUse &operator=(const PasswordInUse &) = delete;
};

// A compression method for one scope; deflate (the default) afterwards.
class MethodInUse {
public:
    explicit MethodInUse(int32_t method) { QuilvarDLL_SetCompressionAlgorithm(method); }
    ~MethodInUse() { QuilvarDLL_SetCompressionAlgorithm(8); }
    MethodInUse(const MethodInUse &) = delete;
    MethodInUse &operator=(const MethodInUse &) = delete;
};

}  // namespace quilvar::test
