/*
 * quilvar.h -- the interface of the Quilvar ZIP archive library.
 *
 * Quilvar creates, fills, lists and unpacks ZIP archives. Its interface is plain C
 * functions, all named QuilvarDLL_*: the 30 that every version has, and later ones that a
 * caller may leave alone (without them the others behave exactly as before). On 32-bit
 * Windows the library is Quilvar.dll and every function is __stdcall, exported under its
 * plain name; elsewhere it is a shared library (libquilvar.so) with the platform's usual
 * calling convention.
 *
 * Conventions that hold for every function:
 *  - Text arguments are zero-terminated 8-bit strings in the caller's code page (the ANSI
 *    code page on Windows, UTF-8 elsewhere; UTF-8 on both after
 *    QuilvarDLL_SetTextEncoding(65001)). A null pointer counts as "". The library copies
 *    its arguments and never writes into them. Files keep their exact names whatever the
 *    code page: only the names handed back (FileInfo, the callbacks) show "?" for a
 *    character the caller's code page lacks, and name lookups and patterns compare that form.
 *  - A text result points into a per-thread area of the library's: read or copy it before
 *    the same thread calls into the library again, and never free it.
 *  - Memory blocks and records passed in stay the caller's and are used only during the
 *    call (the filename string of a FileInfo is the library's; see FileInfo).
 *  - Null pointers: a null text is "", a null callback address is ignored, and every other
 *    pointer may be null with the meaning or failure result its function's comment gives;
 *    none is ever followed.
 *  - Failures are told by results only. One-shot functions return 1 for success and 0 for
 *    failure (or a count, or the code named in their comment); the Archive_ functions return
 *    0 for success, -1 while the archive slot they work on is empty, and otherwise a
 *    negative minizip or zlib code. -666 marks an Archive_ copy stopped by the compression
 *    callback.
 *  - The settings (password, method, callbacks) are process-wide and last until changed.
 *    Nothing guards them, the two open archives or the pending file list against
 *    overlapping calls from several threads: callers serialize such calls.
 *  - Progress callbacks run on the calling thread, from within the call.
 */
#ifndef QUILVAR_H
#define QUILVAR_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#  define QUILVAR_CALL __stdcall
#else
#  define QUILVAR_CALL
#endif

#if defined(_WIN32)
/* Quilvar.dll exports through its module definition file. */
#  define QUILVAR_API
#elif defined(__GNUC__)
#  define QUILVAR_API __attribute__((visibility("default")))
#else
#  define QUILVAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* minizip result codes that reach callers. */
#define QUILVAR_OK                 0
#define QUILVAR_ERRNO            (-1)   /* reading or writing a file failed; also: slot empty */
#define QUILVAR_END_OF_LIST    (-100)
#define QUILVAR_PARAMERROR     (-102)
#define QUILVAR_BADZIPFILE     (-103)
#define QUILVAR_INTERNALERROR  (-104)
#define QUILVAR_CRCERROR       (-105)
#define QUILVAR_STOPPED        (-666)   /* the compression callback asked to stop */

/* Compression methods for QuilvarDLL_SetCompressionAlgorithm. */
#define QUILVAR_METHOD_STORED    0
#define QUILVAR_METHOD_DEFLATED  8

/*
 * Progress callbacks. name is the file or entry being copied ("" in the last call for an
 * entry or a batch), percent runs from above 0 to exactly 100.0, user is the user value of
 * the call that reports. A compression callback that returns 1 stops
 * QuilvarDLL_Archive_Compress and QuilvarDLL_Archive_Extract; every other result, and the
 * result of a progression callback, is ignored. A callback may call the library, except to
 * close, replace or move the archive that the reporting Archive_ call works on: such a call
 * changes nothing and fails (QuilvarDLL_Archive_Close -1, QuilvarDLL_Archive_Read and
 * QuilvarDLL_Archive_Create 0, the others on that archive -102, the comment "").
 */
typedef int32_t (QUILVAR_CALL *CompressionCallback)(const char *name, float percent, intptr_t user);
typedef int32_t (QUILVAR_CALL *ProgressionCallback)(const char *name, float percent, intptr_t user);

/*
 * Describes one entry: fields from the entry's central-directory header, its date taken
 * apart, and its name. Set filename to NULL before a record's first use and hand the same
 * record back afterwards: the library owns the string and resizes it each time it fills
 * the record. The string stays valid until the record is filled again.
 */
