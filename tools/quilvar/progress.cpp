#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// The callbacks come from extraction's worker threads too: one lock for the whole display.
std::mutex lock;
bool enabled = false;
std::atomic<bool> stopAllowed{false};
bool drawn = false;
std::string fileName;
float filePercent = 0;
float batchPercent = -1;  // no batch bar until a batch reports
std::string batchCount;   // "12/500" for a batch the tool counts itself
int batchItems = 0;
std::chrono::steady_clock::time_point lastDraw;

std::string Bar(const std::string &label, float percent, int width) {
    const int cells = width < 10 ? 10 : width;
    const int filled = static_cast<int>(percent / 100.0f * static_cast<float>(cells) + 0.5f);
    char number[16];
    std::snprintf(number, sizeof number, "%5.1f%%", percent);
    return label + " [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(cells - filled), '-') + "] " + number;
}

// One line: the batch (when there is one), then the current file, fitted to the terminal.
// Many small files would redraw faster than anyone reads: a few times a second is enough.
void Draw(bool always) {
    const auto now = std::chrono::steady_clock::now();
    if (!always && drawn && now - lastDraw < std::chrono::milliseconds(50)) return;
    lastDraw = now;
    const int width = TerminalWidth() - 1;
    std::string line;
    if (batchPercent >= 0) line = Bar(batchCount.empty() ? "all" : batchCount, batchPercent, 20) + "  ";
    std::string name = fileName;
    const int room = width - static_cast<int>(line.size()) - 30;
    if (room < 8)
        name.clear();
    else if (static_cast<int>(name.size()) > room)
        name = "..." + name.substr(name.size() - static_cast<size_t>(room - 3));
    line += Bar(name, filePercent, 20);
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    drawn = true;
}

int32_t QUILVAR_CALL OnCompression(const char *name, float percent, intptr_t) {
    if (enabled) {
        const std::lock_guard<std::mutex> held(lock);
        if (name != nullptr && name[0] != '\0') fileName = Shown(name);
        filePercent = percent;
        Draw(false);
    }
    return stopAllowed && interrupted ? 1 : 0;
}

int32_t QUILVAR_CALL OnProgression(const char *name, float percent, intptr_t) {
    const std::lock_guard<std::mutex> held(lock);
    if (name != nullptr && name[0] != '\0') ++batchItems;
    if (enabled) {
        batchPercent = percent;
        if (name != nullptr && name[0] != '\0') fileName = Shown(name), filePercent = 0;
        Draw(false);
    }
    return 0;
}

}  // namespace

void Progress::Start(bool on) {
    enabled = on;
    // The callbacks also carry the stop request, so they are registered either way.
    QuilvarDLL_SetCompressionCallback(OnCompression);
    QuilvarDLL_SetProgressionCallback(OnProgression);
}

void Progress::Clear() {
    const std::lock_guard<std::mutex> held(lock);
    if (!drawn) return;
    std::fprintf(stderr, "\r%s\r", std::string(static_cast<size_t>(TerminalWidth() - 1), ' ').c_str());
    std::fflush(stderr);
    drawn = false;
    batchPercent = -1;
    batchCount.clear();
}

void Progress::Batch(int done, int total) {
    if (!enabled) return;
    const std::lock_guard<std::mutex> held(lock);
    batchCount = std::to_string(done) + "/" + std::to_string(total);
    batchPercent = total == 0 ? 100.0f : static_cast<float>(100.0 * done / total);
    Draw(done == total);
}

void Progress::Walking(const std::string &folder, size_t found) {
    if (!enabled) return;
    const std::lock_guard<std::mutex> held(lock);
    const auto now = std::chrono::steady_clock::now();
    if (drawn && now - lastDraw < std::chrono::milliseconds(50)) return;
    lastDraw = now;
    const size_t width = static_cast<size_t>(TerminalWidth() - 1);
    std::string line = std::to_string(found) + (found == 1 ? " file" : " files") + " found, looking in ";
    std::string name = Escaped(folder);
    const size_t room = width > line.size() + 8 ? width - line.size() : 8;
    if (name.size() > room) name = "..." + name.substr(name.size() - (room - 3));
    line += name;
    if (line.size() > width) line.resize(width);
    // The whole width, so that no longer line drawn before shows through.
    std::fprintf(stderr, "\r%s", (line + std::string(width - line.size(), ' ')).c_str());
    std::fflush(stderr);
    drawn = true;
}

void AllowStop(bool allowed) { stopAllowed = allowed; }

int Progress::BatchItems() {
    const std::lock_guard<std::mutex> held(lock);
    return batchItems;
}

}  // namespace quilvar::tool
