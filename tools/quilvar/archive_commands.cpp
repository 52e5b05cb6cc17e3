// The subcommands that read archives, and what the archive commands share.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

// An unlisted number is kept rather than hidden: 1 comes out as "method 1".
std::string Method(uint32_t method) {
    if (method == 0) return "stored";
    if (method == 8) return "deflate";
    if (method == 9) return "deflate64";
    if (method == 12) return "bzip2";
    if (method == 14) return "lzma";
    if (method == 93) return "zstd";
    if (method == 95) return "xz";
    if (method == 99) return "aes";
    return "method " + std::to_string(method);
}

// tm_mon counts from 0, so March, held as 2, prints as 03. The iso form carries seconds and goes
// into the JSON listing. The short form, as in "2024-03-05 07:09", is 16 characters, the width of
// the Date column in List.
std::string Date(const Entry &entry, bool iso) {
    char text[32];
    std::snprintf(text, sizeof text, iso ? "%04u-%02u-%02uT%02u:%02u:%02u" : "%04u-%02u-%02u %02u:%02u", entry.tm_year,
                  entry.tm_mon + 1, entry.tm_mday, entry.tm_hour, entry.tm_min, entry.tm_sec);
    return text;
}

// Each tested bit has a fixed place in the text and the others are ignored, so the whole
// external_fa can be passed, upper half included. For example 0x21 gives "-AR--".
std::string Attributes(uint32_t attributes) {
    std::string text = "-----";
    if (attributes & 0x10) text[0] = 'D';
    if (attributes & 0x20) text[1] = 'A';
    if (attributes & 0x01) text[2] = 'R';
    if (attributes & 0x02) text[3] = 'H';
    if (attributes & 0x04) text[4] = 'S';
    return text;
}

// The entry's mode as ls shows it, for an entry made on a Unix host with a mode; "" otherwise.
std::string UnixMode(const Entry &entry) {
    // The upper 16 bits of external_fa hold the Unix mode, but only when the high byte of version
    // names host 3, Unix. With external_fa 0x81A40000 the mode is 0100644 and the text becomes
    // "-rw-r--r--".
    const uint32_t mode = entry.external_fa >> 16;
    if ((entry.version >> 8) != 3 || mode == 0) return "";
    std::string text = "----------";
    const uint32_t type = mode & 0170000;
    // A mode with permission bits but no type counts as a regular file; a type other than folder,
    // link or regular file shows as '?'.
    text[0] = type == 0040000 ? 'd' : type == 0120000 ? 'l' : type == 0100000 || type == 0 ? '-' : '?';
    const char *letters = "rwxrwxrwx";
    // Bit 0 tests 0400, the owner's read, and lands in text[1]; bit 8 tests 0001 and lands in
    // text[9]. text[0] stays with the type.
    for (int bit = 0; bit < 9; ++bit)
        if (mode & (0400u >> bit)) text[static_cast<size_t>(bit + 1)] = letters[bit];
    // These three overwrite the execute places, so they must come after the loop. Lower case means
    // that the execute bit is set too: 04755 shows "rws" for the owner, 04644 shows "rwS".
    if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'S';
    if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
    return text;
}