typedef struct FileInfo {
    uint32_t version;             /* version made by */
    uint32_t version_needed;      /* version needed to extract */
    uint32_t flag;                /* general-purpose flags; bit 0: encrypted */
    uint32_t compression_method;  /* 0 stored, 8 deflated */
    uint32_t dosDate;             /* MS-DOS date (high 16 bits) and time (low 16 bits) */
    uint32_t crc;                 /* CRC-32 of the uncompressed data */
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t size_filename;       /* length of the stored name in bytes */
    uint32_t size_file_extra;
    uint32_t size_file_comment;
    uint32_t disk_num_start;
    uint32_t internal_fa;
    uint32_t external_fa;         /* the file's attribute word */
    uint32_t tm_sec;              /* dosDate taken apart: */
    uint32_t tm_min;
    uint32_t tm_hour;
    uint32_t tm_mday;
    uint32_t tm_mon;              /* 0 is January */
    uint32_t tm_year;             /* full year */
    char *filename;               /* the entry's name, "\\" as separator; "?" for each
                                     character the caller's code page lacks */
} FileInfo;

/* The archive as its end record declares it. */
typedef struct GlobalInfo {
    uint32_t number_entry;        /* number of entries */
    uint32_t size_comment;        /* length of the archive comment in bytes */
} GlobalInfo;

/* ---- Settings and version ------------------------------------------------------------ */

/* The library's version text, "2.00". */
QUILVAR_API const char *QUILVAR_CALL QuilvarDLL_GetVersion(void);

/* Sets the password of every entry written and read from now on; "" or NULL clears it.
 * Returns 0. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetArchivePassword(const char *password);

/* Sets the method of every entry written: 0 stored, 8 deflated (the default); any other
 * value is ignored. Returns 0. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetCompressionAlgorithm(int32_t method);

/* Registers the callback told of progress within each file or entry copied. An address
 * that is NULL or not readable code is ignored and the registered callback stays.
 * Returns 0. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetCompressionCallback(CompressionCallback callback);

/* Registers the callback told of progress across a batch (QuilvarDLL_AddFiles,
 * QuilvarDLL_ExtractFiles), with the same rules. Returns 0. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetProgressionCallback(ProgressionCallback callback);

/* Sets the code page of every text in and out of the library from now on: 0 (the default)
 * the system's caller code page (the ANSI code page on Windows; UTF-8 elsewhere), 65001
 * UTF-8 on both builds, where bytes that form no UTF-8 character are read as their code
 * page 1252 characters. A process-wide setting like the password. Returns 0; -1 for any
 * other value, which changes nothing. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetTextEncoding(int32_t codePage);

/* Settings beyond the others, process-wide like the password. Returns 0; -1 for an option
 * or value not listed, which changes nothing.
 *  QUILVAR_OPTION_BLOCK_PAUSE (1): the pause in milliseconds after each block that the
 *    file writers (QuilvarDLL_AddFile, QuilvarDLL_AddFiles, QuilvarDLL_Archive_Compress,
 *    QuilvarDLL_Archive_CompressAs) copy (with a password their first reading too), 0 to 1000; 10 by default, which
 *    leaves the disk to other programs; 0 pauses not at all. The memory writers never pause.
 *  QUILVAR_OPTION_EXISTING_TARGETS (2): what extraction does with a target that exists:
 *    QUILVAR_REPLACE_EXISTING (0, the default) replaces it; QUILVAR_KEEP_EXISTING (1) never
 *    does, decided at the target's exclusive creation (a file made by another program a
 *    moment before is kept too): the entry is not written, QuilvarDLL_ExtractFile returns
 *    0, QuilvarDLL_Archive_Extract -1, QuilvarDLL_ExtractFiles does not count it, and the
 *    cause is QUILVAR_CAUSE_TARGET_EXISTS.
 *  QUILVAR_OPTION_EMPTY_COMMENT (3): what QuilvarDLL_Archive_Close does with a comment of
 *    "": QUILVAR_KEEP_COMMENT (0, the default) writes no new comment, so that the archive
 *    keeps the one it had; QUILVAR_CLEAR_COMMENT (1) writes the empty comment, removing
 *    it. A NULL comment keeps it either way. */
