// Loads the built library the way a client does (LoadLibraryA or dlopen), finds every
// export by its plain name and calls it through a pointer of the declared type.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quilvar.h"
#include "temp_dir.h"
#include "zip_builder.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
const char *const kLibrary = "Quilvar.dll";  // beside the test program
#else
// The build supplies this macro, which must expand to a string. With a slash in it, dlopen takes
// it as a path and skips its search directories.
const char *const kLibrary = QUILVAR_LIBRARY_PATH;
#endif

// Owns one load of the library from construction to destruction. A failed load is not reported
// here, so each test checks IsOpen before it asks for a symbol. Explicit Close and Open calls let
// a test unload and reload within one object's life.
class Library {
public:
    Library() { Open(); }
    ~Library() { Close(); }

    // Overwrites handle_ without releasing it, so call Close first when a library is held;
    // otherwise that load would never be given back and the library would stay mapped.
    void Open() {
#if defined(_WIN32)
        handle_ = LoadLibraryA(kLibrary);
#else
        // RTLD_NOW makes an unresolved function reference fail the load itself instead of a later
        // call. RTLD_LOCAL keeps the library's symbols from satisfying those of libraries loaded
        // afterwards.
        handle_ = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    void Close() {
        if (handle_ == nullptr) return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
        // Makes a second Close do nothing, which the destructor relies on after a test has closed
        // the library itself.
        handle_ = nullptr;
    }
    bool IsOpen() const { return handle_ != nullptr; }

    // Returns null for a name that is not found and records no failure, so it also serves the test
    // that expects names to be absent.
    void *Symbol(const char *name) const {
#if defined(_WIN32)
        return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
        return dlsym(handle_, name);
#endif
    }

    template <class Function>
    Function *Get(const char *name) const {
        // A missing export is recorded as a failure with its name, but the test goes on and gets
        // the null pointer back.
        void *address = Symbol(name);
        EXPECT_NE(address, nullptr) << name;
        return reinterpret_cast<Function *>(address);
    }

    // True when the library is still mapped into the process.
    static bool IsLoaded() {
#if defined(_WIN32)
        return GetModuleHandleA(kLibrary) != nullptr;
#else
        // RTLD_NOLOAD yields a handle only when the library is already resident, but that handle
        // counts as one more reference. It has to be closed again, or this check would itself keep
        // the library loaded.
        void *handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) dlclose(handle);
        return handle != nullptr;
#endif
    }

private:
    void *handle_ = nullptr;
};

// The header's declaration gives the pointer type and the same token gives the looked-up string,
// so the two can't drift apart. decltype does not evaluate the name, so this use needs no linking
// against the export.
#define GET(library, name) (library).Get<decltype(name)>(#name)

// Registered only to see the setters accept a callback; no test here checks that it is called.
int32_t QUILVAR_CALL Callback(const char *, float, intptr_t) { return 0; }

TEST(LoadedLibrary, EveryDefinedExportResolvesAndAnswers) {
    Library library;
    ASSERT_TRUE(library.IsOpen()) << kLibrary;

    EXPECT_STREQ(GET(library, QuilvarDLL_GetVersion)(), "2.00");
    EXPECT_EQ(GET(library, QuilvarDLL_SetArchivePassword)("pw"), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetArchivePassword)(nullptr), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetCompressionAlgorithm)(0), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetCompressionAlgorithm)(8), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetCompressionCallback)(Callback), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetProgressionCallback)(Callback), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetTextEncoding)(1252), -1);
    EXPECT_EQ(GET(library, QuilvarDLL_SetTextEncoding)(65001), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_SetTextEncoding)(0), 0);

    const std::string text(5000, 'z');
    std::vector<unsigned char> packed(6000), unpacked(5000);
    // Goes in as the buffer's capacity, 6000, and comes out as the packed size, which the unpack
    // call below takes as its input length.
    uint32_t packedLength = static_cast<uint32_t>(packed.size());
    ASSERT_EQ(GET(library, QuilvarDLL_PackMemory)(text.data(), static_cast<uint32_t>(text.size()), packed.data(),
                                                  &packedLength),
              0);
    uint32_t unpackedLength = static_cast<uint32_t>(unpacked.size());
    ASSERT_EQ(GET(library, QuilvarDLL_UnpackMemory)(packed.data(), packedLength, unpacked.data(), &unpackedLength), 0);
    EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);
}

