// Names for the terminal, and the two pattern rules: the tool's glob, and the library's own.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "console.h"
#include "tool.h"

namespace quilvar::tool {

// Maps each cause code to fixed words that Because and CannotWrite put after the colon. Only
// QUILVAR_CAUSE_NONE gives an empty text, and Because relies on that to leave its last part out. A
// code without a case of its own still gets words, so a failure with a cause is never reported
// without a reason.
std::string CauseText(int32_t cause) {
    switch (cause) {
    case QUILVAR_CAUSE_NONE:
        return "";
    case QUILVAR_CAUSE_NO_SUCH_FILE:
        return "no such file or folder";
    case QUILVAR_CAUSE_ACCESS_DENIED:
        return "access denied";
    case QUILVAR_CAUSE_READ_ONLY:
        return "read-only";
    case QUILVAR_CAUSE_NO_SPACE:
        return "no space left on the disk";
    case QUILVAR_CAUSE_NAME_TOO_LONG:
        return "name too long";
    case QUILVAR_CAUSE_TOO_MANY_OPEN_FILES:
        return "too many open files";
    case QUILVAR_CAUSE_OUT_OF_MEMORY:
        return "out of memory";
    case QUILVAR_CAUSE_DAMAGED:
        return "not a ZIP archive, or damaged";
    case QUILVAR_CAUSE_UNSUPPORTED:
        return "unsupported compression method or encryption (such as AES)";
    case QUILVAR_CAUSE_WRONG_PASSWORD:
        return "wrong password, or the data is damaged";
    case QUILVAR_CAUSE_OUTSIDE_DESTINATION:
        return "would be written outside the destination";
    case QUILVAR_CAUSE_NAME_REFUSED:
        return "a name the library does not write";
    case QUILVAR_CAUSE_TARGET_EXISTS:
        return "exists; not replaced";
    case QUILVAR_CAUSE_TURN_TIMED_OUT:
        return "another program is writing it (timed out waiting for its turn)";
    case QUILVAR_CAUSE_CHANGED_BY_ANOTHER:
        return "changed by another program meanwhile";
    default:
        return "system error";
    }
}

// Read-only on "a.zip" gives "a.zip: cannot be written: read-only". The subject is used as it
// stands, so a caller passing a raw name escapes it first, as CannotWrite does.
std::string Because(const std::string &subject, const std::string &what, int32_t cause) {
    const std::string why = CauseText(cause);
    return subject + ": " + what + (why.empty() ? "" : ": " + why);
}

std::string CannotWrite(const std::string &archive, int32_t cause) {
    // Without a cause, the likeliest one.
    if (cause == QUILVAR_CAUSE_NONE) return Escaped(archive) + ": cannot be written (is the disk full?)";
    return Because(Escaped(archive), "cannot be written", cause);
}

namespace {

// For a byte that is not part of well-formed UTF-8, code holds the raw byte value and length is 1.
// Length is never 0, so the loops that step by it always move on.
struct Character {
    char32_t code = 0;
    size_t length = 1;
    bool valid = false;  // a well-formed UTF-8 character; else one byte
};

// Needs at < text.size(). The lead byte sets the length and the first bits, and each following
// byte adds six: E2 82 AC starts with 2, becomes 0x82, then 0x20AC. A malformed sequence gives up
// only its lead byte, so decoding resumes at the very next one.
Character Decode(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    size_t length = 0;
    char32_t code = 0, minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, code = lead & 0x1F, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, code = lead & 0x0F, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, code = lead & 0x07, minimum = 0x10000;
    else
        return {lead, 1, false};
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size()) return {lead, 1, false};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1, false};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the
    // Unicode range (F4 90 80 80 gives 0x110000).
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {lead, 1, false};
    return {code, length, true};
}

// One character of text: a UTF-8 one where the caller's text is UTF-8, else a byte.
Character Next(std::string_view text, size_t at, bool utf8) {
    if (utf8) return Decode(text, at);
    return {static_cast<unsigned char>(text[at]), 1, true};
}

// Whether the one pattern item at p (a '?', a set or a literal) takes the character c;
// `next` gets the position after the item. A '[' without its ']' is a literal.
bool ItemTakes(std::string_view pattern, size_t p, const Character &c, size_t &next) {
    const Character first = Decode(pattern, p);
    if (pattern[p] == '?') {
        next = p + 1;
        return true;
    }
    if (pattern[p] == '[') {
        size_t at = p + 1;
        const bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
        if (negated) ++at;
        bool found = false;
        // A ']' in first place is a member, not the end: "[]a]" takes ']' or 'a'.
        for (bool leading = true; at < pattern.size() && (leading || pattern[at] != ']'); leading = false) {
            const Character low = Decode(pattern, at);
            at += low.length;
            char32_t high = low.code;
            // A '-' just before the closing ']' is a plain member, so "[a-]" takes 'a' or '-'. In
            // "[a-c]" the range runs from low to high, both included.
            if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
                const Character top = Decode(pattern, at + 1);
                high = top.code;
                at += 1 + top.length;
            }
            if (c.code >= low.code && c.code <= high) found = true;
        }
        // Still inside the pattern means the loop stopped at a closing ']'. Otherwise the set
        // never ended, and the '[' is compared as a literal below.
        if (at < pattern.size()) {
            next = at + 1;
            return found != negated;
        }
    }
    next = p + first.length;
    // Validity counts too: a stray byte E9 and the character U+00E9 have the same code but are
    // different text.
    return first.code == c.code && first.valid == c.valid;
}

}  // namespace

