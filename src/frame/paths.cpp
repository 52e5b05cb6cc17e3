#include "paths.h"

#include <vector>

#include "platform.h"

namespace quilvar {

bool IsSeparator(std::string_view character) { return character == "\\" || character == "/"; }

size_t FindSeparator(std::string_view path, size_t from) {
    for (size_t at = from; at < path.size(); at += platform::CharacterLength(path, at))
        if (IsSeparator(path.substr(at, platform::CharacterLength(path, at)))) return at;
    return std::string_view::npos;
}

std::string_view LastCharacter(std::string_view text) {
    size_t last = 0;
    for (size_t at = 0; at < text.size(); at += platform::CharacterLength(text, at)) last = at;
    return text.substr(last);
}

namespace {

// The text cut into its characters. Every scan below works on these, so that a byte of a
// multi-byte character (a DBCS trail byte can be "\\" or "|") is never taken for a separator,
// a quote or a wildcard.
std::vector<std::string_view> Characters(std::string_view text) {
    std::vector<std::string_view> units;
    for (size_t at = 0; at < text.size();) {
        const size_t length = platform::CharacterLength(text, at);
        units.push_back(text.substr(at, length));
        at += length;
    }
    return units;
}

// The bytes of characters [from, to) of a text cut by Characters.
std::string_view Span(const std::vector<std::string_view> &units, size_t from, size_t to) {
    if (from >= to) return {};
    const char *begin = units[from].data();
    const char *end = units[to - 1].data() + units[to - 1].size();
    return {begin, static_cast<size_t>(end - begin)};
}

// The units from `from` up to the first '"' at or after it.
std::string UpToQuote(const std::vector<std::string_view> &units, size_t from) {
    size_t to = from;
    while (to < units.size() && units[to] != "\"") ++to;
    return std::string(Span(units, from, to));
}

size_t SkipLeadingQuote(const std::vector<std::string_view> &units) {
    return !units.empty() && units[0] == "\"" ? 1 : 0;
}

}  // namespace

std::string FilePart(std::string_view path) {
    const auto units = Characters(path);
    size_t start = SkipLeadingQuote(units);
    for (size_t k = start; k < units.size(); ++k)
        if (IsSeparator(units[k])) start = k + 1;
    return UpToQuote(units, start);
}

std::string DirectoryPart(std::string_view path) {
    const auto units = Characters(path);
    const size_t start = SkipLeadingQuote(units);
    size_t end = start;  // just after the last separator seen
    for (size_t k = start; k < units.size() && units[k] != "|"; ++k)
        if (IsSeparator(units[k])) end = k + 1;
    return std::string(Span(units, start, end));
}

std::string ExtensionPart(std::string_view path) {
    const auto units = Characters(path);
    for (size_t k = units.size(); k > 0; --k) {
        const std::string_view unit = units[k - 1];
        if (IsSeparator(unit)) break;
        if (unit == ".") return UpToQuote(units, k);
    }
    return {};
}

std::string BaseName(std::string_view path) {
    std::string name = FilePart(path);
    const size_t dot = FindLast(name, ".", 1);
    if (dot > 0) name.resize(dot - 1);
    return name;
}

size_t FindLast(std::string_view text, std::string_view sought, size_t start) {
    if (start == 0) start = 1;  // positions count from 1
    if (text.empty() || sought.empty() || sought.size() > text.size()) return start - 1;
    // Hits count only where a character starts, never inside a multi-byte one.
    std::vector<bool> startsCharacter(text.size(), false);
    for (size_t at = 0; at < text.size(); at += platform::CharacterLength(text, at)) startsCharacter[at] = true;
    for (size_t at = text.size() - sought.size() + 1; at-- > start - 1;) {
        if (startsCharacter[at] && text.compare(at, sought.size(), sought) == 0) return at + 1;
    }
    return start - 1;
}

int32_t MatchPattern(std::string_view text, std::string_view pattern) {
    const std::string lowerText = platform::LowerText(text);
    const std::string lowerPattern = platform::LowerText(pattern);
    if (lowerText == lowerPattern) return 1;

    // T and P hold characters at 1-based positions; slot 0 is unused.
    std::vector<std::string_view> t{std::string_view()};
    for (const auto unit : Characters(lowerText)) t.push_back(unit);
    std::vector<std::string_view> p{std::string_view()};
    for (const auto unit : Characters(lowerPattern)) p.push_back(unit);

    bool hasDot = false;
    for (size_t k = 1; k < t.size(); ++k) hasDot = hasDot || t[k] == ".";
    if (!hasDot) t.push_back(".");
    // A leading "." still needs a character for an inner "*" to take.
    if (t[1] == ".") t.insert(t.begin() + 1, "*");

    const size_t m = t.size() - 1;
    const size_t n = p.size() - 1;
    size_t j = 1;
    size_t i = 0;
    bool matched = false;
    bool failed = false;
    bool starPending = false;
    while (i < n && !matched) {
        ++i;
        const std::string_view c = p[i];
        if (c == "*") {
            if (i == n)
                matched = true;
            else
                starPending = true;
        } else if (c == "|") {
            if (j == m + 1) matched = true;
        } else if (c == "?") {
            if (j <= m)
                ++j;
            else
                failed = true;
        } else {
            if (starPending) {
                starPending = false;
                // Takes at least one character and stops at the first c: no backtracking.
                do {
                    ++j;
                } while (j <= m && t[j] != c);
            }
            if (j <= m && t[j] == c)
                ++j;
            else
                failed = true;
        }
        if (!failed && j == m + 1 && i == n) matched = true;
        if (failed) {
            size_t k = i + 1;
            while (k <= n && p[k] != "|") ++k;
            if (k > n) {
                i = n;
            } else {
                i = k;
                failed = false;
                starPending = false;
                j = 1;
            }
        }
    }
    return matched ? 1 : 0;
}

}  // namespace quilvar
