/*
 * load_demo: a Windows client that loads Quilvar.dll by name at run time, with no import
 * library: LoadLibraryA, then GetProcAddress for every export into pointers of the
 * types below. It writes an entry from memory into load_demo.zip, finds it, reads it back
 * two ways and packs a block, then prints what it did.
 *
 *   load_demo             (Quilvar.dll beside the program or on the DLL search path)
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "quilvar.h"

/* One type for each export, in the order of quilvar.h. */
typedef const char *(QUILVAR_CALL *GetVersion_t)(void);
/* Each type repeats its prototype in quilvar.h by hand. Load casts whatever address it finds to
   that type, so the compiler cannot notice a mismatch: a changed signature has to be changed here
   too. QUILVAR_CALL belongs in the pointer type because on 32-bit Windows a __stdcall function
   removes its own arguments, and a call through a plain pointer would upset the stack. */
typedef int32_t(QUILVAR_CALL *SetArchivePassword_t)(const char *password);
typedef int32_t(QUILVAR_CALL *SetCompressionAlgorithm_t)(int32_t method);
typedef int32_t(QUILVAR_CALL *SetCompressionCallback_t)(CompressionCallback callback);
typedef int32_t(QUILVAR_CALL *SetProgressionCallback_t)(ProgressionCallback callback);
typedef int32_t(QUILVAR_CALL *SetTextEncoding_t)(int32_t codePage);
/* dstLen is read and written: the room at dst going in, the packed size coming out on success. */
typedef int32_t(QUILVAR_CALL *PackMemory_t)(const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen);
typedef int32_t(QUILVAR_CALL *UnpackMemory_t)(const void *src, uint32_t srcLen, void *dst, uint32_t *dstLen);
typedef int32_t(QUILVAR_CALL *GetFileCount_t)(const char *archive);
typedef int32_t(QUILVAR_CALL *GetFileInfo_t)(const char *archive, int32_t index, FileInfo *info);
typedef int32_t(QUILVAR_CALL *FindFile_t)(const char *archive, const char *name);
typedef int32_t(QUILVAR_CALL *FindFile2_t)(const char *archive, const char *name, int32_t mode);
typedef intptr_t(QUILVAR_CALL *Archive_Create_t)(const char *archive, int32_t mode);
typedef intptr_t(QUILVAR_CALL *Archive_Read_t)(const char *archive);
typedef int32_t(QUILVAR_CALL *Archive_Close_t)(const char *comment);
typedef int32_t(QUILVAR_CALL *Archive_Abandon_t)(void);
typedef int32_t(QUILVAR_CALL *Archive_GlobalInfo_t)(GlobalInfo *info);
typedef const char *(QUILVAR_CALL *Archive_GlobalComment_t)(void);
typedef int32_t(QUILVAR_CALL *Archive_FindFirst_t)(void);
typedef int32_t(QUILVAR_CALL *Archive_FindNext_t)(void);
typedef int32_t(QUILVAR_CALL *Archive_Locate_t)(const char *name);
typedef int32_t(QUILVAR_CALL *Archive_FileInfo_t)(FileInfo *info);
typedef int32_t(QUILVAR_CALL *AddFile_t)(const char *archive, const char *file, int32_t pathMode, intptr_t user);
typedef int32_t(QUILVAR_CALL *AddFiles_t)(const char *archive, const char *dirAndPattern, int32_t pathMode,
                                          int32_t recursion, intptr_t user);
typedef int32_t(QUILVAR_CALL *AddMemory_t)(const char *archive, const char *name, const void *block, int32_t length);
typedef int32_t(QUILVAR_CALL *Archive_Compress_t)(const char *file, int32_t fullPath, intptr_t user);
typedef int32_t(QUILVAR_CALL *Archive_CompressMem_t)(const char *name, const void *block, int32_t length);
typedef int32_t(QUILVAR_CALL *ExtractFile_t)(const char *archive, int32_t index, const char *destDir, int32_t pathMode,
                                             intptr_t user);
typedef int32_t(QUILVAR_CALL *ExtractFiles_t)(const char *archive, const char *pattern, const char *destDir,
                                              int32_t pathMode, intptr_t user);
typedef int32_t(QUILVAR_CALL *ExtractMemory_t)(const char *archive, int32_t index, void *block, int32_t length);
typedef int32_t(QUILVAR_CALL *Archive_Extract_t)(const char *destDir, int32_t pathMode, intptr_t user);
typedef int32_t(QUILVAR_CALL *Archive_ExtractMem_t)(void *block, int32_t length);
typedef int32_t(QUILVAR_CALL *GetLastFailure_t)(void);
typedef int32_t(QUILVAR_CALL *SetOption_t)(int32_t option, int32_t value);
typedef int32_t(QUILVAR_CALL *HoldArchive_t)(const char *name, const void *block, int32_t length);
typedef int32_t(QUILVAR_CALL *CopyHeldArchive_t)(const char *name, void *buffer, int32_t length);
typedef int32_t(QUILVAR_CALL *Archive_Remove_t)(const char *name);
typedef int32_t(QUILVAR_CALL *Archive_Rename_t)(const char *oldName, const char *newName);
typedef int32_t(QUILVAR_CALL *Archive_CompressAs_t)(const char *file, const char *entryName, intptr_t user);
typedef int32_t(QUILVAR_CALL *Archive_CompressMemAs_t)(const char *name, const void *block, int32_t length,
                                                       int32_t date, uint32_t attributes);

