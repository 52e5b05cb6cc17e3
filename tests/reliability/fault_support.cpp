#include "fault_support.h"

#include <gtest/gtest.h>

#include <new>

#include "allocation_faults.h"
#include "platform.h"
#include "test_platform.h"
#include "unzip.h"

namespace quilvar::test::faults {

std::optional<std::map<std::string, std::string>> ReadBack(const std::string &archive, const std::string &password) {
    unzFile file = unzOpen64(SystemPath(archive).c_str());
    if (file == nullptr) return std::nullopt;
    std::map<std::string, std::string> entries;
    bool whole = true;
    for (int step = unzGoToFirstFile(file); step == UNZ_OK && whole; step = unzGoToNextFile(file)) {
        unz_file_info64 info;
        char name[1024] = {};
        if (unzGetCurrentFileInfo64(file, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
            whole = false;
            break;
        }
        const int opened = (info.flag & 1) != 0 ? unzOpenCurrentFilePassword(file, password.c_str())
                                                 : unzOpenCurrentFile(file);
        if (opened != UNZ_OK) {
            whole = false;
            break;
        }
        std::string content;
        char block[4096];
        int count;
        while ((count = unzReadCurrentFile(file, block, sizeof block)) > 0) content.append(block, count);
        // Closing at the end is where minizip compares the CRC-32.
        if (count < 0 || unzCloseCurrentFile(file) != UNZ_OK || content.size() != info.uncompressed_size)
            whole = false;
        entries[name] = content;
    }
    unzClose(file);
    if (!whole) return std::nullopt;
    return entries;
}

const char *KindName(Kind kind) { return kind == Kind::Platform ? "platform operation" : "allocation"; }

namespace {

void Arm(Kind kind, long n) {
    if (kind == Kind::Platform)
        platform::faults::FailOperation(n);
    else
        allocation::Fail(n);
}

long Disarm(Kind kind) {
    if (kind == Kind::Platform) {
        const long seen = platform::faults::OperationsSeen();
        platform::faults::FailOperation(0);
        return seen;
    }
    return allocation::Stop();
}

}  // namespace

long Sweep(Kind kind, const Procedure &procedure) {
    // A clean run first: lazily made state (result areas, list capacity) is then in place
    // and not taken for a leak.
    procedure.prepare();
    procedure.run();
    procedure.check(false);
    // So is the runtime's state for exceptions, which the first one a thread throws makes
    // (on mingw as emulated thread-local blocks): a failed allocation throws.
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
    }
    // Far more than any procedure here counts: a sweep that never runs clean stops.
    constexpr long kLimit = 20000;
    for (long n = 1; n <= kLimit; ++n) {
        SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(n) + " fails");
        procedure.prepare();
        const long descriptors = OpenDescriptors();
        const long files = platform::faults::OpenFiles();
        const long live = allocation::Live();
        Arm(kind, n);
        procedure.run();
        const long seen = Disarm(kind);
        EXPECT_EQ(allocation::Live(), live) << "blocks leaked";
        EXPECT_EQ(platform::faults::OpenFiles(), files) << "platform files left open";
        EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left open";
        procedure.check(n <= seen);
        if (::testing::Test::HasFailure()) return n;  // one failing point says enough
        if (n > seen) return seen;
    }
    ADD_FAILURE() << "no clean run after " << kLimit << " failures";
    return kLimit;
}

}  // namespace quilvar::test::faults
