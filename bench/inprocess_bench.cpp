// In-process benchmarks of the library beside the floor it is built on: memory packing
// against zlib's compress/uncompress, extraction to memory against the same minizip
// calls made directly, the name, path and pattern operations on long names, and the
// lookups of archives with many entries at two sizes (their cost should grow linearly).
//
// QUILVAR_BENCH_DIR: the scratch folder for the archives made at start (default /tmp).
// QUILVAR_BENCH_SMOKE=1: tiny inputs, for a quick check that everything runs.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive_index.h"
#include "names.h"
#include "paths.h"
#include "quilvar.h"
#include "unzip.h"
#include "zip.h"

namespace {

// The benchmark functions here time a library call in a loop, several of them beside the same work
// done directly with zlib or minizip. main sets the globals below, writes the many-entry archives,
// then has Register list the benchmarks and runs them, in that order, since the functions rely on
// all of it. An entry count travels from entryCounts or indexCounts through Arg into
// state.range(0), and ManyEntries turns it back into a path. Results are checked as the loops run,
// and a wrong one ends the process through Fail, so a wrong answer is not reported as a fast one.
bool smoke = false;
// Set once in main, before anything is written. It ends in the process id and not in a slash, so
// users append "/" and a name.
std::string scratch;

// Text-like content: words from a small vocabulary in a fixed pseudo-random order.
std::vector<unsigned char> TextData(size_t size) {
    // Exactly 16 words, because the index below is masked with 15; a change in their number needs
    // another way to choose.
    static const char *kWords[] = {"archive",  "entry ", "the ",    "of ",   "zlib ", "block\n",    "name ", "and ",
                                   "deflate ", "a ",     "header ", "file ", "to ",   "directory ", "1024 ", "date "};
    std::vector<unsigned char> data;
    // The last word may run past size, by at most 9 bytes as the longest word has 10, so 16 spare
    // bytes avoid a reallocation.
    data.reserve(size + 16);
    uint32_t seed = 12345;
    while (data.size() < size) {
        // The arithmetic wraps modulo 2^32 and the seed is fixed, so each run packs the same bytes
        // and its times can be compared with earlier ones.
        seed = seed * 1103515245u + 12345u;
        // The higher bits choose the word, as the low bits of such a generator repeat after a few
        // steps. The first step gives 3554416254; shifted by 16 that is 54236, and its low four
        // bits are 12, so the text starts with "to ".
        const char *word = kWords[(seed >> 16) & 15];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    // Cuts the last word so that the result has exactly the size asked for.
    data.resize(size);
    return data;
}

// Ends the whole process with status 1 and does not return to the benchmark, so callers need no
// recovery path after it.
void Fail(const char *what) {
    std::fprintf(stderr, "quilvar_bench: %s\n", what);
    std::exit(1);
}

// ---- Memory packing ----------------------------------------------------------------------

struct Packed {
    std::vector<unsigned char> plain;
    std::vector<unsigned char> packed;
};

// Built once, on the first call, and then shared by the four packing benchmarks, so both sides
// work on the same bytes. That call must come after main has set smoke, which decides the size; it
// is made before the timed loop, so building the input is not measured.
const Packed &PackInput() {
    static const Packed input = [] {
        Packed p;
        p.plain = TextData(smoke ? 64 * 1024 : 4 * 1024 * 1024);
        // compress takes the room available in length and leaves the packed size there.
        // compressBound is the worst case, so the buffer is large enough even for data that
        // doesn't shrink.
        uLongf length = compressBound(p.plain.size());
        p.packed.resize(length);
        if (compress(p.packed.data(), &length, p.plain.data(), p.plain.size()) != Z_OK) Fail("compress");
        // Drops the unused tail, so that packed.size() is the true packed length which the unpack
        // benchmarks pass on.
        p.packed.resize(length);
        return p;
    }();
    return input;
}

void BM_Pack_Library(benchmark::State &state) {
    const Packed &in = PackInput();
    std::vector<unsigned char> out(compressBound(in.plain.size()));
    for (auto _ : state) {
        // Passed by address and used for the result, so it is set back to the full room of the
        // buffer on each pass.
        uint32_t length = static_cast<uint32_t>(out.size());
        if (QuilvarDLL_PackMemory(in.plain.data(), static_cast<uint32_t>(in.plain.size()), out.data(), &length) != Z_OK)
            Fail("QuilvarDLL_PackMemory");
        benchmark::DoNotOptimize(length);
    }
    // Counts plain bytes, not packed ones, as the unpack benchmarks do too; packing and unpacking
    // rates are therefore in the same unit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.plain.size()));
}

void BM_Pack_Zlib(benchmark::State &state) {
    const Packed &in = PackInput();
    std::vector<unsigned char> out(compressBound(in.plain.size()));
    for (auto _ : state) {
        // zlib overwrites length with the packed size. Without the reset the second pass would
        // offer only that much room, not the full bound.
        uLongf length = out.size();
        if (compress(out.data(), &length, in.plain.data(), in.plain.size()) != Z_OK) Fail("compress");
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.plain.size()));
}

void BM_Unpack_Library(benchmark::State &state) {
    const Packed &in = PackInput();
    // Exactly the plain size with nothing to spare; the length check in the loop then shows that
    // the whole input came back.
    std::vector<unsigned char> out(in.plain.size());
    for (auto _ : state) {
        uint32_t length = static_cast<uint32_t>(out.size());
        if (QuilvarDLL_UnpackMemory(in.packed.data(), static_cast<uint32_t>(in.packed.size()), out.data(), &length) !=
                Z_OK ||
            length != in.plain.size())
            Fail("QuilvarDLL_UnpackMemory");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.plain.size()));
}