#define QUILVAR_OPTION_BLOCK_PAUSE      1
#define QUILVAR_OPTION_EXISTING_TARGETS 2
#define QUILVAR_OPTION_EMPTY_COMMENT    3
#define QUILVAR_REPLACE_EXISTING        0
#define QUILVAR_KEEP_EXISTING           1
#define QUILVAR_KEEP_COMMENT            0
#define QUILVAR_CLEAR_COMMENT           1
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_SetOption(int32_t option, int32_t value);

/* ---- Why a call failed ---------------------------------------------------------------- */

/* The cause of the calling thread's last failed call, one of the values below (fixed;
 * new ones are only ever added). Each thread has its own. A call that ends in a failure
 * result sets it; a call that succeeds leaves it as it was, as do the results that only an
 * answer gives (QUILVAR_END_OF_LIST, QUILVAR_STOPPED). A result that the function also
 * gives without a failure (0 for an empty file or entry, -1 for a name not found) or whose
 * code says all there is to say (an argument refused, no archive open, a call from a
 * callback) sets it to QUILVAR_CAUSE_NONE. Where one failure leads to another (a full disk,
 * then the clean-up), the first one's cause is kept. QuilvarDLL_AddFiles and
 * QuilvarDLL_ExtractFiles set it on every call: QUILVAR_CAUSE_NONE when every file or
 * entry they took succeeded, else the cause of the last that failed (or of the call's own
 * failure: no archive, a folder that cannot be listed). */
#define QUILVAR_CAUSE_NONE                 0  /* no failure */
#define QUILVAR_CAUSE_NO_SUCH_FILE         1  /* a file or folder named is not there; also an
                                                 entry index past the last entry */
#define QUILVAR_CAUSE_ACCESS_DENIED        2  /* the system refused access (permissions, an
                                                 immutable file, a file another program holds
                                                 open, a folder or device where a file is to be) */
#define QUILVAR_CAUSE_READ_ONLY            3  /* a file without write permission or with the
                                                 read-only attribute, or a read-only disk */
#define QUILVAR_CAUSE_NO_SPACE             4  /* the disk or the quota is full */
#define QUILVAR_CAUSE_NAME_TOO_LONG        5  /* a path or a part of it is too long */
#define QUILVAR_CAUSE_TOO_MANY_OPEN_FILES  6  /* the process or system ran out of handles */
#define QUILVAR_CAUSE_OUT_OF_MEMORY        7  /* memory could not be had */
#define QUILVAR_CAUSE_DAMAGED              8  /* not an archive, or a damaged one (its end
                                                 records, directory or headers; entries whose
                                                 data overlap); a zlib stream that is damaged */
#define QUILVAR_CAUSE_UNSUPPORTED          9  /* an entry's method is neither stored (0) nor
                                                 deflated (8): AES encryption (99), bzip2, ... */
#define QUILVAR_CAUSE_WRONG_PASSWORD      10  /* wrong password, or damaged data: an entry's
                                                 data does not inflate or its CRC-32 differs */
#define QUILVAR_CAUSE_OUTSIDE_DESTINATION 11  /* an entry would land outside the destination
                                                 (a ".." part, a link on the way) */
#define QUILVAR_CAUSE_NAME_REFUSED        12  /* a name the library does not write (longer
                                                 than an entry's header holds; no name left
                                                 to extract to) */
#define QUILVAR_CAUSE_TARGET_EXISTS       13  /* an existing target is kept */
#define QUILVAR_CAUSE_TURN_TIMED_OUT      14  /* another writer held the archive's turn for
                                                 the whole wait, or this process's own
                                                 session holds it */
#define QUILVAR_CAUSE_CHANGED_BY_ANOTHER  15  /* another program changed the archive */
#define QUILVAR_CAUSE_SYSTEM_ERROR        16  /* any other system error */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetLastFailure(void);

/* ---- Archives held in memory ---------------------------------------------------------- */

