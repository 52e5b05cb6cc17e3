// The subcommands that work on archives.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "quilvar.h"
#include "tool.h"

namespace quilvar::tool {
namespace {

struct FileState {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    long long size = 0;
};

FileState Stat(const std::string &path) {
    FileState state;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.directory = (info.st_mode & S_IFMT) == S_IFDIR;
    state.regular = (info.st_mode & S_IFMT) == S_IFREG;
    state.size = static_cast<long long>(info.st_size);
    return state;
}

// Said when what the library wrote is not what it was asked to write.
std::string CannotWrite(const std::string &archive) { return archive + ": cannot be written (is the disk full?)"; }

bool Readable(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool PasswordGiven(const Arguments &arguments) { return arguments.promptPassword || !arguments.passwordFile.empty(); }

int Usage(const char *usage) {
    std::fprintf(stderr, "usage: quilvar %s\n", usage);
    return kUsage;
}

// The entry count, or -1 after a message saying why the archive can't be read.
int32_t CountEntries(const std::string &archive) {
    const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
    if (count >= 0) return count;
    const FileState state = Stat(archive);
    if (!state.exists) Fail(archive + ": no such file");
    else if (state.directory) Fail(archive + ": is a directory");
    else Fail(archive + ": not a ZIP archive (or damaged)");
    return -1;
}

// A record the library fills; its name belongs to the library.
struct Entry : FileInfo {
    Entry() : FileInfo{} {}
    // The caller-side name, "\\" between folders.
    std::string CallerSideName() const { return filename != nullptr ? filename : ""; }
    // The name as the user reads it.
    std::string Name() const { return ShownName(CallerSideName()); }
    bool IsDirectory() const {
        const std::string name = CallerSideName();
        return (!name.empty() && name.back() == '\\') || (external_fa & 0x10) != 0;
    }
    bool Encrypted() const { return (flag & 1) != 0; }
    // The archive marks the name as UTF-8 (flag bit 11).
    bool StoredAsUtf8() const { return (flag & 0x800) != 0; }
};

// Entry names as the caller-side form has them: "\\" between folders.
std::string WithBackslashes(std::string name) {
    for (char &c : name)
        if (c == '/') c = '\\';
    return name;
}

std::string Method(uint32_t method) {
    if (method == 0) return "stored";
    if (method == 8) return "deflate";
    return "method " + std::to_string(method);
}

std::string Date(const Entry &entry, bool iso) {
    char text[32];
    std::snprintf(text, sizeof text, iso ? "%04u-%02u-%02uT%02u:%02u:%02u" : "%04u-%02u-%02u %02u:%02u",
                  entry.tm_year, entry.tm_mon + 1, entry.tm_mday, entry.tm_hour, entry.tm_min, entry.tm_sec);
    return text;
}

std::string Attributes(uint32_t attributes) {
    std::string text = "-----";
    if (attributes & 0x10) text[0] = 'D';
    if (attributes & 0x20) text[1] = 'A';
    if (attributes & 0x01) text[2] = 'R';
    if (attributes & 0x02) text[3] = 'H';
    if (attributes & 0x04) text[4] = 'S';
    return text;
}

std::string Json(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", b);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Why an entry could not be unpacked, as a person can act on it.
std::string ExtractFailure(const Entry &entry, const Arguments &arguments, int32_t result) {
    const std::string name = entry.Name();
    if (entry.Encrypted() && !PasswordGiven(arguments))
        return name + ": encrypted; give the password with -p or --password-file";
    if (entry.Encrypted() && result != -1) return name + ": wrong password, or the entry is damaged";
    if (result == -1) return name + ": could not be written (a name leading outside the destination, or an unwritable file)";
    return name + ": damaged entry (error " + std::to_string(result) + ")";
}

bool ReadEntry(const std::string &archive, int32_t index, Entry &entry) {
    return QuilvarDLL_GetFileInfo(archive.c_str(), index, &entry) == 1;
}

}  // namespace

int Add(const Arguments &arguments) {
    if (arguments.operands.size() < 2) return Usage("add ARCHIVE FILE...");
    const std::string &archive = arguments.operands[0];
    std::vector<std::string> files(arguments.operands.begin() + 1, arguments.operands.end());
    for (const auto &file : files) {
        const FileState state = Stat(file);
        if (!state.exists) return Fail(file + ": no such file");
        if (state.directory) return Fail(file + ": is a directory (add-tree adds directories)");
        if (!state.regular) return Fail(file + ": not a regular file");
    }
    const FileState target = Stat(archive);
    const int32_t before = target.exists && target.size > 0 ? QuilvarDLL_GetFileCount(archive.c_str()) : 0;
    if (QuilvarDLL_Archive_Create(archive.c_str(), target.exists && target.size > 0 ? 2 : 0) == 0)
        return Fail(archive + (target.exists ? ": not a ZIP archive, or cannot be written" : ": cannot be created"));

    int failures = 0, added = 0;
    bool archiveBlamed = false;
    AllowStop(true);
    for (const auto &file : files) {
        if (interrupted) break;
        if (!arguments.quiet) std::printf("  adding: %s\n", file.c_str());
        const FileState state = Stat(file);
        const int32_t result = QuilvarDLL_Archive_Compress(file.c_str(), arguments.flat ? 0 : 1, 0);
        Progress::Clear();
        if (result == 0 || (result == -1 && state.size == 0 && Readable(file))) {  // -1: an empty entry
            ++added;
            continue;
        }
        if (result == QUILVAR_STOPPED) {
            QuilvarDLL_Archive_Close(nullptr);
            Fail("interrupted: the entry of " + file + " is incomplete; the files before it were added");
            return kInterrupted;
        }
        ++failures;
        // A file that reads fine failed on the archive's side: the write failed.
        if (result == -1 && !Readable(file)) Fail(file + ": cannot be read");
        else if (result == -1) archiveBlamed = (Fail(CannotWrite(archive)), true);
        else if (result == QUILVAR_CRCERROR) Fail(file + ": changed while it was being read; not added");
        else Fail(file + ": cannot be added (error " + std::to_string(result) + ")");
    }
    AllowStop(false);
    const int32_t closed = QuilvarDLL_Archive_Close(nullptr);
    if (interrupted) {
        Fail("interrupted: the files before it were added");
        return kInterrupted;
    }
    // The archive must hold what was added: a close that could not write it says so.
    if (closed != 0 || QuilvarDLL_GetFileCount(archive.c_str()) < before + added)
        return archiveBlamed ? kFailure : Fail(CannotWrite(archive));
    return failures == 0 ? kSuccess : kFailure;
}

int AddTree(const Arguments &arguments) {
    const char *usage = "add-tree ARCHIVE DIR [--pattern P] [--recurse | --recurse-dirs] [--paths none|full|relative]";
    if (arguments.operands.size() != 2) return Usage(usage);
    const std::string &archive = arguments.operands[0];
    const std::string &dir = arguments.operands[1];
    int32_t pathMode = 2;
    if (arguments.paths == "full") pathMode = 1;
    else if (arguments.paths == "none") pathMode = 0;
    else if (!arguments.paths.empty() && arguments.paths != "relative") return Usage(usage);
    const int32_t recursion = arguments.recurseDirs ? 2 : arguments.recurse ? 1 : 0;
    const FileState base = Stat(dir);
    if (!base.exists || !base.directory) return Fail(dir + ": no such directory");

    const FileState target = Stat(archive);
    int32_t before = 0;
    if (target.exists && target.size > 0) {
        before = CountEntries(archive);
        if (before < 0) return kFailure;
    }
    const std::string pattern = arguments.pattern.empty() ? "*.*" : arguments.pattern;
    const char last = dir.empty() ? '/' : dir.back();
    const std::string joined = dir + (last == '/' || last == '\\' ? "" : "/") + pattern;
    // The library leaves out what it cannot read without a word: name each one.
    const std::vector<std::string> unreadable = UnreadableItems(dir, pattern, recursion != 0);
    QuilvarDLL_AddFiles(archive.c_str(), joined.c_str(), pathMode, recursion, 0);
    Progress::Clear();
    for (const std::string &item : unreadable) Fail(item);
    const int records = Progress::BatchItems();
    if (records == 0) return unreadable.empty() ? Fail(dir + ": nothing matches " + pattern) : kFailure;
    const int32_t after = QuilvarDLL_GetFileCount(archive.c_str());
    if (after < before) return Fail(CannotWrite(archive));
    const int added = after - before;
    if (!arguments.quiet) std::printf("added %d entries to %s\n", added, archive.c_str());
    if (added < records) return Fail(std::to_string(records - added) + " of " + std::to_string(records) + " files could not be added");
    if (!unreadable.empty()) return kFailure;
    return interrupted ? kInterrupted : kSuccess;
}

int List(const Arguments &arguments) {
    if (arguments.operands.size() != 1) return Usage("list ARCHIVE [--json]");
    const std::string &archive = arguments.operands[0];
    const int32_t declared = CountEntries(archive);
    if (declared < 0) return kFailure;
    // One walk through the read archive: linear in the entries whatever the library keeps.
    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(archive + ": cannot be opened");
    Entry entry;
    unsigned long long totalSize = 0, totalPacked = 0;
    int32_t count = 0;
    if (arguments.json) std::printf("[");
    else std::printf("%12s %12s %5s  %-8s %-16s %-5s %s %s\n", "Size", "Packed", "Saved", "Method", "Date", "Attr", "E", "Name");
    int32_t step = QuilvarDLL_Archive_FindFirst();
    for (; step == 0; step = QuilvarDLL_Archive_FindNext(), ++count) {
        if (QuilvarDLL_Archive_FileInfo(&entry) != 0) break;
        const int32_t index = count;
        totalSize += entry.uncompressed_size;
        totalPacked += entry.compressed_size;
        if (arguments.json) {
            std::printf("%s\n  {\"index\": %d, \"name\": %s, \"size\": %u, \"packed\": %u, \"method\": %s, "
                        "\"date\": \"%s\", \"attributes\": %u, \"encrypted\": %s, \"crc\": %u, \"utf8\": %s}",
                        index ? "," : "", index, Json(Utf8Text(entry.Name())).c_str(), entry.uncompressed_size,
                        entry.compressed_size, Json(Method(entry.compression_method)).c_str(),
                        Date(entry, true).c_str(), entry.external_fa, entry.Encrypted() ? "true" : "false", entry.crc,
                        entry.StoredAsUtf8() ? "true" : "false");
            continue;
        }
        const int saved = entry.uncompressed_size == 0
                              ? 0
                              : static_cast<int>(100.0 - 100.0 * entry.compressed_size / entry.uncompressed_size);
        std::printf("%12u %12u %4d%%  %-8s %-16s %-5s %s %s\n", entry.uncompressed_size, entry.compressed_size, saved,
                    Method(entry.compression_method).c_str(), Date(entry, false).c_str(),
                    Attributes(entry.external_fa).c_str(), entry.Encrypted() ? "*" : " ", entry.Name().c_str());
    }
    QuilvarDLL_Archive_Close(nullptr);
    // -100 after the last entry. A walk that ends otherwise is complete only when it has
    // seen the count the archive declares: minizip goes on past a count of 65,535 (it
    // may have wrapped) until a header does not read, and an empty archive has no first.
    const bool complete = step == -100 || count >= declared;
    if (!complete) {
        if (arguments.json) std::printf("%s]\n", count ? "\n" : "");
        std::fflush(stdout);
        return Fail(archive + ": entry " + std::to_string(count) + " cannot be read");
    }
    if (arguments.json) std::printf("%s]\n", count ? "\n" : "");
    else std::printf("%12llu %12llu %5s  %d entries\n", totalSize, totalPacked, "", count);
    return kSuccess;
}

int Info(const Arguments &arguments) {
    if (arguments.operands.size() != 1) return Usage("info ARCHIVE");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(archive + ": cannot be opened");
    GlobalInfo global{};
    QuilvarDLL_Archive_GlobalInfo(&global);
    const std::string comment = QuilvarDLL_Archive_GlobalComment();
    QuilvarDLL_Archive_Close(nullptr);
    std::printf("entries: %u\ncomment: %s\n", global.number_entry, comment.c_str());
    return kSuccess;
}

int Find(const Arguments &arguments) {
    if (arguments.operands.size() != 2) return Usage("find ARCHIVE NAME [--whole]");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    const std::string name = WithBackslashes(arguments.operands[1]);
    const int32_t index = QuilvarDLL_FindFile2(archive.c_str(), name.c_str(), arguments.whole ? 1 : 0);
    if (index < 0) return Fail(arguments.operands[1] + ": no such entry in " + archive);
    std::printf("%d\n", index);
    return kSuccess;
}

int Extract(const Arguments &arguments) {
    const char *usage = "extract ARCHIVE [DEST] [--pattern P | --index N] [--flat]";
    if (arguments.operands.empty() || arguments.operands.size() > 2) return Usage(usage);
    if (!arguments.pattern.empty() && !arguments.index.empty()) return Usage(usage);
    const std::string &archive = arguments.operands[0];
    const std::string dest = arguments.operands.size() == 2 ? arguments.operands[1] : ".";
    const int32_t pathMode = arguments.flat ? 0 : 1;
    const int32_t count = CountEntries(archive);
    if (count < 0) return kFailure;

    if (!arguments.index.empty()) {
        char *end = nullptr;
        const long index = std::strtol(arguments.index.c_str(), &end, 10);
        Entry entry;
        if (*end != '\0' || index < 0 || index >= count || !ReadEntry(archive, static_cast<int32_t>(index), entry))
            return Fail(archive + ": no entry at index " + arguments.index);
        if (QuilvarDLL_ExtractFile(archive.c_str(), static_cast<int32_t>(index), dest.c_str(), pathMode, 0) != 1)
            return Fail(ExtractFailure(entry, arguments, -1));
        return kSuccess;
    }
    if (!arguments.pattern.empty()) {
        const int32_t written = QuilvarDLL_ExtractFiles(archive.c_str(), arguments.pattern.c_str(), dest.c_str(), pathMode, 0);
        Progress::Clear();
        if (written == 0) return Fail(archive + ": no entry matching " + arguments.pattern + " was extracted");
        if (!arguments.quiet) std::printf("extracted %d files\n", written);
        return interrupted ? kInterrupted : kSuccess;
    }

    if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(archive + ": cannot be opened");
    int failures = 0, done = 0;
    Entry entry;
    AllowStop(true);
    for (int32_t step = QuilvarDLL_Archive_FindFirst(); step == 0 && !interrupted; step = QuilvarDLL_Archive_FindNext()) {
        if (QuilvarDLL_Archive_FileInfo(&entry) != 0) {
            ++failures;
            Fail(archive + ": an entry cannot be read");
            continue;
        }
        if (arguments.flat && entry.IsDirectory()) continue;
        if (!arguments.quiet) std::printf("  extracting: %s\n", entry.Name().c_str());
        const int32_t result = QuilvarDLL_Archive_Extract(dest.c_str(), pathMode, 0);
        Progress::Clear();
        if (result == 0) {
            ++done;
        } else if (result == QUILVAR_STOPPED) {
            QuilvarDLL_Archive_Close(nullptr);
            Fail("interrupted: " + entry.Name() + " is incomplete");
            return kInterrupted;
        } else {
            ++failures;
            Fail(ExtractFailure(entry, arguments, result));
        }
    }
    AllowStop(false);
    QuilvarDLL_Archive_Close(nullptr);
    if (interrupted) {
        Fail("interrupted");
        return kInterrupted;
    }
    if (failures != 0) return Fail(std::to_string(failures) + " of " + std::to_string(failures + done) + " entries failed");
    return kSuccess;
}

int Cat(const Arguments &arguments) {
    if (arguments.operands.size() != 2) return Usage("cat ARCHIVE NAME");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    const std::string name = WithBackslashes(arguments.operands[1]);
    int32_t index = QuilvarDLL_FindFile2(archive.c_str(), name.c_str(), 1);
    if (index < 0 && name.find('\\') == std::string::npos) index = QuilvarDLL_FindFile(archive.c_str(), name.c_str());
    Entry entry;
    if (index < 0 || !ReadEntry(archive, index, entry)) return Fail(arguments.operands[1] + ": no such entry in " + archive);
    if (entry.IsDirectory()) return Fail(entry.Name() + ": is a directory");
    const EntryRead read = ReadEntryBounded(archive, index, entry.uncompressed_size, stdout);
    if (read.outcome == EntryRead::Damaged) return Fail(ExtractFailure(entry, arguments, read.code));
    if (read.outcome == EntryRead::OutputFailed) return Fail("cannot write to standard output");
    if (read.outcome == EntryRead::NoScratch) return Fail(entry.Name() + ": no room for a temporary copy (is the disk full?)");
    return kSuccess;
}

int Test(const Arguments &arguments) {
    if (arguments.operands.size() != 1) return Usage("test ARCHIVE");
    const std::string &archive = arguments.operands[0];
    const int32_t count = CountEntries(archive);
    if (count < 0) return kFailure;
    int failures = 0;
    Entry entry;
    for (int32_t index = 0; index < count && !interrupted; ++index) {
        if (!ReadEntry(archive, index, entry)) {
            ++failures;
            std::printf("    testing: entry %d  FAILED (cannot be read)\n", index);
            continue;
        }
        bool ok = true;
        std::string why;
        if (!entry.IsDirectory()) {
            const EntryRead read = ReadEntryBounded(archive, index, entry.uncompressed_size, nullptr);
            ok = read.outcome == EntryRead::Ok;
            if (read.outcome == EntryRead::Damaged) why = ExtractFailure(entry, arguments, read.code);
            if (read.outcome == EntryRead::NoScratch) why = entry.Name() + ": no room for a temporary copy (is the disk full?)";
        }
        if (!arguments.quiet || !ok) std::printf("    testing: %-40s %s\n", entry.Name().c_str(), ok ? "OK" : "FAILED");
        if (!ok) {
            ++failures;
            Fail(why);
        }
    }
    if (interrupted) return kInterrupted;
    if (failures != 0) return Fail(std::to_string(failures) + " of " + std::to_string(count) + " entries failed in " + archive);
    if (!arguments.quiet) std::printf("No errors in %s (%d entries).\n", archive.c_str(), count);
    return kSuccess;
}

int Comment(const Arguments &arguments) {
    if (arguments.operands.empty() || arguments.operands.size() > 2) return Usage("comment ARCHIVE [TEXT]");
    const std::string &archive = arguments.operands[0];
    if (CountEntries(archive) < 0) return kFailure;
    if (arguments.operands.size() == 1) {
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) return Fail(archive + ": cannot be opened");
        std::printf("%s\n", QuilvarDLL_Archive_GlobalComment());
        QuilvarDLL_Archive_Close(nullptr);
        return kSuccess;
    }
    const std::string &text = arguments.operands[1];
    if (text.empty()) return Fail("an empty comment would leave the archive's comment as it is");
    if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return Fail(archive + ": cannot be written");
    const int32_t closed = QuilvarDLL_Archive_Close(text.c_str());
    // Read back: a comment cut short by a full disk is not the comment asked for.
    std::string written;
    if (closed == 0 && QuilvarDLL_Archive_Read(archive.c_str()) != 0) {
        written = QuilvarDLL_Archive_GlobalComment();
        QuilvarDLL_Archive_Close(nullptr);
    }
    if (written != text.substr(0, std::min<size_t>(text.size(), 65535))) return Fail(CannotWrite(archive));
    return kSuccess;
}

}  // namespace quilvar::tool
