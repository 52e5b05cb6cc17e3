// add-tree's walk: what it takes, and what it leaves out with a word: files it cannot read
// (no permission, or not a regular file: a pipe, a device), folders it cannot list, and
// links to folders, which are never walked.
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// The library's own temporary files (".qv", 16 lowercase hex digits, ".qvtmp"), which no
// walk takes; no other name is left out.
bool IsUpdateFileName(const std::string &name) {
    const std::string prefix = ".qv", suffix = ".qvtmp";
    if (name.size() != prefix.size() + 16 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", prefix.size()) == name.size() - suffix.size();
}

// A POSIX name may hold "\\", which the library reads as a folder separator: no path of
// its names such a file, so the walk leaves it out and says why.
std::string LeftOutForItsBackslash(const std::string &shown, bool folder) {
    return Escaped(shown) + ": left out" + (folder ? ", with what is in it: " : ": ") +
           CauseText(QUILVAR_CAUSE_NAME_REFUSED) + " (the \\ in it would be a folder separator)";
}

struct Walker {
    const std::function<bool(const std::string &)> &takes;
    bool recurse;
    std::string skip;        // the archive
    bool countOnly = false;  // looking below the top for deeperMatches only
    TreeListing listing;

    bool Skipped(const std::string &path) const { return !skip.empty() && SameFile(path, skip); }

    void Walk(const std::string &folder, const std::string &shown, const std::string &relative, int depth) {
        Progress::Walking(shown, listing.files.size());
        std::vector<FolderItem> items;
        if (!ListFolder(folder, items)) {
            if (!countOnly)
                listing.problems.push_back(Escaped(shown) + ": cannot be listed; it and what is in it were left out");
            return;
        }
        for (const FolderItem &item : items) {
            if (countOnly && listing.deeperMatches) return;
            const std::string &name = item.name;
            const char end = folder.empty() ? '/' : folder.back();
            const std::string path = folder + (end == '/' || end == '\\' ? "" : "/") + name;
            const char last = shown.empty() ? '/' : shown.back();
            const std::string itemShown = shown + (last == '/' || last == '\\' ? "" : "/") + name;
            const std::string itemRelative = relative.empty() ? name : relative + "/" + name;
            const bool backslash = name.find('\\') != std::string::npos;
            if (item.directory) {
                if (backslash) {
                    if (recurse && !countOnly) {
                        listing.problems.push_back(LeftOutForItsBackslash(itemShown, true));
                        ++listing.backslashNames;
                    }
                } else if (item.link) {
                    if (recurse && !countOnly) listing.folderLinks.push_back(Escaped(itemShown));
                } else if (recurse || countOnly) {
                    Walk(path, itemShown, itemRelative, depth + 1);
                } else if (listing.files.empty()) {
                    // Below the top, only to tell whether --recurse was what was missing.
                    countOnly = true;
                    Walk(path, itemShown, itemRelative, depth + 1);
                    countOnly = false;
                }
                continue;
            }
            if (IsUpdateFileName(name) || !takes(itemRelative) || Skipped(path)) continue;
            if (countOnly) {
                listing.deeperMatches = true;
                return;
            }
            if (backslash) {
                listing.problems.push_back(LeftOutForItsBackslash(itemShown, false));
                ++listing.backslashNames;
                continue;
            }
            if (!item.regular) {
                listing.problems.push_back(Escaped(itemShown) + ": not a regular file; left out");
                continue;
            }
            std::FILE *in = OpenFile(path, "rb");
            if (in == nullptr) {
                listing.problems.push_back(Escaped(itemShown) + ": cannot be read; left out");
                continue;
            }
            std::fclose(in);
            listing.files.push_back({itemShown, itemRelative});
        }
    }
};

}  // namespace

TreeListing WalkTree(const std::string &dir, bool recurse, const std::function<bool(const std::string &)> &takes,
                     const std::string &skip) {
    std::string shown = dir;
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\')) shown.pop_back();
    Walker walker{takes, recurse, skip, false, {}};
    walker.Walk(dir, shown, "", 0);
    Progress::Clear();
    // Files found at the top after a folder was looked into: the top level has them.
    if (!walker.listing.files.empty()) walker.listing.deeperMatches = false;
    return walker.listing;
}

}  // namespace quilvar::tool