/* Once a process has called QuilvarDLL_HoldArchive, an archive argument that begins with
 * "?held:" names an archive held in memory (a "?" cannot begin a Windows path); names are
 * compared byte for byte. Every function that takes an archive takes such a name (the
 * inspection and extraction functions, QuilvarDLL_Archive_Read, QuilvarDLL_AddFile,
 * QuilvarDLL_AddFiles, QuilvarDLL_AddMemory, QuilvarDLL_Archive_Create in every mode); file
 * and folder arguments stay paths. A held name never reaches the file system: when nothing
 * is held under it, readers fail as for a missing file and a writer creates it in memory.
 * A writer builds the new bytes in memory and puts them in place at its commit (the close
 * of a session); a reader on another thread gets the old bytes or the new, whole, and a
 * failed or abandoned writer leaves the held bytes as they were. Writers of one held name
 * take turns between threads as for a file. A writer whose archive would pass 2^31 - 1
 * bytes fails (cause QUILVAR_CAUSE_NO_SPACE).
 * Costs: a held archive costs its bytes, and once read, its index (about 100 bytes for each
 * entry besides its name), which stays with it however many archives are used; a reader
 * shares the bytes it reads (a drop or a commit meanwhile frees them only when it is
 * done); a writer holds the old bytes and the new ones (growing by half at a time) until
 * its commit, never more; each update of a held archive copies it once. */

/* Keeps a copy of the length bytes at block as the archive called name ("?held:..."), in
 * place of what was held under it. Returns 1; 0 without memory, for a name without the
 * prefix, and for a negative length other than -1. A NULL block or a length of -1 drops
 * what is held under name instead: 1 when something was, 0 when not. A block of length 0
 * holds a 0-byte file (readers fail as on an empty file; writers create an archive). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_HoldArchive(const char *name, const void *block,
                                                        int32_t length);

/* Copies the first length bytes (at most) of the archive held under name into buffer and
 * returns its whole size; (name, NULL, 0) only returns the size. -1 when nothing is held
 * under name; -2 for a NULL buffer with a positive length, or a negative length. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_CopyHeldArchive(const char *name, void *buffer,
                                                            int32_t length);

/* ---- Memory packing ------------------------------------------------------------------- */

/* Packs srcLen bytes at src into a zlib stream at dst. *dstLen holds the size of dst on
 * entry and the packed size on success. Returns zlib's code: 0, -4 (no memory), -5 (dst
 * too small; *dstLen unchanged). n bytes always fit in n + n/4096 + n/16384 + 11.
 * Null: dstLen or dst gives -5 (no room); src is 0 bytes when srcLen is 0, else -2. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_PackMemory(const void *src, uint32_t srcLen,
                                                       void *dst, uint32_t *dstLen);

/* Unpacks a zlib stream of srcLen bytes at src into dst. *dstLen holds the size of dst on
 * entry and the unpacked size on success. Returns zlib's code: 0, -4 (no memory), -5 (dst
 * too small), -3 (damaged or incomplete stream).
 * Null: dstLen gives -5; src gives -3; dst is a block of 0 bytes (0 only for a stream of
 * nothing, else -5). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_UnpackMemory(const void *src, uint32_t srcLen,
                                                         void *dst, uint32_t *dstLen);

/* ---- Inspecting an archive ------------------------------------------------------------ */

/* Number of entries in the archive, or -1 when it cannot be opened. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetFileCount(const char *archive);

/* Describes the entry at index (0-based) in *info. Returns 1, or 0 when the archive cannot
 * be opened or has no such entry, or info is NULL. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_GetFileInfo(const char *archive, int32_t index,
                                                        FileInfo *info);

/* Index of the first entry whose file part equals the file part of name, ignoring case;
 * -1 when none does. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile(const char *archive, const char *name);

/* As QuilvarDLL_FindFile with mode 0; any other mode compares whole names ("\\" as
 * separator). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_FindFile2(const char *archive, const char *name,
                                                      int32_t mode);

/* ---- The open archives ---------------------------------------------------------------- */

/* Opens the write archive (closing the one open before): mode 0 creates or empties the
 * file, 1 starts an archive behind the end of an existing file, 2 adds to an existing
 * archive. Non-zero when open, 0 on failure. */
QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Create(const char *archive, int32_t mode);

/* Opens the read archive (closing the one open before); its first entry is current.
 * Non-zero when open, 0 on failure. */
QUILVAR_API intptr_t QUILVAR_CALL QuilvarDLL_Archive_Read(const char *archive);