void BM_Unpack_Zlib(benchmark::State &state) {
    const Packed &in = PackInput();
    std::vector<unsigned char> out(in.plain.size());
    for (auto _ : state) {
        uLongf length = out.size();
        if (uncompress(out.data(), &length, in.packed.data(), in.packed.size()) != Z_OK) Fail("uncompress");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.plain.size()));
}

// ---- Archives made at start --------------------------------------------------------------

// An archive of count entries "dirNNN/entryNNNNN.txt", each holding its own name; when
// content is given, one entry holding it.
std::string MakeArchive(const std::string &name, int count, const std::vector<unsigned char> *content) {
    const std::string path = scratch + "/" + name;
    // APPEND_STATUS_CREATE starts a new archive in place of a file already at that path.
    zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (archive == nullptr) Fail("zipOpen64");
    zip_fileinfo fields{};
    // Noon on 1 January 2020: the month counts from 0, the year is written in full. A fixed date
    // keeps the archive's bytes the same from run to run.
    fields.tmz_date = {0, 0, 12, 1, 0, 2020};
    for (int i = 0; i < count; ++i) {
        char entry[64];
        // The folder repeats after 512 entries but the file part carries i itself, so file parts
        // stay unique: entry 600 is dir088/entry00600.txt. LastName builds the same file part and
        // must change with this format.
        std::snprintf(entry, sizeof entry, "dir%03d/entry%05d.txt", i % 512, i);
        const void *data = content != nullptr ? static_cast<const void *>(content->data()) : entry;
        const unsigned size = content != nullptr ? static_cast<unsigned>(content->size())
                                                 : static_cast<unsigned>(std::strlen(entry));
        // Small entries are stored (method 0), as deflating a name of some 20 bytes gains nothing;
        // given content is deflated at level 9. The three calls must run in this order, and the
        // first that fails stops the chain.
        if (zipOpenNewFileInZip(archive, entry, &fields, nullptr, 0, nullptr, 0, nullptr,
                                content != nullptr ? Z_DEFLATED : 0, 9) != ZIP_OK ||
            zipWriteInFileInZip(archive, data, size) != ZIP_OK || zipCloseFileInZip(archive) != ZIP_OK)
            Fail("writing an entry");
    }
    if (zipClose(archive, nullptr) != ZIP_OK) Fail("zipClose");
    return path;
}

// ---- Extraction to memory ----------------------------------------------------------------

struct MemoryEntry {
    std::string archive;
    std::vector<unsigned char> content;
};

// Made on the first call and then kept. It writes into the scratch folder, so main must have
// created that folder first.
const MemoryEntry &OneEntry() {
    static const MemoryEntry entry = [] {
        MemoryEntry e;
        e.content = TextData(smoke ? 64 * 1024 : 4 * 1024 * 1024);
        e.archive = MakeArchive("one_entry.zip", 1, &e.content);
        return e;
    }();
    return entry;
}