// A JSON string whose controls (C0, DEL and the C1 ones, U+0080 to U+009F in UTF-8) are
// escaped, as every other output of the tool escapes them.
std::string Json(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        // 0x100 stands for "not a control". It lies outside the range of a byte, so that a NUL,
        // whose value is 0, is still escaped.
        unsigned control = 0x100;
        if (b < 0x20 || b == 0x7F) control = b;
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            control = static_cast<unsigned char>(text[++i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (control != 0x100) {
            char escape[8];
            // The escape takes six characters and a NUL, since control is at most 0xFF here.
            std::snprintf(escape, sizeof escape, "\\u%04x", control);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Reads one entry by its index without an open walk, so Test can go on to the next index when one
// entry fails.
bool ReadEntry(const std::string &archive, int32_t index, Entry &entry) {
    return QuilvarDLL_GetFileInfo(archive.c_str(), index, &entry) == 1;
}

// Said of an entry that the temporary folder's disk cannot hold.
std::string NoRoom(const EntryRecord &entry, const char *what) {
    return std::string(what) + ": no room in TMPDIR (" + std::to_string(entry.size) + " bytes needed)";
}

// Keeps the name in two forms: callerSideName as the library gave it, which Delete hands back to
// the library, and name with slashes, which members and globs are matched against. The index is
// the entry's position in the archive, counted from 0.
EntryRecord Record(const Entry &entry, int32_t index) {
    EntryRecord record;
    record.index = index;
    record.callerSideName = entry.CallerSideName();
    record.name = WithSlashes(record.callerSideName);
    record.directory = entry.IsDirectory();
    record.encrypted = entry.Encrypted();
    record.size = entry.uncompressed_size;
    record.dosDate = entry.dosDate;
    return record;
}

// Which entries the MEMBER operands name (whole names or globs, "/" between folders) and
// which members named none.
struct Selection {
    // A reference, not a copy: the vector given to the constructor must outlive the Selection, so
    // callers keep it in a named local.
    const std::vector<std::string> &members;
    std::vector<bool> matched;
    explicit Selection(const std::vector<std::string> &given) : members(given), matched(given.size(), false) {}
    // With no members every name is taken. The loop does not stop at the first match, because each
    // member that fits must be marked: given "a.txt" and "*.txt", the entry a.txt marks both. The
    // plain comparison lets a name that holds glob characters, such as "a[1].txt", be named
    // literally.
    bool Takes(const std::string &name) {
        bool take = members.empty();
        for (size_t m = 0; m < members.size(); ++m)
            if (name == members[m] || GlobMatch(members[m], name)) take = matched[m] = true;
        return take;
    }
    // Says each member that matched nothing; true when there is one.
    bool SayUnmatched(const std::string &archive, const char *what) const {
        // Every unmatched member is reported, not just the first. Without members there is nothing
        // to report and the result is false.
        bool any = false;
        for (size_t m = 0; m < members.size(); ++m)
            if (!matched[m]) any = true, Fail(Escaped(members[m]) + ": " + what + Escaped(archive));
        return any;
    }
};

}  // namespace

// Returns the exit status, so that a command can print its usage and leave in one statement.
int Usage(const char *usage) {
    std::fprintf(stderr, "usage: quilvar %s\n", usage);
    return kUsage;
}

// Tells only that a source for the password was named, not that the password is right;
// ExtractFailure uses it to choose its advice.
bool PasswordGiven(const Arguments &arguments) { return arguments.promptPassword || !arguments.passwordFile.empty(); }

// Asks the library for its last failure, so call it straight after the failed open, before another
// library call can replace the cause.
std::string CannotOpen(const std::string &archive) {
    return Because(Escaped(archive), "cannot be opened", QuilvarDLL_GetLastFailure());
}

// Returns the number of entries the archive declares, or -1 after the reason has been printed.
// Callers therefore return kFailure without a message of their own, and those that ignore the
// number call it for this check alone.
int32_t CountEntries(const std::string &archive) {
    const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
    if (count >= 0) return count;
    const int32_t cause = QuilvarDLL_GetLastFailure();
    // The state of the path refines the library's cause. A missing file is named as such only
    // where the library gave that cause or none, so that a more telling cause still reaches the
    // last branch.
    const FileState state = Stat(archive);
    if (!state.exists && (cause == QUILVAR_CAUSE_NO_SUCH_FILE || cause == QUILVAR_CAUSE_NONE))
        Fail(Escaped(archive) + ": no such file");
    else if (state.directory)
        Fail(Escaped(archive) + ": is a directory");
    else if (cause == QUILVAR_CAUSE_DAMAGED || cause == QUILVAR_CAUSE_NONE)
        Fail(Escaped(archive) + ": not a ZIP archive (or damaged)");
    else
        Fail(Because(Escaped(archive), "cannot be read", cause));
    return -1;
}

// Fills entries in walk order, so that entries[i].index == i; Cat relies on this when it uses an
// index as a subscript. False means that the reason has already been printed.
bool ReadEntries(const std::string &archive, std::vector<EntryRecord> &entries) {
    const int32_t declared = CountEntries(archive);
    if (declared < 0) return false;
    entries.clear();
    if (declared == 0) return true;
    // The library's results differ in sense: Archive_Read and Archive_Create give 0 on failure,
    // while FindFirst, FindNext, FileInfo and Close give 0 on success.
    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(CannotOpen(archive)), false;
    Entry entry;
    int32_t step = QuilvarDLL_Archive_FindFirst();
    for (int32_t index = 0; step == 0; step = QuilvarDLL_Archive_FindNext(), ++index) {
        // Leaving here keeps step at 0, so the test after the loop does not take the walk for one
        // that reached its end.
        if (QuilvarDLL_Archive_FileInfo(&entry) != 0) break;
        entries.push_back(Record(entry, index));
    }
    QuilvarDLL_Archive_Close(nullptr);
    // -100 marks the end of the entries. Any other stop is accepted only once the declared number
    // has been read: with 5 declared and 3 read, the failure names entry 3, the first one missing,
    // as indexes start at 0.
    if (step != -100 && static_cast<int32_t>(entries.size()) < declared)
        return Fail(Escaped(archive) + ": entry " + std::to_string(entries.size()) + " cannot be read"), false;
    return true;
}

// Builds the message for an entry that could not be extracted. The order of the tests matters: an
// unsupported format comes before any talk of passwords, and a missing password before a wrong
// one, since the user can act on the earlier reason.
std::string ExtractFailure(const EntryRecord &entry, const Arguments &arguments, int32_t code, int32_t cause) {
    const std::string name = entry.Shown();
    // The library's cause where it tells more than the result's code.
    if (cause == QUILVAR_CAUSE_UNSUPPORTED) return name + ": " + CauseText(cause);
    if (entry.encrypted && !PasswordGiven(arguments))
        return name + ": encrypted; give the password with -p or --password-file";
    if (entry.encrypted && (cause == QUILVAR_CAUSE_WRONG_PASSWORD || cause == QUILVAR_CAUSE_NONE))
        return name + ": wrong password, or the entry is damaged";
    // The causes left out here say no more than the texts below, which handle them by the entry's
    // encryption and the result's code.
    if (cause != QUILVAR_CAUSE_NONE && cause != QUILVAR_CAUSE_SYSTEM_ERROR && cause != QUILVAR_CAUSE_WRONG_PASSWORD &&
        cause != QUILVAR_CAUSE_DAMAGED)
        return Because(name, "could not be written", cause);
    // Reached by an encrypted entry whose cause is damage or a system error; a wrong key and
    // damaged data are not told apart here.
    if (entry.encrypted) return name + ": wrong password, or the entry is damaged";
    if (code == -1)
        return name + ": could not be written (a name leading outside the destination, or an unwritable file)";
    return name + ": damaged entry (error " + std::to_string(code) + ")";
}

int List(const Arguments &arguments) {
    if (arguments.operands.empty()) return Usage("list ARCHIVE [MEMBER...] [-x GLOB]... [--json]");
    const std::string &archive = arguments.operands[0];
    // Operands after the archive are the members. None at all makes an empty list, which Selection
    // reads as every entry.
    const std::vector<std::string> members(arguments.operands.begin() + 1, arguments.operands.end());
    Selection selection(members);
    const int32_t declared = CountEntries(archive);
    if (declared < 0) return kFailure;
    // One walk through the read archive: linear in the entries whatever the library keeps.
    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(CannotOpen(archive));
    Entry entry;
    // The sizes of single entries are 32-bit, but their sums need more: two entries of
    // 3,000,000,000 bytes already pass the 32-bit limit.
    unsigned long long totalSize = 0, totalPacked = 0;
    int32_t count = 0, listed = 0;
    if (arguments.json)
        std::printf("[");
    else if (arguments.verbose)
        std::printf("%-10s %12s %12s %5s  %-8s %-16s %-8s %s %s\n", "Mode", "Size", "Packed", "Saved", "Method", "Date",
                    "CRC-32", "E", "Name");
    else if (!arguments.namesOnly)
        std::printf("%12s %12s %5s  %-8s %-16s %-5s %s %s\n", "Size", "Packed", "Saved", "Method", "Date", "Attr", "E",
                    "Name");
    int32_t step = QuilvarDLL_Archive_FindFirst();
    // count advances for every entry walked, also those skipped by continue, while listed counts
    // only those printed. The JSON index is thus the position in the archive: when entry 0 is
    // excluded, the first object has index 1.
    for (; step == 0; step = QuilvarDLL_Archive_FindNext(), ++count) {
        if (QuilvarDLL_Archive_FileInfo(&entry) != 0) break;
        const int32_t index = count;
        const std::string name = WithSlashes(entry.CallerSideName());
        // Takes must run before Excluded. A member whose entries are all excluded has still
        // matched, and must not lead to kNoMatch at the end.
        if (!selection.Takes(name) || Excluded(arguments, name)) continue;
        totalSize += entry.uncompressed_size;
        totalPacked += entry.compressed_size;
        if (arguments.json) {
            // The comma is written before each object except the first, for which listed++ yields
            // 0. This way the last object needs no special case.
            std::printf("%s\n  {\"index\": %d, \"name\": %s, \"size\": %u, \"packed\": %u, \"method\": %s, "
                        "\"date\": \"%s\", \"attributes\": %u, \"encrypted\": %s, \"crc\": %u, \"utf8\": %s}",
                        listed++ ? "," : "", index, Json(Utf8Text(ShownName(entry.CallerSideName()))).c_str(),
                        entry.uncompressed_size, entry.compressed_size, Json(Method(entry.compression_method)).c_str(),
                        Date(entry, true).c_str(), entry.external_fa, entry.Encrypted() ? "true" : "false", entry.crc,
                        entry.StoredAsUtf8() ? "true" : "false");
            continue;
        }
        if (arguments.namesOnly) {
            std::printf("%s\n", entry.Name().c_str());
            ++listed;
            continue;
        }
        // An empty entry would divide by zero, so it counts as 0. The 100.0 makes the sum floating
        // point, and the cast drops the fraction: 1000 bytes packed to 250 give 75, and 10 bytes
        // packed to 12 give -20.
        const int saved = entry.uncompressed_size == 0
                              ? 0
                              : static_cast<int>(100.0 - 100.0 * entry.compressed_size / entry.uncompressed_size);
        if (arguments.verbose) {
            const std::string mode = UnixMode(entry);
            // The DOS attributes stand in when the entry has no Unix mode. The temporary strings
            // behind the c_str() calls live until the end of this statement, which is long enough
            // for printf.
            std::printf("%-10s %12u %12u %4d%%  %-8s %-16s %08x %s %s\n",
                        mode.empty() ? Attributes(entry.external_fa).c_str() : mode.c_str(), entry.uncompressed_size,
                        entry.compressed_size, saved, Method(entry.compression_method).c_str(),
                        Date(entry, false).c_str(), entry.crc, entry.Encrypted() ? "*" : " ", entry.Name().c_str());
            ++listed;
            continue;
        }
        std::printf("%12u %12u %4d%%  %-8s %-16s %-5s %s %s\n", entry.uncompressed_size, entry.compressed_size, saved,
                    Method(entry.compression_method).c_str(), Date(entry, false).c_str(),
                    Attributes(entry.external_fa).c_str(), entry.Encrypted() ? "*" : " ", entry.Name().c_str());
        ++listed;
    }
    QuilvarDLL_Archive_Close(nullptr);
    // -100 after the last entry. A walk that ends otherwise is complete only when it has
    // seen the count the archive declares: minizip goes on past a count of 65,535 (it
    // may have wrapped) until a header does not read, and an empty archive has no first.
    const bool complete = step == -100 || count >= declared;
    if (!complete) {
        // The array is closed even on failure, so that what was printed remains well-formed JSON.
        if (arguments.json) std::printf("%s]\n", listed ? "\n" : "");
        // Pushes out the rows printed so far before the failure is reported.
        std::fflush(stdout);
        return Fail(Escaped(archive) + ": entry " + std::to_string(count) + " cannot be read");
    }
    if (arguments.json)
        std::printf("%s]\n", listed ? "\n" : "");
    else if (arguments.verbose)
        std::printf("%-10s %12llu %12llu %5s  %d entries\n", "", totalSize, totalPacked, "", listed);
    else if (!arguments.namesOnly)
        std::printf("%12llu %12llu %5s  %d entries\n", totalSize, totalPacked, "", listed);
    std::fflush(stdout);
    // Matching entries have been listed by now, yet a single member without a match still makes
    // the status kNoMatch.
    return selection.SayUnmatched(archive, "no entry matches it in ") ? kNoMatch : kSuccess;
}

int Info(const Arguments &arguments) {
    if (arguments.operands.size() != 1) return Usage("info ARCHIVE");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(CannotOpen(archive));
    GlobalInfo global{};
    QuilvarDLL_Archive_GlobalInfo(&global);
    // Copied into a string while the archive is open, so that printing after the close does not
    // depend on the library's buffer.
    const std::string comment = QuilvarDLL_Archive_GlobalComment();
    QuilvarDLL_Archive_Close(nullptr);
    std::printf("entries: %u\ncomment: %s\n", global.number_entry, Escaped(comment, true).c_str());
    return kSuccess;
}

int Find(const Arguments &arguments) {
    if (arguments.operands.size() != 2) return Usage("find ARCHIVE NAME [--whole]");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    // The library is asked with backslashes between folders, while the message below repeats the
    // operand as the user typed it.
    const std::string name = WithBackslashes(arguments.operands[1]);
    const int32_t index = QuilvarDLL_FindFile2(archive.c_str(), name.c_str(), arguments.whole ? 1 : 0);
    if (index < 0) return Fail(Escaped(arguments.operands[1]) + ": no such entry in " + Escaped(archive));
    // The index counts from 0, so 0 is a hit and only a negative result means that nothing was
    // found.
    std::printf("%d\n", index);
    return kSuccess;
}

int Cat(const Arguments &arguments) {
    if (arguments.operands.size() < 2) return Usage("cat ARCHIVE MEMBER...");
    const std::string &archive = arguments.operands[0];
    const std::vector<std::string> members(arguments.operands.begin() + 1, arguments.operands.end());
    std::vector<EntryRecord> entries;
    if (!ReadEntries(archive, entries)) return kFailure;
    Selection selection(members);
    // Being a set, it also drops repeats: an entry named by two members is written once.
    std::set<int32_t> chosen;  // in the archive's order
    for (const EntryRecord &entry : entries)
        if (selection.Takes(entry.name)) chosen.insert(entry.index);
    // A name without a folder also finds the first entry of that file name.
    for (size_t m = 0; m < members.size(); ++m) {
        // Only members that matched nothing so far and hold no separator of either kind get this
        // second search: "readme.txt" may find docs/readme.txt, but "old/readme.txt" is not
        // searched for again.
        if (selection.matched[m] || members[m].find_first_of("/\\") != std::string::npos) continue;
        const int32_t index = QuilvarDLL_FindFile(archive.c_str(), members[m].c_str());
        // The index comes from a separate look at the archive, so it is checked against the
        // entries read before it serves as a subscript.
        if (index >= 0 && static_cast<size_t>(index) < entries.size())
            selection.matched[m] = true, chosen.insert(index);
    }
    // This comes before any output: one member without an entry stops the command with nothing
    // written.
    if (selection.SayUnmatched(archive, "no such entry in ")) return kNoMatch;
    for (const int32_t index : chosen) {
        const EntryRecord &record = entries[static_cast<size_t>(index)];
        // A folder is an error only when it is the sole choice. Among several, as a glob may
        // select, the loop below passes over it.
        if (record.directory && chosen.size() == 1) return Fail(record.Shown() + ": is a directory");
    }
    for (const int32_t index : chosen) {
        const EntryRecord &record = entries[static_cast<size_t>(index)];
        if (record.directory) continue;
        // The entry is extracted in full, to memory or to a temporary file, before its first byte
        // goes to stdout. A damaged entry thus writes nothing itself, though the entries before it
        // are already out.
        const EntryRead read = ReadEntryBounded(archive, index, record.size, stdout);
        // Asked before the outcome, since an interrupt can make the read fail and would then be
        // reported as damage.
        if (interrupted) return InterruptedStatus();
        if (read.outcome == EntryRead::Damaged) return Fail(ExtractFailure(record, arguments, read.code, read.cause));
        if (read.outcome == EntryRead::OutputFailed) return Fail("cannot write to standard output");
        if (read.outcome == EntryRead::NoScratch) return Fail(record.Shown() + ": no temporary folder for a copy");
        if (read.outcome == EntryRead::NoRoom) return Fail(record.Shown() + ": " + NoRoom(record, "not written"));
    }
    return kSuccess;
}

int Test(const Arguments &arguments) {
    if (arguments.operands.size() != 1) return Usage("test ARCHIVE");
    const std::string &archive = arguments.operands[0];
    const int32_t count = CountEntries(archive);
    if (count < 0) return kFailure;
    int failures = 0, untested = 0;
    Entry entry;
    // Goes by index instead of walking with FindNext, so an entry whose header does not read
    // counts as one failure and the rest are still tested.
    for (int32_t index = 0; index < count && !interrupted; ++index) {
        if (!ReadEntry(archive, index, entry)) {
            ++failures;
            std::printf("    testing: entry %d  FAILED (cannot be read)\n", index);
            continue;
        }
        const EntryRecord record = Record(entry, index);
        // A folder has no data to read and keeps this Ok.
        EntryRead read{EntryRead::Ok, 0};
        // The null stream means that the entry is extracted and checked, but its bytes are sent
        // nowhere.
        if (!record.directory) read = ReadEntryBounded(archive, index, record.size, nullptr);
        // Leaves before a verdict is printed, as a read that was cut off says nothing about the
        // entry.
        if (interrupted) break;
        const char *verdict = read.outcome == EntryRead::Ok       ? "OK"
                              : read.outcome == EntryRead::NoRoom ? "NOT TESTED"
                                                                  : "FAILED";
        // Quiet hides only the lines that say OK.
        if (!arguments.quiet || read.outcome != EntryRead::Ok)
            std::printf("    testing: %s %s\n", PaddedTo(record.Shown(), 40).c_str(), verdict);
        if (read.outcome == EntryRead::Ok) continue;
        // A full disk says nothing about the entry's state, so it is counted apart from the
        // failures.
        if (read.outcome == EntryRead::NoRoom) {
            ++untested;
            Fail(record.Shown() + ": " + NoRoom(record, "not tested"));
            continue;
        }
        ++failures;
        if (read.outcome == EntryRead::Damaged)
            Fail(ExtractFailure(record, arguments, read.code, read.cause));
        else
            Fail(record.Shown() + ": no temporary folder for a copy");
    }
    // Comes before the totals, which would cover only part of the archive.
    if (interrupted) return InterruptedStatus();
    const std::string in = " in " + Escaped(archive);
    // Failures outrank untested entries: with 1 failed and 2 untested out of 10, the summary says
    // "1 of 10 entries failed". The untested ones were each reported above.
    if (failures != 0) return Fail(std::to_string(failures) + " of " + std::to_string(count) + " entries failed" + in);
    if (untested != 0)
        return Fail(std::to_string(untested) + " of " + std::to_string(count) + " entries not tested" + in);
    if (!arguments.quiet) std::printf("No errors in %s (%d entries).\n", ShownArchive(archive).c_str(), count);
    return kSuccess;
}

namespace {

// The comment from standard input: all of it, less one line end at its end.
bool CommentFromInput(std::string &text) {
    // The hint goes to standard error and only when someone is typing; piped input is read
    // silently.
    if (IsTerminal(stdin)) std::fprintf(stderr, "quilvar: type the comment; end it with Ctrl-D on a line of its own\n");
    text.clear();
    std::vector<char> block(1 << 16);
    // Bounds the memory used by endless input: reading stops once the text is longer than 65536
    // bytes, so with blocks of that size it never exceeds 131072. That is still more than the
    // 65535 bytes Comment compares.
    for (size_t count; (count = std::fread(block.data(), 1, block.size(), stdin)) > 0 && text.size() <= 65536;)
        text.append(block.data(), count);
    if (std::ferror(stdin) != 0) return Fail("cannot read the comment on standard input"), false;
    // The order handles a Windows line end: "hi\r\n" loses the \n, then the \r. Only one line end
    // goes, so "hi\n\n" keeps its first \n.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // The library takes the comment up to its first NUL.
    if (text.find('\0') != std::string::npos)
        return Fail("the comment on standard input holds a NUL byte, which no comment can hold"), false;
    return true;
}

}  // namespace

int Comment(const Arguments &arguments) {
    if (arguments.operands.empty() || arguments.operands.size() > 2) return Usage("comment ARCHIVE [TEXT]");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    // Without a text the command only prints the present comment and opens no session for writing.
    if (arguments.operands.size() == 1) {
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(CannotOpen(archive));
        std::printf("%s\n", Escaped(QuilvarDLL_Archive_GlobalComment(), true).c_str());
        QuilvarDLL_Archive_Close(nullptr);
        return kSuccess;
    }
    std::string text = arguments.operands[1];
    // "-" is replaced by what standard input holds, so a comment consisting of a lone "-" has to
    // be given that way.
    if (text == "-" && !CommentFromInput(text)) return kFailure;
    // "" removes the comment, as zip -z does with an empty one.
    QuilvarDLL_SetOption(QUILVAR_OPTION_EMPTY_COMMENT, QUILVAR_CLEAR_COMMENT);
    if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0)
        return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    const int32_t closed = QuilvarDLL_Archive_Close(text.c_str());
    // The cause is fetched now, because reading the archive back below makes further library calls
    // that could replace it.
    const int32_t cause = closed != 0 ? QuilvarDLL_GetLastFailure() : QUILVAR_CAUSE_NONE;
    // Read back: a comment cut short by a full disk is not the comment asked for.
    std::string written;
    if (closed == 0 && QuilvarDLL_Archive_Read(archive.c_str()) != 0) {
        written = QuilvarDLL_Archive_GlobalComment();
        QuilvarDLL_Archive_Close(nullptr);
    }
    // A ZIP comment's length is a 16-bit field, so only the first 65535 bytes can be stored. A
    // text of 70000 bytes succeeds when that much of it is read back.
    if (written != text.substr(0, std::min<size_t>(text.size(), 65535))) return Fail(CannotWrite(archive, cause));
    return kSuccess;
}

namespace {

// Only a warning: it returns nothing, and the exit status is left to the entries that did match.
void WarnUnmatched(const std::string &member, const std::string &archive) {
    std::fprintf(stderr, "quilvar: warning: %s: no entry of %s matches it\n", Escaped(member).c_str(),
                 Escaped(archive).c_str());
}

// Ends a delete session: abandoned after an interrupt, else closed; the exit status.
int EndDelete(const std::string &archive) {
    // The removals made in the session take effect when it is closed, so abandoning it here leaves
    // the archive unchanged.
    if (interrupted) {
        QuilvarDLL_Archive_Abandon();
        Fail("interrupted: nothing was deleted; " + Escaped(archive) + " is as it was");
        return InterruptedStatus();
    }
    if (QuilvarDLL_Archive_Close(nullptr) != 0) return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    return kSuccess;
}

// delete with whole names only: each removed in the session, which says how many entries
// it had.
int DeleteNames(const std::string &archive, const std::vector<std::string> &members, const Arguments &arguments) {
    if (CountEntries(archive) < 0) return kFailure;
    if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0)
        return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    int32_t deleted = 0;
    std::vector<std::string> said;
    for (size_t m = 0; m < members.size(); ++m) {
        // A member that -x keeps from going is passed over (zip says nothing of it).
        if (Excluded(arguments, WithSlashes(members[m]))) continue;
        const std::string name = WithBackslashes(members[m]);
        // Negative is a failure, 0 means that no entry has this name, and a higher number counts
        // the entries removed, since an archive may hold one name several times.
        const int32_t removed = QuilvarDLL_Archive_Remove(name.c_str());
        if (removed < 0) {
            // Saved before Abandon, another library call, can replace it.
            const int32_t cause = QuilvarDLL_GetLastFailure();
            QuilvarDLL_Archive_Abandon();
            return Fail(Because(Escaped(archive), "cannot be read", cause));
        }
        // A name given twice was removed the first time.
        if (removed == 0 && std::find(members.begin(), members.begin() + static_cast<long>(m), members[m]) ==
                                members.begin() + static_cast<long>(m))
            WarnUnmatched(members[m], archive);
        deleted += removed;
        // One line per entry removed, so a name that had two entries is reported twice.
        for (int32_t k = 0; k < removed; ++k) said.push_back(name);
    }
    // The session is already open at this point and must be given up, not closed, so that the
    // archive is not rewritten for nothing.
    if (deleted == 0) {
        QuilvarDLL_Archive_Abandon();
        Fail("nothing to do: " + Escaped(archive) + " is as it was");
        return kNothingToDo;
    }
    if (!arguments.quiet)
        for (const std::string &name : said) std::printf("deleting: %s\n", Shown(name).c_str());
    return EndDelete(archive);
}

}  // namespace

int Delete(const Arguments &arguments) {
    if (arguments.operands.size() < 2) return Usage("delete ARCHIVE MEMBER... [-x GLOB]...");
    const std::string &archive = arguments.operands[0];
    const std::vector<std::string> members(arguments.operands.begin() + 1, arguments.operands.end());
    // Whole names alone need no walk of the entries: the session finds them.
    if (std::none_of(members.begin(), members.end(),
                     [](const std::string &m) { return m.find_first_of("*?[") != std::string::npos; }))
        return DeleteNames(archive, members, arguments);
    std::vector<EntryRecord> entries;
    if (!ReadEntries(archive, entries)) return kFailure;
    // The entries go by their names as stored: every entry of a name goes with it.
    Selection selection(members);
    // These point into entries, which must not grow or be reordered from here on.
    std::vector<const EntryRecord *> deleting;
    // Removal goes by name and takes every entry of that name, so each name is passed once. Two
    // entries called a.txt make one Remove call but two "deleting" lines, which come from the
    // vector above.
    std::set<std::string> names;
    for (const EntryRecord &entry : entries) {
        // Taken first: a member that only -x kept from going matched (zip says nothing of it).
        if (!selection.Takes(entry.name) || Excluded(arguments, entry.name)) continue;
        deleting.push_back(&entry);
        names.insert(entry.callerSideName);
    }
    // As zip: a member that matched nothing is warned about, the others go.
    for (size_t m = 0; m < members.size(); ++m)
        if (!selection.matched[m]) WarnUnmatched(members[m], archive);
    // Decided before the session is opened, so unlike in DeleteNames there is nothing to abandon.
    if (deleting.empty()) {
        Fail("nothing to do: " + Escaped(archive) + " is as it was");
        return kNothingToDo;
    }
    if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0)
        return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    for (const std::string &name : names) {
        if (QuilvarDLL_Archive_Remove(name.c_str()) >= 0) continue;
        const int32_t cause = QuilvarDLL_GetLastFailure();
        QuilvarDLL_Archive_Abandon();
        return Fail(Because(Escaped(archive), "cannot be read", cause));
    }
    if (!arguments.quiet)
        for (const EntryRecord *entry : deleting) std::printf("deleting: %s\n", entry->Shown().c_str());
    return EndDelete(archive);
}

