// What one update of an archive costs, through the built library as a client loads it.
//
//   append_bench grow DIR MB      makes DIR/grown-MB.zip (stored entries of 16 MB), then
//                                 times QuilvarDLL_AddMemory of a 100-byte block into it
//   append_bench loop DIR N       N one-shot QuilvarDLL_AddMemory calls into a new archive
//   append_bench session DIR N    the same N blocks through one Archive_Create mode 2 session
//
// Prints one line: the case, the archive's final size and the seconds (medians for grow).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "quilvar.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long long SizeOf(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

const char kBlock[100] = "a small block of text, added again and again to the same archive by the benchmark";

int Grow(const std::string &dir, long megabytes) {
    const std::string archive = dir + "/grown-" + std::to_string(megabytes) + ".zip";
    if (SizeOf(archive) < megabytes * 1000000LL) {
        // Made in one session: one-shot calls would copy the growing archive every time.
        QuilvarDLL_SetCompressionAlgorithm(0);
        std::vector<char> chunk(16u << 20);
        uint32_t x = 12345;
        for (char &c : chunk) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        if (QuilvarDLL_Archive_Create(archive.c_str(), 0) == 0) return 1;
        for (long made = 0, n = 0; made < megabytes * 1000000LL; made += static_cast<long>(chunk.size()), ++n) {
            const long left = megabytes * 1000000L - made;
            const int32_t length = static_cast<int32_t>(std::min<long>(left, static_cast<long>(chunk.size())));
            if (QuilvarDLL_Archive_CompressMem(("part" + std::to_string(n)).c_str(), chunk.data(), length) != 0)
                return 1;
        }
        if (QuilvarDLL_Archive_Close("") != 0) return 1;
        QuilvarDLL_SetCompressionAlgorithm(8);
    }
    std::vector<double> times;
    for (int round = 0; round < 5; ++round) {
        const double start = Now();
        if (QuilvarDLL_AddMemory(archive.c_str(), ("small" + std::to_string(round)).c_str(), kBlock, sizeof kBlock) !=
            1)
            return 1;
        times.push_back(Now() - start);
    }
    std::sort(times.begin(), times.end());
    std::printf("grow %ld MB: archive %lld bytes, one AddMemory %.6f s (median of 5)\n", megabytes, SizeOf(archive),
                times[2]);
    return 0;
}

int Loop(const std::string &dir, long calls, bool session) {
    const std::string archive = dir + (session ? "/session.zip" : "/loop.zip");
    ::unlink(archive.c_str());
    const double start = Now();
    if (session) {
        // The session needs an archive to add to: the first block makes it.
        if (QuilvarDLL_AddMemory(archive.c_str(), "b0", kBlock, sizeof kBlock) != 1) return 1;
        if (QuilvarDLL_Archive_Create(archive.c_str(), 2) == 0) return 1;
        for (long i = 1; i < calls; ++i)
            if (QuilvarDLL_Archive_CompressMem(("b" + std::to_string(i)).c_str(), kBlock, sizeof kBlock) != 0) return 1;
        if (QuilvarDLL_Archive_Close("") != 0) return 1;
    } else {
        for (long i = 0; i < calls; ++i)
            if (QuilvarDLL_AddMemory(archive.c_str(), ("b" + std::to_string(i)).c_str(), kBlock, sizeof kBlock) != 1)
                return 1;
    }
    const double seconds = Now() - start;
    if (QuilvarDLL_GetFileCount(archive.c_str()) != calls) return 1;
    std::printf("%s %ld calls: archive %lld bytes, %.3f s\n", session ? "session" : "loop", calls, SizeOf(archive),
                seconds);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: append_bench grow|loop|session DIR N\n");
        return 2;
    }
    const std::string what = argv[1];
    const long n = std::atol(argv[3]);
    if (what == "grow") return Grow(argv[2], n);
    if (what == "loop" || what == "session") return Loop(argv[2], n, what == "session");
    return 2;
}