/* Closes the write archive, with comment as its archive comment (NULL: no new comment; ""
 * as QUILVAR_OPTION_EMPTY_COMMENT says), which puts the session's archive in place, and the read archive. Returns 0 (also
 * when neither was open); -1 when the write archive could not be written or put in place
 * (it then stays as it was before the session, and both are closed all the same), or from a
 * callback (above). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Close(const char *comment);

/* Closes the write archive without committing it: the archive on disk stays byte for byte
 * as it was before QuilvarDLL_Archive_Create (a new one is not made), and its turn ends.
 * The read archive stays open. 0 when a write archive was open; -1 when none was, and from
 * a callback of QuilvarDLL_Archive_Compress (which then goes on). For a caller that meets
 * an error halfway through a session. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Abandon(void);

/* ---- Editing the write archive -------------------------------------------------------- */

/* Marks for removal every entry that the write archive held when QuilvarDLL_Archive_Create
 * opened it (mode 2) and that is named exactly name: either separator, case counting, no
 * wildcards (a name holding "*" or "?" is taken as it is), by the name it would have if
 * committed now (after a rename, the new one). Entries added in the session are kept.
 * Returns how many entries it newly marked (0: none, not a failure); -1 without a write
 * archive, or when the archive's directory could not be read (the cause says why); -102
 * from a callback of a call on the write archive. The commit (QuilvarDLL_Archive_Close)
 * copies every kept entry's bytes as they are, without the password, and leaves the
 * removed ones' out; QuilvarDLL_Archive_Abandon leaves the archive as it was. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Remove(const char *name);

/* Renames the one entry held since the session began (and not removed) that is named
 * exactly oldName, to newName (in the caller's text, "\\" or "/" between folders); a
 * folder entry alone, never what lies below it. Returns 1; 0 when no entry is named
 * oldName (cause QUILVAR_CAUSE_NO_SUCH_FILE), when two are (QUILVAR_CAUSE_NAME_REFUSED),
 * when newName is refused as by QuilvarDLL_Archive_CompressAs or would turn a file entry
 * into a folder entry or back (QUILVAR_CAUSE_NAME_REFUSED), when the archive would hold
 * newName already if committed now, compared as it would store it (QUILVAR_CAUSE_TARGET_EXISTS),
 * or when another spelling given in the session (to a writer or a rename) gave the same
 * stored name only through the text decoding (QUILVAR_CAUSE_NAME_REFUSED); -1 and -102 as
 * QuilvarDLL_Archive_Remove. The entry's data stays byte for byte; its Unicode Path field
 * goes, and its UTF-8 flag follows the new name. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Rename(const char *oldName, const char *newName);

/* As QuilvarDLL_Archive_Compress (the file's content, date, attributes and, on POSIX, Unix
 * mode; the pause of QUILVAR_OPTION_BLOCK_PAUSE, the callback and its stop), under
 * entryName, in the caller's text with "\\" or "/" between folders. A name that is empty,
 * has a drive ("C:"), a leading or trailing separator, or an empty, "." or ".." part is
 * refused: -102, cause QUILVAR_CAUSE_NAME_REFUSED. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressAs(const char *file, const char *entryName,
                                                               intptr_t user);

/* As QuilvarDLL_Archive_CompressMem, dated date (a date value: seconds from 1970-01-01 as
 * local wall-clock time; -1 for now; dates before 1980 are stored as 1980-01-01) with the
 * attribute word attributes: its low 16 bits the Windows attributes, its high 16 bits, when
 * not 0, a Unix mode (the entry is then marked as made on Unix). A name ending in a
 * separator is a folder entry: length 0 and attributes with 0x10 (a positive length: -102).
 * Names are refused as by QuilvarDLL_Archive_CompressAs (but for the folder's separator);
 * a date below -1 gives -102. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressMemAs(const char *name, const void *block,
                                                                  int32_t length, int32_t date,
                                                                  uint32_t attributes);

/* Fills *info with the read archive's entry count and comment length. 0, or -1 without a
 * read archive (-102 for a NULL info). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_GlobalInfo(GlobalInfo *info);

/* The read archive's comment, up to its first zero byte; "" when there is none. */
QUILVAR_API const char *QUILVAR_CALL QuilvarDLL_Archive_GlobalComment(void);

