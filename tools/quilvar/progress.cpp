#include <cstdio>
#include <string>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

bool enabled = false;
bool stopAllowed = false;
bool drawn = false;
std::string fileName;
float filePercent = 0;
float batchPercent = -1;  // no batch bar until the batch callback is called
int batchItems = 0;

std::string Bar(const std::string &label, float percent, int width) {
    const int cells = width < 10 ? 10 : width;
    const int filled = static_cast<int>(percent / 100.0f * static_cast<float>(cells) + 0.5f);
    char number[16];
    std::snprintf(number, sizeof number, "%5.1f%%", percent);
    return label + " [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(cells - filled), '-') + "] " + number;
}

// One line: the batch (when there is one), then the current file, fitted to the terminal.
void Draw() {
    const int width = TerminalWidth() - 1;
    std::string line;
    if (batchPercent >= 0) line = Bar("all", batchPercent, 20) + "  ";
    std::string name = fileName;
    const int room = width - static_cast<int>(line.size()) - 30;
    if (room < 8) name.clear();
    else if (static_cast<int>(name.size()) > room) name = "..." + name.substr(name.size() - static_cast<size_t>(room - 3));
    line += Bar(name, filePercent, 20);
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(width));
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    drawn = true;
}

int32_t QUILVAR_CALL OnCompression(const char *name, float percent, intptr_t) {
    if (enabled) {
        if (name != nullptr && name[0] != '\0') fileName = name;
        filePercent = percent;
        Draw();
    }
    return stopAllowed && interrupted ? 1 : 0;
}

int32_t QUILVAR_CALL OnProgression(const char *name, float percent, intptr_t) {
    if (name != nullptr && name[0] != '\0') ++batchItems;
    if (enabled) {
        batchPercent = percent;
        if (name != nullptr && name[0] != '\0') fileName = name, filePercent = 0;
        Draw();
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
    if (!drawn) return;
    std::fprintf(stderr, "\r%s\r", std::string(static_cast<size_t>(TerminalWidth() - 1), ' ').c_str());
    std::fflush(stderr);
    drawn = false;
    batchPercent = -1;
}

void AllowStop(bool allowed) { stopAllowed = allowed; }

int Progress::BatchItems() { return batchItems; }

}  // namespace quilvar::tool
