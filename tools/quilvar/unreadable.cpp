// What add-tree would leave out without a word: files it takes but cannot read (no
// permission, or not a regular file: a pipe, a device) and folders it cannot list.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tool.h"

namespace quilvar::tool {
namespace {

namespace fs = std::filesystem;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The library's matcher, on bytes: '*' takes at least one character up to the next literal
// (no backtracking), '?' one, '|' between alternatives, ASCII case ignored; a text without
// a '.' matches as if it ended in one.
bool Match(std::string_view textIn, std::string_view patternIn) {
    std::string text, pattern;
    for (const char c : textIn) text += Lower(c);
    for (const char c : patternIn) pattern += Lower(c);
    if (text == pattern) return true;
    if (text.find('.') == std::string::npos) text += '.';
    if (text[0] == '.') text.insert(text.begin(), '*');
    const size_t m = text.size(), n = pattern.size();
    size_t j = 0;  // next character of the text
    bool starPending = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = pattern[i];
        bool failed = false;
        if (c == '*') {
            if (i + 1 == n) return true;
            starPending = true;
        } else if (c == '|') {
            if (j == m) return true;
        } else if (c == '?') {
            if (j < m) ++j;
            else failed = true;
        } else {
            if (starPending) {
                starPending = false;
                do ++j;
                while (j < m && text[j] != c);
            }
            if (j < m && text[j] == c) ++j;
            else failed = true;
        }
        if (!failed && j == m && i + 1 == n) return true;
        if (failed) {
            const size_t bar = pattern.find('|', i + 1);
            if (bar == std::string::npos) return false;
            i = bar;
            j = 0;
            starPending = false;
        }
    }
    return false;
}

std::string BaseName(std::string_view name) {
    const size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string Extension(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

void Walk(const fs::path &folder, const std::string &shown, const std::string &pattern, bool recurse,
          std::vector<std::string> &found) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        found.push_back(shown + ": cannot be listed; it and what is in it were left out");
        return;
    }
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        const std::string itemShown = shown + "/" + name;
        std::error_code statError;
        const fs::file_status own = fs::symlink_status(path, statError);
        const fs::file_status target = fs::status(path, statError);
        if (fs::is_directory(target)) {
            // Links to folders are not walked.
            if (recurse && !fs::is_symlink(own)) Walk(path, itemShown, pattern, recurse, found);
            continue;
        }
        if (!Match(BaseName(name), BaseName(pattern)) || !Match(Extension(name), Extension(pattern))) continue;
        if (!fs::is_regular_file(target)) {
            found.push_back(itemShown + ": not a regular file; left out");
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) found.push_back(itemShown + ": cannot be read; left out");
    }
}

}  // namespace

std::vector<std::string> UnreadableItems(const std::string &dir, const std::string &pattern, bool recurse) {
    std::vector<std::string> found;
    std::string shown = dir;
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
    Walk(fs::path(dir), shown, pattern, recurse, found);
    return found;
}

}  // namespace quilvar::tool
