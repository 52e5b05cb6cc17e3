// What the output tree does the same on every system: relative paths cut into a folder's
// key and a name, and folders made part by part. Nothing here knows the system.

#include <string>
#include <string_view>

#include "platform.h"

namespace quilvar::platform {

void OutputTree::Split(std::string_view path, std::string &folder, std::string &name) {
    std::string clean;
    clean.reserve(path.size());
    for (const char c : path) {
        const char d = c == '\\' ? '/' : c;
        if (d == '/' && (clean.empty() || clean.back() == '/')) continue;  // "a//b", a leading "/"
        clean += d;
    }
    const size_t slash = clean.rfind('/');
    folder = slash == std::string::npos ? std::string() : clean.substr(0, slash);
    name = slash == std::string::npos ? std::move(clean) : clean.substr(slash + 1);
}

OutputTree::Target OutputTree::MakeFolders(std::string_view folders) {
    std::string key, last;
    Split(folders, key, last);
    if (!last.empty()) key = key.empty() ? last : key + "/" + last;
    Target failure;
    return Open(key, true, failure) != nullptr ? Target::File : failure;
}

}  // namespace quilvar::platform