void BM_ExtractMemory_Library(benchmark::State &state) {
    const MemoryEntry &e = OneEntry();
    std::vector<unsigned char> out(e.content.size());
    for (auto _ : state) {
        const int32_t got = QuilvarDLL_ExtractMemory(e.archive.c_str(), 0, out.data(),
                                                     static_cast<int32_t>(out.size()));
        // The returned byte count is checked on each pass, while the bytes themselves are compared
        // once after the loop, where the comparison costs no measured time.
        if (got != static_cast<int32_t>(e.content.size())) Fail("QuilvarDLL_ExtractMemory");
    }
    if (out != e.content) Fail("QuilvarDLL_ExtractMemory: wrong content");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.content.size()));
}

// The same calls the library makes, directly.
void BM_ExtractMemory_Minizip(benchmark::State &state) {
    const MemoryEntry &e = OneEntry();
    std::vector<unsigned char> out(e.content.size());
    for (auto _ : state) {
        // Opened and closed inside the loop, because the library call it stands beside is given a
        // path each time, not an open archive.
        unzFile archive = unzOpen64(e.archive.c_str());
        unz_file_info64 info;
        char name[500];
        if (archive == nullptr || unzGoToFirstFile(archive) != UNZ_OK ||
            unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile(archive) != UNZ_OK)
            Fail("minizip");
        const int got = unzReadCurrentFile(archive, out.data(), static_cast<unsigned>(info.uncompressed_size));
        // unzeof gives 1 only when the entry has been read to its end, and in that case
        // unzCloseCurrentFile also reports a checksum mismatch. Together they show that one read
        // call delivered the whole entry.
        if (got != static_cast<int>(e.content.size()) || unzeof(archive) != 1 || unzCloseCurrentFile(archive) != UNZ_OK)
            Fail("unzReadCurrentFile");
        unzClose(archive);
    }
    if (out != e.content) Fail("minizip: wrong content");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * e.content.size()));
}

// ---- Names, paths and patterns -----------------------------------------------------------

// A caller-side name of about length characters: folders of 12 letters, a file at the end.
std::string LongName(size_t length, char separator) {
    std::string name;
    // Each folder adds 13 characters with its separator and the file part adds 22, so the result
    // overshoots length a little. For 256 the loop stops after 19 folders at 247 characters and
    // the name ends up with 269; hence the benchmarks report name.size() and not the argument.
    for (int folder = 0; name.size() + 20 < length; ++folder) {
        name += "Folder_" + std::to_string(10000 + folder);
        name += separator;
    }
    name += "Report of the year.txt";
    return name;
}