TEST(LoadedLibrary, InspectionAndTheOpenArchives) {
    Library library;
    ASSERT_TRUE(library.IsOpen());
    quilvar::test::TempDir dir;
    // Entry 0 is docs/a.txt and entry 1 is b.txt; the indexes and the count of 2 expected below
    // follow from this order.
    const std::string archive = dir.WriteFile(
        "two.zip", quilvar::test::BuildZip({{{"docs/a.txt", "alpha"}, {"b.txt", "beta", true}}, "a comment"}));

    EXPECT_EQ(GET(library, QuilvarDLL_GetFileCount)(archive.c_str()), 2);
    FileInfo info{};
    EXPECT_EQ(GET(library, QuilvarDLL_GetFileInfo)(archive.c_str(), 1, &info), 1);
    EXPECT_STREQ(info.filename, "b.txt");
    EXPECT_EQ(info.uncompressed_size, 4u);
    // A bare name matches whatever the folder and letter case, so "A.TXT" finds entry 0. The next
    // call gives the folder too, with a backslash although the archive stores a slash.
    EXPECT_EQ(GET(library, QuilvarDLL_FindFile)(archive.c_str(), "A.TXT"), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_FindFile2)(archive.c_str(), "docs\\a.txt", 1), 0);

    EXPECT_NE(GET(library, QuilvarDLL_Archive_Read)(archive.c_str()), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_FindFirst)(), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_FindNext)(), 0);
    // Two entries allow one FindFirst and one FindNext; the next step gives minizip's end-of-list
    // code, -100. Locate then has to bring the position back to entry 0 before FileInfo can
    // describe it.
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_FindNext)(), -100);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_Locate)("DOCS\\A.TXT"), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_FileInfo)(&info), 0);
    EXPECT_STREQ(info.filename, "docs\\a.txt");
    GlobalInfo global{};
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_GlobalInfo)(&global), 0);
    EXPECT_EQ(global.number_entry, 2u);
    EXPECT_STREQ(GET(library, QuilvarDLL_Archive_GlobalComment)(), "a comment");

    const std::string created = dir / "created.zip";
    EXPECT_NE(GET(library, QuilvarDLL_Archive_Create)(created.c_str(), 0), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_Close)("new"), 0);
    // An archive closed without entries still exists and counts 0, unlike the abandoned one below,
    // whose count is -1.
    EXPECT_EQ(GET(library, QuilvarDLL_GetFileCount)(created.c_str()), 0);
    // FindFirst gave 0 on the archive opened for reading earlier; after the create and close, none
    // is open for it.
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_FindFirst)(), -1);
    const std::string abandoned = dir / "abandoned.zip";
    EXPECT_NE(GET(library, QuilvarDLL_Archive_Create)(abandoned.c_str(), 0), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_CompressMem)("m.txt", "m", 1), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_Abandon)(), 0);
    EXPECT_EQ(GET(library, QuilvarDLL_Archive_Abandon)(), -1);
    EXPECT_EQ(GET(library, QuilvarDLL_GetFileCount)(abandoned.c_str()), -1) << "an abandoned archive was made";

    // A record filled before an unload holds a name the new instance never gave out: it
    // gets a fresh one, and the old address is not touched.
    library.Close();
    library.Open();
    ASSERT_TRUE(library.IsOpen());
    EXPECT_EQ(GET(library, QuilvarDLL_GetFileInfo)(archive.c_str(), 0, &info), 1);
    EXPECT_STREQ(info.filename, "docs\\a.txt");
}

