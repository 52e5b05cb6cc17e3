/*
 * Gives the hostile tests repeatable input, a comparable view of what they left on disk, and
 * control over process-wide state. The two generators depend on their arguments alone, so a test
 * can call one again to check extracted bytes. Library settings and the file size limit outlive a
 * single call, so one test must undo them before the next runs.
 */
#include "hostile_support.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

#include <algorithm>
#include <system_error>

#include "library_state.h"
#include "quilvar.h"

namespace fs = std::filesystem;

namespace quilvar::test::hostile {

std::string Noise(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        // Unsigned arithmetic wraps, so any seed is valid; seed 1 becomes 1103527590, whose bits
        // from 16 up give 0x41C6, stored as the byte 0xC6.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

std::string Text(size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; ++line) out += "line " + std::to_string(line * 7919 % 10007) + " of the text\n";
    out.resize(size);
    return out;
}

std::vector<std::string> Listing(const fs::path &root, bool deep) {
    std::vector<std::string> out;
    std::error_code error;
    if (deep) {
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            out.push_back(fs::relative(it->path(), root).generic_string());
    } else {
        for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator(); it.increment(error))
            out.push_back(it->path().filename().generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ResetLibrary() {
    QuilvarDLL_Archive_Close(nullptr);
    QuilvarDLL_SetArchivePassword(nullptr);
    QuilvarDLL_SetCompressionAlgorithm(8);
    // Written straight into the state, because the exported setter ignores a null address and
    // would leave the old callback installed.
    State().compressionCallback = nullptr;
    State().progressionCallback = nullptr;
}

#if defined(_WIN32)
FileSizeLimit::FileSizeLimit(uint64_t) {}
FileSizeLimit::~FileSizeLimit() {}
#else
FileSizeLimit::FileSizeLimit(uint64_t bytes) {
    if (bytes == 0) return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    saved_ = limit.rlim_cur;
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
    limit.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!active_) std::signal(SIGXFSZ, handler_);
}

FileSizeLimit::~FileSizeLimit() {
    if (!active_) return;
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit was lowered, so an unprivileged process may raise it again.
    limit.rlim_cur = saved_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, handler_);
}
#endif

}  // namespace quilvar::test::hostile