int Rename(const Arguments &arguments) {
    if (arguments.operands.size() != 3) return Usage("rename ARCHIVE OLD NEW");
    const std::string &archive = arguments.operands[0];
    const std::string from = WithBackslashes(arguments.operands[1]), to = WithBackslashes(arguments.operands[2]);
    if (CountEntries(archive) < 0) return kFailure;
    if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0)
        return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    // Anything but 1 is a failure. The cause is then read before Abandon, and the switch turns it
    // into a message about the old name, the new one or the archive.
    if (QuilvarDLL_Archive_Rename(from.c_str(), to.c_str()) != 1) {
        const int32_t cause = QuilvarDLL_GetLastFailure();
        QuilvarDLL_Archive_Abandon();
        switch (cause) {
        case QUILVAR_CAUSE_NO_SUCH_FILE:
            return Fail(Shown(from) + ": " + Escaped(archive) + " has no entry of that name");
        case QUILVAR_CAUSE_TARGET_EXISTS:
            return Fail(Shown(to) + ": " + Escaped(archive) + " already has an entry of that name");
        case QUILVAR_CAUSE_NAME_REFUSED:
            return Fail(Shown(from) + " -> " + Shown(to) +
                        ": refused (two entries have the old name, or the new one is empty, absolute, has a drive, "
                        "a '.' or '..' part, or turns a file into a folder)");
        default:
            return Fail(Because(Escaped(archive), "cannot be read", cause));
        }
    }
    // The new name reaches the archive only with this close, so its result decides whether the
    // command succeeded.
    if (QuilvarDLL_Archive_Close(nullptr) != 0) return Fail(CannotWrite(archive, QuilvarDLL_GetLastFailure()));
    return kSuccess;
}

}  // namespace quilvar::tool
