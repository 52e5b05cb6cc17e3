// The read archive's walk: open, global record and comment, first/next, describe, locate.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace quilvar::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input input(data, size);
    const std::string &archive = input.Path();
    FileInfo &info = Record();

    // A failed open does not end the run: the calls below are then made with no read archive.
    const bool open = QuilvarDLL_Archive_Read(archive.c_str()) != 0;
    GlobalInfo global{};
    const int32_t globalResult = QuilvarDLL_Archive_GlobalInfo(&global);
    // -1 is the answer for no open archive, so it must appear exactly when the open failed.
    QUILVAR_FUZZ_CHECK(open ? globalResult != -1 : globalResult == -1);
    const char *comment = QuilvarDLL_Archive_GlobalComment();
    QUILVAR_FUZZ_CHECK(comment != nullptr);
    // Shorter is allowed because a zero byte inside the stored comment ends the C string early.
    if (globalResult == 0) QUILVAR_FUZZ_CHECK(std::strlen(comment) <= global.size_comment);
    QuilvarDLL_Archive_GlobalInfo(nullptr);

    std::vector<std::string> names;
    int32_t step = QuilvarDLL_Archive_FindFirst();
    // The cap bounds the time spent on one input. Reaching it leaves step at 0, which the check
    // after the loop accepts.
    for (int visited = 0; step == 0 && visited < 64; ++visited) {
        const int32_t described = QuilvarDLL_Archive_FileInfo(&info);
        QUILVAR_FUZZ_CHECK(info.filename != nullptr);
        // The name is copied because the next call reuses the record.
        if (described == 0) names.emplace_back(info.filename);
        step = QuilvarDLL_Archive_FindNext();
    }
    QUILVAR_FUZZ_CHECK(step <= 0);
    // After the end (or a failure) there is no current entry to describe.
    QuilvarDLL_Archive_FileInfo(&info);
    QuilvarDLL_Archive_FileInfo(nullptr);
    QuilvarDLL_Archive_FindNext();

    names.emplace_back("missing\\name.txt");
    names.emplace_back("");
    for (size_t i = 0; i < names.size() && i < 8; ++i) {
        const int32_t located = QuilvarDLL_Archive_Locate(names[i].c_str());
        if (located == 0) QuilvarDLL_Archive_FileInfo(&info);
    }
    QuilvarDLL_Archive_Locate(nullptr);

    // Closing must succeed even when the open above failed.
    QUILVAR_FUZZ_CHECK(QuilvarDLL_Archive_Close(nullptr) == 0);
    return 0;
}