// The shipped library paces every block with its 10 ms pause; only the tests' static
// library can shorten it.
TEST(LoadedLibrary, PausesAfterEveryBlock) {
    Library library;
    ASSERT_TRUE(library.IsOpen());
    quilvar::test::TempDir dir;
    // 5 * 102400 is 512000 bytes, five full blocks.
    const std::string file = dir.WriteFile("five.bin", std::string(5 * 102400, 'x'));
    const std::string archive = dir / "paced.zip";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(GET(library, QuilvarDLL_AddFile)(archive.c_str(), file.c_str(), 0, 0), 1);
    // Five pauses of 10 ms make 50 ms; the bound of 45 ms leaves room for timer rounding. There is
    // no upper bound, so a slow machine can't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 9));
}

TEST(LoadedLibrary, OnlyTheInterfaceIsExported) {
    Library library;
    ASSERT_TRUE(library.IsOpen());
    // Samples of what could leak out: minizip and zlib functions, mangled C++ names, and decorated
    // forms of a real export.
    for (const char *name : {"unzOpen", "zipOpen", "compress", "_ZN7quilvar5StateEv", "_ZN7quilvar11LibraryLoadEv",
                             "QuilvarDLL_GetVersion@0", "_QuilvarDLL_GetVersion@0"}) {
#if !defined(_WIN32)
        // dlsym on a handle also searches the library's dependencies, so this name would be found
        // in zlib.
        if (std::string(name) == "compress") continue;  // zlib is a shared library of its own here
#endif
        EXPECT_EQ(library.Symbol(name), nullptr) << name;
    }
}

TEST(LoadedLibrary, UnloadsAndLoadsAgain) {
    // Needs every earlier load in this process to have been released, otherwise the checks after
    // Close would prove nothing.
    ASSERT_FALSE(Library::IsLoaded());
    {
        Library library;
        ASSERT_TRUE(library.IsOpen());
        // This pointer is valid only until Close; after the reload the export is looked up again.
        const auto getVersion = GET(library, QuilvarDLL_GetVersion);
        // Result areas on this thread and on one that ends before the unload.
        EXPECT_STREQ(getVersion(), "2.00");
        std::string there;
        // The thread copies the text into a string while it still runs, and the join ensures that
        // no thread is inside the library when it is unmapped.
        std::thread([&] { there = getVersion(); }).join();
        EXPECT_EQ(there, "2.00");
        library.Close();
        EXPECT_FALSE(Library::IsLoaded());
        library.Open();
        ASSERT_TRUE(library.IsOpen());
        EXPECT_STREQ(GET(library, QuilvarDLL_GetVersion)(), "2.00");
    }
    EXPECT_FALSE(Library::IsLoaded());
}

#if defined(_WIN32)

// Looks up one string under language 0409 (US English) and code page 04E4 (1252). The value found
// points into the block, so it is returned as a copy; a failed lookup gives "(missing)", which
// shows up in the failed comparison.
std::string VersionString(const std::vector<char> &block, const char *name) {
    void *value = nullptr;
    UINT size = 0;
    const std::string path = std::string("\\StringFileInfo\\040904E4\\") + name;
    if (!VerQueryValueA(block.data(), path.c_str(), &value, &size) || value == nullptr) return "(missing)";
    return static_cast<const char *>(value);
}

TEST(LoadedLibrary, VersionResource) {
    Library library;
    ASSERT_TRUE(library.IsOpen());
    char path[MAX_PATH];
    // Asks the loaded module for its path, so the resource read is that of the very file under
    // test.
    ASSERT_GT(GetModuleFileNameA(GetModuleHandleA(kLibrary), path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedSize));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
    EXPECT_EQ(fixed->dwFileVersionLS, 0x001D0000u);  // 29.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x001D0000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    EXPECT_EQ(VersionString(block, "FileVersion"), "1.00.29");
    EXPECT_EQ(VersionString(block, "ProductVersion"), "1.00.29");
    EXPECT_EQ(VersionString(block, "ProductName"), "Quilvar DLL");
    EXPECT_EQ(VersionString(block, "FileDescription"), "Quilvar DLL");
}

#endif

}  // namespace