/* Makes the first entry of the read archive current. 0, -1 without a read archive, or a
 * minizip code (-103 for an archive without entries). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindFirst(void);

/* Makes the next entry current. 0, -1 without a read archive, -100 after the last entry,
 * or another minizip code. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FindNext(void);

/* Makes the entry of that name (path included, ASCII case ignored) current. 0, -1 without
 * a read archive, -100 when there is none, or another minizip code. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Locate(const char *name);

/* Describes the current entry in *info. 0, -1 without a read archive, or a minizip code
 * (the record is then cleared; -102 for a NULL info). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_FileInfo(FileInfo *info);

/* ---- Adding --------------------------------------------------------------------------- */

/* Adds a file to the archive (created when missing). pathMode 1 stores the path as given,
 * any other value its file part. Only regular files are read (a pipe or a device fails like
 * a file that cannot be opened), to their end whatever their size says; with a password, a
 * file that changed between its two reads fails (QuilvarDLL_Archive_Compress: -105). Returns 1 when the content was written, 0 when nothing or
 * an empty entry was written, or a negative code when the entry could not be opened
 * (-1: unreadable with a password set). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddFile(const char *archive, const char *file,
                                                    int32_t pathMode, intptr_t user);

/* Adds every file below the directory part of dirAndPattern whose name matches its file
 * part. recursion 0: that directory only; 2: all subdirectories, with a record for each
 * directory; other values: all subdirectories. Returns the number of files added. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddFiles(const char *archive, const char *dirAndPattern,
                                                     int32_t pathMode, int32_t recursion,
                                                     intptr_t user);

/* Adds length bytes at block as an entry called name (created when missing). Returns 1,
 * 0 on failure, or a negative minizip code when the entry could not be opened. A NULL
 * block is an empty one for length 0, else a failure (0). */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_AddMemory(const char *archive, const char *name,
                                                      const void *block, int32_t length);

/* Adds a file to the write archive: its path as given when fullPath is non-zero, else its
 * file part. 0, -1 without a write archive, -666 when the compression callback stopped it,
 * or a minizip code. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Compress(const char *file, int32_t fullPath,
                                                             intptr_t user);

/* Adds length bytes at block to the write archive as an entry called name. 0, -1 without
 * a write archive, or a minizip code. A NULL block is an empty one for length 0, else
 * -102. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_CompressMem(const char *name, const void *block,
                                                                int32_t length);

/* ---- Extracting ----------------------------------------------------------------------- */

/* Writes the entry at index below destDir, with its stored path or under its file part
 * alone by pathMode, and restores its date and attributes. 1, or 0 on failure.
 * A missing target is created (never over a file that appeared meanwhile) and written in
 * place, and removed again when the entry fails; an existing file is written under a
 * temporary name beside it, which takes its place only once the data, CRC-32 and password
 * checked out. So a failure leaves an existing file as it was and no new one. Nothing is written, and no folder made, through
 * a link below destDir (destDir itself may be one); a target that is read-only, a folder,
 * a pipe or a device fails the entry. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractFile(const char *archive, int32_t index,
                                                        const char *destDir, int32_t pathMode,
                                                        intptr_t user);

/* Writes every entry whose file part matches pattern below destDir. Returns the number of
 * files extracted completely. With pathMode 1, directory entries are recreated whatever
 * the pattern; an empty file only when it matches. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractFiles(const char *archive, const char *pattern,
                                                         const char *destDir, int32_t pathMode,
                                                         intptr_t user);

/* Unpacks the entry at index into block, which must hold the whole entry. Returns the
 * number of bytes written (the entry's size); 0 when nothing was written (no such entry,
 * an empty entry, a block too small or NULL); or a negative minizip or zlib code. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_ExtractMemory(const char *archive, int32_t index,
                                                          void *block, int32_t length);

/* Writes the current entry of the read archive below destDir, as QuilvarDLL_ExtractFile.
 * 0, -1 without a read archive, -666 when the compression callback stopped it, or a
 * minizip code. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_Extract(const char *destDir, int32_t pathMode,
                                                            intptr_t user);

/* Unpacks the current entry of the read archive into block (length bytes at most). The
 * number of bytes read, -1 without a read archive, or a minizip code. A NULL block is one
 * of 0 bytes. */
QUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Archive_ExtractMem(void *block, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* QUILVAR_H */