/* One X per export, laid out by hand. */
/* clang-format off */
#define EXPORTS(X)                                                                                   \
    X(GetVersion) X(SetArchivePassword) X(SetCompressionAlgorithm) X(SetCompressionCallback)          \
    X(SetProgressionCallback) X(PackMemory) X(UnpackMemory) X(GetFileCount) X(GetFileInfo)            \
    X(FindFile) X(FindFile2) X(Archive_Create) X(Archive_Read) X(Archive_Close) X(Archive_GlobalInfo) \
    X(Archive_GlobalComment) X(Archive_FindFirst) X(Archive_FindNext) X(Archive_Locate)               \
    X(Archive_FileInfo) X(AddFile) X(AddFiles) X(AddMemory) X(Archive_Compress)                       \
    X(Archive_CompressMem) X(ExtractFile) X(ExtractFiles) X(ExtractMemory) X(Archive_Extract)         \
    X(Archive_ExtractMem) X(Archive_Abandon) X(SetTextEncoding) X(GetLastFailure) X(SetOption)     \
    X(HoldArchive) X(CopyHeldArchive) X(Archive_Remove) X(Archive_Rename) X(Archive_CompressAs)      \
    X(Archive_CompressMemAs)
/* clang-format on */

#define FIELD(name) name##_t name;
/* FIELD pastes _t to each name, so an export listed in EXPORTS needs a typedef of the same stem
   above. Being static, the pointers are all NULL until Load fills them. */
static struct { EXPORTS(FIELD) } q;

/* Every export by its plain name; 0 when one is missing. */
static int Load(HMODULE dll) {
    int count = 0;
/* The name is built as text, so GetVersion is looked up as "QuilvarDLL_GetVersion". The step
   through void (*)(void) keeps compilers from warning about a cast between unlike function types.
   The return leaves Load itself, at the first missing name, with the later pointers still NULL. */
#define LOAD(name)                                                               \
    q.name = (name##_t)(void (*)(void))GetProcAddress(dll, "QuilvarDLL_" #name); \
    if (q.name == NULL) {                                                        \
        fprintf(stderr, "load_demo: Quilvar.dll has no QuilvarDLL_" #name "\n"); \
        return 0;                                                                \
    }                                                                            \
    ++count;
    /* Expands to one lookup and one increment for each listed name, so a full load returns 40. */
    EXPORTS(LOAD)
    return count;
}

int main(void) {
    HMODULE dll = LoadLibraryA("Quilvar.dll");
    if (dll == NULL) {
        fprintf(stderr, "load_demo: Quilvar.dll cannot be loaded (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    /* Has to succeed before the first call through q. */
    const int loaded = Load(dll);
    if (loaded == 0) return 1;
    printf("Quilvar %s: %d exports loaded by name\n", q.GetVersion(), loaded);

    static const char text[] = "loaded at run time, written, found and read back";
    const char *archive = "load_demo.zip";
    /* Entries left by an earlier run would otherwise stay in front of the new one, and index 0
       would be the old entry. A file that is not there makes this call fail, which does no harm. */
    DeleteFileA(archive);
    q.SetCompressionAlgorithm(QUILVAR_METHOD_DEFLATED);
    /* The terminating zero is left out: sizeof text is 49, so 48 bytes are stored. Success is
       exactly 1 here, as 0 and negative codes are both failures. */
    if (q.AddMemory(archive, "docs\\note.txt", text, (int32_t)(sizeof text - 1)) != 1) return 1;

    /* Only file parts are compared, so the bare name finds the entry stored under docs. */
    const int32_t index = q.FindFile(archive, "note.txt");
    FileInfo info;
    /* The library resizes the string it finds here, so a new record must not hold a stray pointer. */
    info.filename = NULL;
    /* One byte longer than the entry: 48 bytes are written and the 49th stays zero, which ends the
       string for printf and strcmp. */
    char back[sizeof text] = "";
    /* The only entry of a new archive has index 0. The test comes first, so a failed search (-1)
       is never passed on as an index. */
    if (index != 0 || q.GetFileInfo(archive, index, &info) != 1) return 1;
    if (q.ExtractMemory(archive, index, back, (int32_t)sizeof back) != (int32_t)(sizeof text - 1)) return 1;
    printf("%s: %d entry, %s, %u bytes: \"%s\"\n", archive, (int)q.GetFileCount(archive), info.filename,
           (unsigned)info.uncompressed_size, back);

    /* The same entry through the read archive. */
    memset(back, 0, sizeof back);
    /* The two results read in opposite ways: Archive_Read gives 0 for failure, Archive_Locate 0
       for success. Archive_Locate also wants the whole stored path, unlike FindFile above. */
    if (q.Archive_Read(archive) == 0 || q.Archive_Locate("docs\\note.txt") != 0) return 1;
    /* Kept rather than tested at once, so that the archive is closed before a mismatch ends the
       program. */
    const int32_t read = q.Archive_ExtractMem(back, (int32_t)sizeof back);
    q.Archive_Close(NULL);
    if (read != (int32_t)(sizeof text - 1) || strcmp(back, text) != 0) return 1;

    unsigned char packed[128];
    /* Must hold the room in packed before the call, which replaces it with the packed size. */
    uint32_t packedLength = sizeof packed;
    /* Here the terminating zero is packed too. 49 bytes need at most 49 + 0 + 0 + 11 = 60 by the
       bound in quilvar.h, so 128 is ample. Success is 0, not 1 as for AddMemory. */
    if (q.PackMemory(text, sizeof text, packed, &packedLength) != 0) return 1;
    printf("the read archive agrees; %u bytes pack into %u\n", (unsigned)sizeof text, (unsigned)packedLength);
    /* Comes last because every pointer in q leads into the library and is dead once it is
       unloaded. */
    FreeLibrary(dll);
    return 0;
}