std::string Escaped(std::string_view text, bool keepLines) {
    const bool utf8 = CallerTextIsUtf8();
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Character c = Next(text, at, utf8);
        // A CR counts as a line break only when a line feed follows; a lone one would send the
        // cursor back over the line, so it is escaped even with keepLines.
        const bool lineBreak = c.code == '\n' || c.code == '\t' ||
                               (c.code == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
        // 0x80 to 0x9F are controls only as decoded UTF-8 characters; in other encodings those
        // bytes may be letters and pass through.
        const bool control = !c.valid || c.code < 0x20 || c.code == 0x7F || (utf8 && c.code >= 0x80 && c.code <= 0x9F);
        if (control && !(keepLines && lineBreak)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c.code));
            out += escape;
        } else {
            out.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    return out;
}

// Line breaks are not kept here, so a line feed in a name comes out as \x0A and the name stays on
// one line.
std::string Shown(const std::string &callerSideName) { return Escaped(ShownName(callerSideName)); }

// With "*.gz" and "x.tar.gz", the first '.' matches but 'g' fails on 't'; the star then grows
// until it holds "x.tar" and the rest fits. Retrying only the last star is enough, since earlier
// ones already matched as short as possible.
bool GlobMatch(std::string_view pattern, std::string_view name) {
    // The classic walk: on a mismatch, the last '*' takes one more character.
    size_t p = 0, t = 0;
    size_t starPattern = std::string_view::npos, starText = 0;
    while (t < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = ++p;
            starText = t;
            continue;
        }
        const Character c = Decode(name, t);
        size_t next = p;
        if (p < pattern.size() && ItemTakes(pattern, p, c, next)) {
            p = next;
            t += c.length;
            continue;
        }
        if (starPattern == std::string_view::npos) return false;
        p = starPattern;
        starText += Decode(name, starText).length;
        t = starText;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up here, so the pattern matches only if nothing but stars was left.
    return p == pattern.size();
}

bool Excluded(const Arguments &arguments, std::string_view name) {
    for (const std::string &glob : arguments.excludes)
        if (GlobMatch(glob, name)) return true;
    return false;
}

// An empty result can mean either that the pattern took nothing or that no scratch folder was
// made; the caller cannot tell which.
std::set<std::string> LibraryTakes(const std::set<std::string> &fileNames, const std::string &pattern) {
    std::set<std::string> taken;
    const std::string folder = MakeScratchFolder();
    if (folder.empty()) return taken;
    for (const std::string &name : fileNames) {
        // A name the system cannot give a file is one no file has: the library's walk
        // never meets it.
        if (name.find_first_of("/\\") != std::string::npos) continue;
        if (std::FILE *made = OpenFile(folder + "/" + name, "wb")) std::fclose(made);
    }
    // Held in memory: the probe's archive never reaches the disk.
    const char *probe = "?held:quilvar-tool-pattern-probe.zip";
    QuilvarDLL_HoldArchive(probe, "", 0);
    QuilvarDLL_AddFiles(probe, (folder + "/" + pattern).c_str(), 0, 0, 0);
    const int32_t count = QuilvarDLL_GetFileCount(probe);
    FileInfo info{};  // one record: the library keeps its name string
    for (int32_t i = 0; i < count; ++i)
        if (QuilvarDLL_GetFileInfo(probe, i, &info) == 1 && info.filename != nullptr) taken.insert(info.filename);
    // Comes after the loop because info.filename belongs to the library; taken has its own copies
    // by now.
    QuilvarDLL_HoldArchive(probe, nullptr, -1);
    RemoveScratchFolder(folder);
    return taken;
}

// Replacing single bytes is sound in UTF-8, where neither separator occurs inside a longer
// character.
std::string WithSlashes(std::string name) {
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

std::string WithBackslashes(std::string name) {
    for (char &c : name)
        if (c == '/') c = '\\';
    return name;
}

// Both separators count, whichever comes last: "a/b\c" gives "c". A path ending in one gives an
// empty string.
std::string FilePart(const std::string &path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace quilvar::tool
