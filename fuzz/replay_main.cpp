// Runs a fuzz target's entry function once over each input it is given, without libFuzzer,
// so that every build (Win32 under wine too) replays the seeds and the kept regression
// inputs. An argument is a file or a folder, whose files (not its subfolders) run in name
// order. A broken invariant aborts the run; a missing argument fails it, so that a moved
// folder cannot pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

bool Inputs(const fs::path &argument, std::vector<fs::path> &inputs) {
    std::error_code error;
    if (fs::is_regular_file(argument, error)) {
        inputs.push_back(argument);
        return true;
    }
    if (!fs::is_directory(argument, error)) return false;
    std::vector<fs::path> found;
    for (const auto &item : fs::directory_iterator(argument, error))
        if (item.is_regular_file(error)) found.push_back(item.path());
    if (error) return false;
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!Inputs(argv[i], inputs)) {
            std::fprintf(stderr, "%s: no such file or folder: %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    for (const fs::path &input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.string().c_str());
            return 2;
        }
        // Named before it runs: a crash then says which input it was.
        std::fprintf(stderr, "%s\n", input.string().c_str());
        // A copy of exactly its size, so that a read past the input's end is caught; an empty
        // input still comes at an address, as from libFuzzer.
        static const uint8_t kNothing = 0;
        const std::vector<uint8_t> data(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(data.empty() ? &kNothing : data.data(), data.size());
    }
    std::printf("replayed %lu inputs\n", static_cast<unsigned long>(inputs.size()));
    return 0;
}