void BM_ToEntryName(benchmark::State &state) {
    const std::string name = LongName(static_cast<size_t>(state.range(0)), '\\');
    // DoNotOptimize makes the result count as used; otherwise the compiler could drop work whose
    // result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(quilvar::ToEntryName(name));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

void BM_ToCallerSideName(benchmark::State &state) {
    const std::string name = LongName(static_cast<size_t>(state.range(0)), '/');
    for (auto _ : state) benchmark::DoNotOptimize(quilvar::ToCallerSideName(name, 0, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

// A stored name marked UTF-8, with accented letters.
void BM_ToCallerSideName_Utf8(benchmark::State &state) {
    std::string name = LongName(static_cast<size_t>(state.range(0)), '/');
    // Two characters give way to the two bytes of one accented letter in UTF-8, so the byte length
    // stays the same and the rate compares with the plain case. The positions 3, 19, 35 and so on
    // ignore the folder boundaries: at 51 a separator is replaced as well.
    for (size_t at = 3; at + 2 < name.size(); at += 16) name.replace(at, 2, "\xC3\xA9");
    // Bit 11 of a ZIP entry's flags marks its name as UTF-8; the plain benchmark above passes 0
    // there.
    for (auto _ : state) benchmark::DoNotOptimize(quilvar::ToCallerSideName(name, 1u << 11, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

void BM_FilePart(benchmark::State &state) {
    const std::string name = LongName(static_cast<size_t>(state.range(0)), '\\');
    for (auto _ : state) benchmark::DoNotOptimize(quilvar::FilePart(name));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

// A long name against alternatives that fail late and one that matches.
void BM_MatchPattern(benchmark::State &state) {
    // With "_" between the folders the name has no path separator, so it is one long file part.
    const std::string name = LongName(static_cast<size_t>(state.range(0)), '_');
    for (auto _ : state)
        if (quilvar::MatchPattern(name, "*.doc|folder_*of the*.tx?|*.txt") != 1) Fail("MatchPattern");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

// The floor of the name conversions: one copy with one replacement pass.
void BM_CopyAndReplace(benchmark::State &state) {
    const std::string name = LongName(static_cast<size_t>(state.range(0)), '\\');
    for (auto _ : state) {
        std::string copy(name);
        for (char &c : copy)
            if (c == '\\') c = '/';
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}

// ---- Entry lookups -----------------------------------------------------------------------

std::vector<int> entryCounts;  // the walks
// Set by main before Register reads it to give each benchmark its arguments.
std::vector<int> indexCounts;  // the index's loops
// Entry i is the count of the archive at manyEntryArchives[i], so the two lists must keep the same
// order and length. It holds the counts of both lists above, without duplicates.
std::vector<int> madeCounts;   // one archive each, in manyEntryArchives
std::vector<std::string> manyEntryArchives;

// A linear search is enough, as there are few sizes and callers look the path up before their
// timed loop. The returned reference stays valid because main adds no more paths once the
// benchmarks run.
const std::string &ManyEntries(int64_t count) {
    for (size_t i = 0; i < madeCounts.size(); ++i)
        if (madeCounts[i] == count) return manyEntryArchives[i];
    Fail("no archive of that size");
    // Not reached, since Fail exits; it is here because Fail isn't declared as never returning and
    // this function must return a reference.
    std::abort();
}

void BM_GetFileCount(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    for (auto _ : state)
        if (QuilvarDLL_GetFileCount(archive.c_str()) != state.range(0)) Fail("QuilvarDLL_GetFileCount");
    // Hands the entry count over as N, against which the linear fit asked for in Register is
    // computed.
    state.SetComplexityN(state.range(0));
}

void BM_GetFileInfo_Last(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    FileInfo info{};
    // Indexes start at 0, so the last of 16384 entries is 16383. It is the one a walk from the
    // front would reach last.
    const auto last = static_cast<int32_t>(state.range(0) - 1);
    for (auto _ : state)
        if (QuilvarDLL_GetFileInfo(archive.c_str(), last, &info) != 1) Fail("QuilvarDLL_GetFileInfo");
    state.SetComplexityN(state.range(0));
}

void BM_FindFile_Missing(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    for (auto _ : state)
        if (QuilvarDLL_FindFile(archive.c_str(), "no such entry.txt") != -1) Fail("QuilvarDLL_FindFile");
    state.SetComplexityN(state.range(0));
}

// Archive_Read, then FindFirst/FindNext with Archive_FileInfo on each entry, then Close.
void BM_ArchiveWalk(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    FileInfo info{};
    for (auto _ : state) {
        // The result codes differ in sense: here 0 is failure, while FindFirst, FindNext and
        // FileInfo give 0 for success.
        if (QuilvarDLL_Archive_Read(archive.c_str()) == 0) Fail("QuilvarDLL_Archive_Read");
        int64_t seen = 0;
        for (int32_t step = QuilvarDLL_Archive_FindFirst(); step == 0; step = QuilvarDLL_Archive_FindNext()) {
            if (QuilvarDLL_Archive_FileInfo(&info) != 0) Fail("QuilvarDLL_Archive_FileInfo");
            ++seen;
        }
        QuilvarDLL_Archive_Close(nullptr);
        // A step other than 0 ends the loop whatever its cause, so only this count tells a full
        // walk from one that broke off early.
        if (seen != state.range(0)) Fail("walk: wrong count");
    }
    state.SetComplexityN(state.range(0));
}

// The floor of the walk: minizip's own walk, each entry's header read with its name.
void BM_MinizipWalk(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    for (auto _ : state) {
        unzFile handle = unzOpen64(archive.c_str());
        int64_t seen = 0;
        // An archive that failed to open needs no check of its own: minizip returns an error for a
        // null handle, the loop doesn't run, and the count check below fails.
        for (int step = unzGoToFirstFile(handle); step == UNZ_OK; step = unzGoToNextFile(handle)) {
            unz_file_info64 info;
            char name[500];
            if (unzGetCurrentFileInfo64(handle, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
                Fail("unzGetCurrentFileInfo64");
            ++seen;
        }
        unzClose(handle);
        if (seen != state.range(0)) Fail("minizip walk: wrong count");
    }
    state.SetComplexityN(state.range(0));
}

// ---- The index: the loops of the one-shot interface --------------------------------------

// What a client first does with an archive: GetFileCount, then GetFileInfo of each index.
// The index is dropped first, so that each run includes the walk that builds it.
void BM_ListingLoop(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    FileInfo info{};
    for (auto _ : state) {
        // Inside the loop, or only the first pass would pay for building the index.
        quilvar::ForgetArchive(archive);
        const int32_t count = QuilvarDLL_GetFileCount(archive.c_str());
        if (count != state.range(0)) Fail("QuilvarDLL_GetFileCount");
        // For 4000 entries one pass makes 4001 calls. If each of them walked the archive, the time
        // would grow with the square of the count; with the index it should grow in line with it.
        for (int32_t i = 0; i < count; ++i)
            if (QuilvarDLL_GetFileInfo(archive.c_str(), i, &info) != 1) Fail("QuilvarDLL_GetFileInfo");
    }
    // What the index costs, with the keys of a file-part lookup made too.
    QuilvarDLL_FindFile(archive.c_str(), "no such entry.txt");
    // Taken after the loop, so neither the lookup above nor the measuring of memory adds to the
    // time.
    const auto index = quilvar::IndexOf(archive);
    state.counters["bytes_per_entry"] = static_cast<double>(index->MemoryUse()) /
                                        static_cast<double>(index->entries.size());
    state.SetComplexityN(state.range(0));
}

// One lookup on a cold index (the first call on the archive), then on the kept one.
void FindFile(benchmark::State &state, const char *name, int32_t expected, bool cold) {
    const std::string &archive = ManyEntries(state.range(0));
    // Builds the index ahead of the timing, so that the kept case doesn't count it in its first
    // pass. The cold case drops it again at the start of each pass.
    QuilvarDLL_GetFileCount(archive.c_str());
    for (auto _ : state) {
        if (cold) quilvar::ForgetArchive(archive);
        if (QuilvarDLL_FindFile(archive.c_str(), name) != expected) Fail("QuilvarDLL_FindFile");
    }
    state.SetComplexityN(state.range(0));
}

// FindFile2 (whole names) of every entry in turn, each name as GetFileInfo gave it, on the
// kept index; the time is per call.
void BM_FindFile_Every_Kept(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    std::vector<std::string> names;
    FileInfo info{};
    // Names are collected before the timing, and in index order, so that names[i] must be found
    // again at index i.
    for (int32_t i = 0; i < QuilvarDLL_GetFileCount(archive.c_str()); ++i) {
        if (QuilvarDLL_GetFileInfo(archive.c_str(), i, &info) != 1) Fail("QuilvarDLL_GetFileInfo");
        names.emplace_back(info.filename);
    }
    size_t next = 0;
    for (auto _ : state) {
        if (QuilvarDLL_FindFile2(archive.c_str(), names[next].c_str(), 1) != static_cast<int32_t>(next))
            Fail("QuilvarDLL_FindFile2");
        // Goes back to the first name after the last: with 1000 names, 999 is followed by 0. The
        // number of passes is thus independent of the number of entries.
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetComplexityN(state.range(0));
}

std::string LastName(int64_t count) {
    char name[64];
    // The file part MakeArchive gives the last entry, without its folder: for 1000 entries,
    // entry00999.txt.
    std::snprintf(name, sizeof name, "entry%05d.txt", static_cast<int>(count - 1));
    return name;
}

void BM_FindFile_Last_Cold(benchmark::State &state) {
    // The temporary string lives until the end of this full expression, so the pointer stays valid
    // during the whole FindFile call.
    FindFile(state, LastName(state.range(0)).c_str(), static_cast<int32_t>(state.range(0) - 1), true);
}
void BM_FindFile_Last_Kept(benchmark::State &state) {
    FindFile(state, LastName(state.range(0)).c_str(), static_cast<int32_t>(state.range(0) - 1), false);
}
void BM_FindFile_Missing_Cold(benchmark::State &state) { FindFile(state, "no such entry.txt", -1, true); }
void BM_FindFile_Missing_Kept(benchmark::State &state) { FindFile(state, "no such entry.txt", -1, false); }

// ---- Held archives: the same bytes held in memory ----------------------------------------

std::string FileBytes(const std::string &path) {
    std::string bytes;
    // A file that can't be opened gives an empty string, not a failure; callers see it only as an
    // archive with no bytes.
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        for (size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, got);
        std::fclose(file);
    }
    return bytes;
}

// The archive of count entries, also held under a name of its own.
std::string HeldCopy(int64_t count) {
    // The count is part of the name, so copies of different sizes don't replace one another.
    const std::string name = "?held:entries" + std::to_string(count) + ".zip";
    const std::string bytes = FileBytes(ManyEntries(count));
    if (QuilvarDLL_HoldArchive(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) != 1)
        Fail("QuilvarDLL_HoldArchive");
    return name;
}

// A lookup on the kept index of the held copy: beside FindFile_Missing_Kept, what the
// file's stamp check costs.
void BM_FindFile_Missing_Held(benchmark::State &state) {
    const std::string archive = HeldCopy(state.range(0));
    QuilvarDLL_GetFileCount(archive.c_str());
    for (auto _ : state)
        if (QuilvarDLL_FindFile(archive.c_str(), "no such entry.txt") != -1) Fail("QuilvarDLL_FindFile");
    state.SetComplexityN(state.range(0));
}

// One AddMemory onto the archive of count entries, on the file (a new file, its fsync and
// rename) and on the held copy (a copy in memory); the archive is put back between runs.
void AddMemoryOnce(benchmark::State &state, bool held) {
    // Read once before the loop; this is the untouched state that each pass starts from.
    const std::string bytes = FileBytes(ManyEntries(state.range(0)));
    const std::string archive = held ? "?held:add.zip" : scratch + "/add.zip";
    for (auto _ : state) {
        // Putting the archive back costs time that isn't part of the add, so the clock stands
        // still meanwhile. Without the reset the archive would already hold added.txt from the
        // second pass on, and would no longer have the N entries the result is reported for.
        state.PauseTiming();
        if (held) {
            QuilvarDLL_HoldArchive(archive.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
        } else {
            FILE *file = std::fopen(archive.c_str(), "wb");
            if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) Fail("fwrite");
            std::fclose(file);
        }
        state.ResumeTiming();
        if (QuilvarDLL_AddMemory(archive.c_str(), "added.txt", "added", 5) != 1) Fail("QuilvarDLL_AddMemory");
    }
    if (held)
        QuilvarDLL_HoldArchive(archive.c_str(), nullptr, -1);
    else
        std::remove(archive.c_str());
    state.SetComplexityN(state.range(0));
}
void BM_AddMemory_File(benchmark::State &state) { AddMemoryOnce(state, false); }
void BM_AddMemory_Held(benchmark::State &state) { AddMemoryOnce(state, true); }

// ExtractFile of every index in a loop, each entry to its own file (path mode 0), from a
// cold index.
void BM_ExtractFileLoop(benchmark::State &state) {
    const std::string &archive = ManyEntries(state.range(0));
    // One folder for each count, so the runs of different sizes don't write over each other's
    // files.
    const std::string dest = scratch + "/extract_" + std::to_string(state.range(0));
    for (auto _ : state) {
        quilvar::ForgetArchive(archive);
        for (int32_t i = 0; i < state.range(0); ++i)
            if (QuilvarDLL_ExtractFile(archive.c_str(), i, dest.c_str(), 0, 0) != 1) Fail("QuilvarDLL_ExtractFile");
    }
    std::system(("rm -rf '" + dest + "'").c_str());
    state.SetComplexityN(state.range(0));
}

void Register() {
    // Settings shared by all benchmarks. It returns the benchmark so that the caller can add
    // arguments or override a setting; a smoke run is held to one pass.
    const auto each = [](benchmark::internal::Benchmark *b) {
        b->Unit(benchmark::kMicrosecond);
        if (smoke) b->Iterations(1)->Repetitions(1);
        return b;
    };
    each(benchmark::RegisterBenchmark("Pack/Library", BM_Pack_Library));
    each(benchmark::RegisterBenchmark("Pack/Zlib", BM_Pack_Zlib));
    each(benchmark::RegisterBenchmark("Unpack/Library", BM_Unpack_Library));
    each(benchmark::RegisterBenchmark("Unpack/Zlib", BM_Unpack_Zlib));
    each(benchmark::RegisterBenchmark("ExtractMemory/Library", BM_ExtractMemory_Library));
    each(benchmark::RegisterBenchmark("ExtractMemory/Minizip", BM_ExtractMemory_Minizip));
    const std::vector<int64_t> lengths = {256, 4096};
    for (const auto &[name, function] : std::vector<std::pair<const char *, void (*)(benchmark::State &)>>{
             {"ToEntryName", BM_ToEntryName},
             {"ToCallerSideName", BM_ToCallerSideName},
             {"ToCallerSideName_Utf8", BM_ToCallerSideName_Utf8},
             {"FilePart", BM_FilePart},
             {"MatchPattern", BM_MatchPattern},
             {"CopyAndReplace", BM_CopyAndReplace}}) {
        auto *b = each(benchmark::RegisterBenchmark(name, function));
        // Each Arg makes a separate run, whose value the function reads as state.range(0).
        for (const int64_t length : lengths) b->Arg(length);
        // Replaces the microseconds set by each, as these operations on a single name are short.
        b->Unit(benchmark::kNanosecond);
    }
    for (const auto &[name, function] :
         std::vector<std::pair<const char *, void (*)(benchmark::State &)>>{{"GetFileCount", BM_GetFileCount},
                                                                            {"GetFileInfo_Last", BM_GetFileInfo_Last},
                                                                            {"FindFile_Missing", BM_FindFile_Missing},
                                                                            {"ArchiveWalk", BM_ArchiveWalk},
                                                                            {"MinizipWalk", BM_MinizipWalk}}) {
        auto *b = each(benchmark::RegisterBenchmark(name, function));
        for (const int count : entryCounts) b->Arg(count);
        // Left out of smoke runs: a line fitted to single passes over two tiny archives would say
        // nothing.
        if (!smoke) b->Complexity(benchmark::oN);
    }
    for (const auto &[name, function] : std::vector<std::pair<const char *, void (*)(benchmark::State &)>>{
             {"ListingLoop", BM_ListingLoop},
             {"FindFile_Last_Cold", BM_FindFile_Last_Cold},
             {"FindFile_Last_Kept", BM_FindFile_Last_Kept},
             {"FindFile_Missing_Cold", BM_FindFile_Missing_Cold},
             {"FindFile_Missing_Kept", BM_FindFile_Missing_Kept},
             {"FindFile_Every_Kept", BM_FindFile_Every_Kept},
             {"FindFile_Missing_Held", BM_FindFile_Missing_Held},
             {"AddMemory_File", BM_AddMemory_File},
             {"AddMemory_Held", BM_AddMemory_Held},
             {"ExtractFileLoop", BM_ExtractFileLoop}}) {
        auto *b = each(benchmark::RegisterBenchmark(name, function));
        for (const int count : indexCounts) b->Arg(count);
        if (!smoke) b->Complexity(benchmark::oN);
        // One pass only, as it writes a file for each entry, up to 65535 of them. The target
        // folder is removed only after the loop, so a second pass would find the files already
        // there and measure something else.
        if (!smoke && function == BM_ExtractFileLoop) b->Iterations(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The null test comes first because a std::string can't be made from a null pointer. Any value
    // other than exactly "1" leaves the full run on.
    smoke = std::getenv("QUILVAR_BENCH_SMOKE") != nullptr && std::string(std::getenv("QUILVAR_BENCH_SMOKE")) == "1";
    const char *dir = std::getenv("QUILVAR_BENCH_DIR");
    scratch = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    // The process id keeps runs started side by side out of each other's files.
    scratch += "/quilvar_bench." + std::to_string(::getpid());
    if (std::system(("mkdir -p '" + scratch + "'").c_str()) != 0) Fail("cannot make the scratch folder");
    entryCounts = smoke ? std::vector<int>{64, 256} : std::vector<int>{16384, 65535};
    indexCounts = smoke ? std::vector<int>{64, 256} : std::vector<int>{1000, 4000, 16000, 65535};
    madeCounts = entryCounts;
    madeCounts.insert(madeCounts.end(), indexCounts.begin(), indexCounts.end());
    // std::unique removes only neighbouring duplicates, so the list must be sorted first. A full
    // run gets 1000, 4000, 16000, 16384 and 65535: five archives for six requested counts, with
    // 65535 shared.
    std::sort(madeCounts.begin(), madeCounts.end());
    madeCounts.erase(std::unique(madeCounts.begin(), madeCounts.end()), madeCounts.end());
    // Appends in the order of madeCounts, which is what lets ManyEntries use one position for both
    // lists.
    for (const int count : madeCounts)
        manyEntryArchives.push_back(MakeArchive("entries_" + std::to_string(count) + ".zip", count, nullptr));
    // Has to wait until smoke and the counts are set, as it reads them at once, and must come
    // before the run, which covers only registered benchmarks.
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::system(("rm -rf '" + scratch + "'").c_str());
    return 0;
}
