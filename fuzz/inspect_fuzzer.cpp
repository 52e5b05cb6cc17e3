// The one-shot inspection exports over an archive made of the input.
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace quilvar::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input input(data, size);
    const std::string &archive = input.Path();
    const char *path = archive.c_str();
    FileInfo &info = Record();

    const int32_t count = QuilvarDLL_GetFileCount(path);
    QUILVAR_FUZZ_CHECK(count >= -1 || count <= -100);
    std::vector<std::string> names;
    // The declared count may be far above what is there: the walk stops at the first miss.
    // Every call opens the archive again, so a few entries are enough.
    const int32_t last = count < 8 ? count : 8;
    for (int32_t index = -1; index <= last; ++index) {
        const int32_t described = QuilvarDLL_GetFileInfo(path, index, &info);
        QUILVAR_FUZZ_CHECK(described == 0 || described == 1);
        QUILVAR_FUZZ_CHECK(info.filename != nullptr);
        if (described == 1)
            names.emplace_back(info.filename);
        else
            QUILVAR_FUZZ_CHECK(info.filename[0] == '\0');
        if (described == 0 && index >= 0) break;
    }
    QUILVAR_FUZZ_CHECK(QuilvarDLL_GetFileInfo(path, 0, nullptr) == 0);

    // Every entry is found by the name it is described with, at its index or before it.
    for (size_t k = 0; k < names.size() && k < 4; ++k) {
        const int32_t found = QuilvarDLL_FindFile2(path, names[k].c_str(), 1);
        QUILVAR_FUZZ_CHECK(found >= 0 && found <= static_cast<int32_t>(k));
    }

    names.insert(names.begin(), {"a.txt", ""});
    for (size_t i = 0; i < names.size() && i < 4; ++i) {
        const char *name = names[i].c_str();
        const int32_t byFilePart = QuilvarDLL_FindFile(path, name);
        QUILVAR_FUZZ_CHECK(byFilePart == QuilvarDLL_FindFile2(path, name, 0));
        const int32_t byWholeName = QuilvarDLL_FindFile2(path, name, 1);
        QUILVAR_FUZZ_CHECK(byFilePart >= -1 && byWholeName >= -1);
    }
    QuilvarDLL_FindFile2(path, nullptr, 7);
    QuilvarDLL_FindFile(nullptr, nullptr);
    return 0;
}
