// Quilvar from C#: the library's functions as P/Invoke declarations (NativeMethods) and a
// small wrapper over them (Zip, ZipWriter, ZipEntry, QuilvarException).
//
// The library is Quilvar.dll on Windows (32-bit, __stdcall: the process must be 32-bit too)
// and libquilvar.so.1 on Linux: "quilvar" finds Quilvar.dll, and on mono the dllmap in
// quilvar.config (saved as the program's .exe.config, or the .dll.config of the assembly
// this file is built into) maps it to libquilvar.so.1, which the runtime package has.
// The library's text is set to UTF-8 when these declarations are first used
// (SetTextEncoding(65001)), and every text is marshalled as UTF-8 (LPUTF8Str), on both.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Quilvar
{
    /// <summary>One entry as the library describes it: twenty 32-bit fields, then the
    /// name. Set <c>filename</c> to zero before the first use and hand the same record back
    /// afterwards: the library owns the string and resizes it each time it fills the record.
    /// The layout is the C struct's on 32 and 64 bits (the pointer is IntPtr).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct FileInfo
    {
        public uint version;
        public uint version_needed;
        public uint flag;
        public uint compression_method;
        public uint dosDate;
        public uint crc;
        public uint compressed_size;
        public uint uncompressed_size;
        public uint size_filename;
        public uint size_file_extra;
        public uint size_file_comment;
        public uint disk_num_start;
        public uint internal_fa;
        public uint external_fa;
        public uint tm_sec;
        public uint tm_min;
        public uint tm_hour;
        public uint tm_mday;
        public uint tm_mon;
        public uint tm_year;
        public IntPtr filename;
    }

    /// <summary>The read archive's entry count and comment length.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct GlobalInfo
    {
        public uint number_entry;
        public uint size_comment;
    }

    /// <summary>Told of each block copied; name is "" and percent 100.0 in the last call for
    /// an entry. Returning 1 stops Archive_Compress and Archive_Extract.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int CompressionCallback(IntPtr name, float percent, IntPtr user);

    /// <summary>Told of each file of a batch (AddFiles, ExtractFiles); its result is ignored.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int ProgressionCallback(IntPtr name, float percent, IntPtr user);

    /// <summary>The library's functions as declared in quilvar.h. The settings, the two open
    /// archives and the pending file list are process-wide and unguarded: serialize calls
    /// that use them. A registered callback cannot be removed, so a delegate handed to the
    /// Set*Callback functions must stay referenced for as long as the library may call it.</summary>
    public static class NativeMethods
    {
        public const string Library = "quilvar";
        const CallingConvention Call = CallingConvention.StdCall;

        // Before the first call through these declarations: the strings they marshal are
        // UTF-8, so the library's text must be too (on Windows it is the ANSI code page
        // until told otherwise).
        static NativeMethods()
        {
            SetTextEncoding(65001);
        }

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_GetVersion")]
        public static extern IntPtr GetVersion();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetArchivePassword")]
        public static extern int SetArchivePassword([MarshalAs(UnmanagedType.LPUTF8Str)] string password);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetCompressionAlgorithm")]
        public static extern int SetCompressionAlgorithm(int method);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetCompressionCallback")]
        public static extern int SetCompressionCallback(CompressionCallback callback);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetProgressionCallback")]
        public static extern int SetProgressionCallback(ProgressionCallback callback);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetTextEncoding")]
        public static extern int SetTextEncoding(int codePage);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_SetOption")]
        public static extern int SetOption(int option, int value);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_GetLastFailure")]
        public static extern int GetLastFailure();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_HoldArchive")]
        public static extern int HoldArchive([MarshalAs(UnmanagedType.LPUTF8Str)] string name, byte[] block, int length);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_CopyHeldArchive")]
        public static extern int CopyHeldArchive([MarshalAs(UnmanagedType.LPUTF8Str)] string name, byte[] buffer, int length);

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_PackMemory")]
        public static extern int PackMemory(byte[] src, uint srcLen, byte[] dst, ref uint dstLen);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_UnpackMemory")]
        public static extern int UnpackMemory(byte[] src, uint srcLen, byte[] dst, ref uint dstLen);

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_GetFileCount")]
        public static extern int GetFileCount([MarshalAs(UnmanagedType.LPUTF8Str)] string archive);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_GetFileInfo")]
        public static extern int GetFileInfo([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, int index, ref FileInfo info);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_FindFile")]
        public static extern int FindFile([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string name);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_FindFile2")]
        public static extern int FindFile2([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string name, int mode);

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Create")]
        public static extern IntPtr Archive_Create([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, int mode);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Read")]
        public static extern IntPtr Archive_Read([MarshalAs(UnmanagedType.LPUTF8Str)] string archive);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Close")]
        public static extern int Archive_Close([MarshalAs(UnmanagedType.LPUTF8Str)] string comment);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Abandon")]
        public static extern int Archive_Abandon();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Remove")]
        public static extern int Archive_Remove([MarshalAs(UnmanagedType.LPUTF8Str)] string name);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Rename")]
        public static extern int Archive_Rename([MarshalAs(UnmanagedType.LPUTF8Str)] string oldName, [MarshalAs(UnmanagedType.LPUTF8Str)] string newName);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_CompressAs")]
        public static extern int Archive_CompressAs([MarshalAs(UnmanagedType.LPUTF8Str)] string file, [MarshalAs(UnmanagedType.LPUTF8Str)] string entryName, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_CompressMemAs")]
        public static extern int Archive_CompressMemAs([MarshalAs(UnmanagedType.LPUTF8Str)] string name, byte[] block, int length, int date, uint attributes);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_GlobalInfo")]
        public static extern int Archive_GlobalInfo(ref GlobalInfo info);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_GlobalComment")]
        public static extern IntPtr Archive_GlobalComment();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_FindFirst")]
        public static extern int Archive_FindFirst();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_FindNext")]
        public static extern int Archive_FindNext();
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Locate")]
        public static extern int Archive_Locate([MarshalAs(UnmanagedType.LPUTF8Str)] string name);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_FileInfo")]
        public static extern int Archive_FileInfo(ref FileInfo info);

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_AddFile")]
        public static extern int AddFile([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string file, int pathMode, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_AddFiles")]
        public static extern int AddFiles([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string dirAndPattern, int pathMode, int recursion, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_AddMemory")]
        public static extern int AddMemory([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string name, byte[] block, int length);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Compress")]
        public static extern int Archive_Compress([MarshalAs(UnmanagedType.LPUTF8Str)] string file, int fullPath, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_CompressMem")]
        public static extern int Archive_CompressMem([MarshalAs(UnmanagedType.LPUTF8Str)] string name, byte[] block, int length);

        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_ExtractFile")]
        public static extern int ExtractFile([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, int index, [MarshalAs(UnmanagedType.LPUTF8Str)] string destDir, int pathMode, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_ExtractFiles")]
        public static extern int ExtractFiles([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, [MarshalAs(UnmanagedType.LPUTF8Str)] string pattern, [MarshalAs(UnmanagedType.LPUTF8Str)] string destDir, int pathMode, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_ExtractMemory")]
        public static extern int ExtractMemory([MarshalAs(UnmanagedType.LPUTF8Str)] string archive, int index, byte[] block, int length);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_Extract")]
        public static extern int Archive_Extract([MarshalAs(UnmanagedType.LPUTF8Str)] string destDir, int pathMode, IntPtr user);
        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Archive_ExtractMem")]
        public static extern int Archive_ExtractMem(byte[] block, int length);

        /// <summary>A text result of the library (UTF-8), copied before the next call can
        /// replace it.</summary>
        public static string Text(IntPtr text)
        {
            if (text == IntPtr.Zero) return "";
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    /// <summary>A call into the library failed; Code is its result (0 where it only says
    /// that it failed), Cause why, as the library tells it (GetLastFailure: 1 no such file,
    /// 2 access denied, 3 read-only, 4 no space, ...; CauseText says each), its text in the
    /// message.</summary>
    public class QuilvarException : Exception
    {
        public int Code { get; private set; }
        public int Cause { get; private set; }
        public QuilvarException(string message, int code, Exception inner = null, int cause = 0)
            : base(Described(message, code, cause), inner)
        {
            Code = code;
            Cause = cause;
        }

        static readonly string[] Causes = {
            "", "no such file or folder", "access denied", "read-only", "no space left on the disk", "name too long",
            "too many open files", "out of memory", "not a ZIP archive, or damaged",
            "unsupported compression method or encryption", "wrong password, or the data is damaged",
            "would be written outside the destination", "a name the library does not write", "the target exists",
            "another program is writing the archive (timed out waiting for its turn)",
            "changed by another program meanwhile", "system error",
        };

        /// <summary>What a cause of the library's means ("" for none).</summary>
        public static string CauseText(int cause)
        {
            return cause >= 0 && cause < Causes.Length ? Causes[cause] : "system error";
        }

        static string Described(string message, int code, int cause)
        {
            string why = CauseText(cause);
            if (why.Length != 0) message += ": " + why;
            return code == 0 ? message : message + " (code " + code + ")";
        }

        /// <summary>The calling thread's cause of its last failed library call: ask right after it.</summary>
        internal static int LastCause() { return NativeMethods.GetLastFailure(); }
    }

    /// <summary>An entry's compression method or encryption is one the library lacks (AES,
    /// bzip2, ...).</summary>
    public class QuilvarUnsupportedException : QuilvarException
    {
        public QuilvarUnsupportedException(string message, int code) : base(message, code, null, 9) { }
    }

    /// <summary>The progress callback asked the operation to stop.</summary>
    public class QuilvarStoppedException : QuilvarException
    {
        public QuilvarStoppedException(string message) : base(message, -666) { }
    }

    /// <summary>An encrypted entry could not be read: no password, a wrong one, or damaged
    /// data (the library's codes cannot tell a wrong password from damage).</summary>
    public class QuilvarWrongPasswordException : QuilvarException
    {
        public QuilvarWrongPasswordException(string message, int code)
            : base(message, code, null, 10) { }
    }

    /// <summary>An entry of an archive.</summary>
    public sealed class ZipEntry
    {
        public int Index { get; internal set; }
        /// <summary>The name with "/" between its parts.</summary>
        public string Name { get; internal set; }
        public long Size { get; internal set; }
        public long CompressedSize { get; internal set; }
        public uint Crc { get; internal set; }
        /// <summary>Local time of the entry, or null when its stored date is invalid.</summary>
        public DateTime? Date { get; internal set; }
        public uint Attributes { get; internal set; }
        public int Method { get; internal set; }
        public bool Encrypted { get; internal set; }
        public bool IsDirectory { get { return Name.EndsWith("/"); } }

        internal static ZipEntry From(int index, FileInfo info)
        {
            DateTime? date = null;
            try
            {
                date = new DateTime((int)info.tm_year, (int)info.tm_mon + 1, (int)info.tm_mday,
                                    (int)info.tm_hour, (int)info.tm_min, (int)info.tm_sec);
            }
            catch (ArgumentOutOfRangeException) { }
            return new ZipEntry
            {
                Index = index,
                Name = NativeMethods.Text(info.filename).Replace('\\', '/'),
                Size = info.uncompressed_size,
                CompressedSize = info.compressed_size,
                Crc = info.crc,
                Date = date,
                Attributes = info.external_fa,
                Method = (int)info.compression_method,
                Encrypted = (info.flag & 1) != 0,
            };
        }
    }

    /// <summary>Reading archives, and the process-wide settings behind every call. Each call
    /// takes one lock and gives the library its own password and method, so threads of this
    /// process that use the wrapper never see each other's settings.</summary>
    public static class Zip
    {
        internal static readonly object Lock = new object();
        static Func<string, float, bool> progress;
        static bool stopRequested;
        static Exception callbackError;

        // The one write session of the process: its owner's token, and the owner itself held
        // weakly, so that a writer never disposed can be collected and its session abandoned.
        internal static long OwnerToken;
        internal static WeakReference Owner;
        internal static string OwnerPath;
        static long lastToken;

        // Registered once and held here for the life of the process: the library keeps the
        // address and cannot forget it.
        static readonly CompressionCallback OnProgress = (name, percent, user) =>
        {
            if (stopRequested || callbackError != null) return 1;
            if (progress == null) return 0;
            try { stopRequested = progress(NativeMethods.Text(name), percent); }
            catch (Exception error) { callbackError = error; }
            return stopRequested || callbackError != null ? 1 : 0;
        };

        static Zip()
        {
            NativeMethods.SetCompressionCallback(OnProgress);
        }

        /// <summary>The library's version text, "2.00".</summary>
        public static string LibraryVersion
        {
            get { lock (Lock) return NativeMethods.Text(NativeMethods.GetVersion()); }
        }

        /// <summary>value itself; ArgumentException when it holds a NUL, which would end the
        /// text early on the library's side.</summary>
        internal static string Checked(string value, string what)
        {
            if (value != null && value.IndexOf('\0') >= 0)
                throw new ArgumentException(what + " holds a NUL character", what);
            return value;
        }

        internal static void Begin(string password, bool compress, Func<string, float, bool> onProgress)
        {
            NativeMethods.SetArchivePassword(password);
            NativeMethods.SetCompressionAlgorithm(compress ? 8 : 0);
            // Extraction replaces an existing file, whatever another user of the library
            // in this process chose (option 2, existing targets: 0 replaces).
            NativeMethods.SetOption(2, 0);
            progress = onProgress;
            stopRequested = false;
            callbackError = null;
        }

        internal static void End(int result, string what, bool encrypted = false)
        {
            int cause = result != 0 && result != -666 ? QuilvarException.LastCause() : 0;
            NativeMethods.SetArchivePassword(null);
            progress = null;
            Exception error = callbackError;
            callbackError = null;
            if (error != null) throw new QuilvarException(what + ": the progress callback failed: " + error.Message, result, error);
            if (result == -666) throw new QuilvarStoppedException(what + ": stopped by the progress callback");
            if (result != 0) throw Failure(what, result, encrypted, cause);
        }

        // The exception for a failed call: by the library's cause where it tells one, else by the code.
        internal static QuilvarException Failure(string what, int result, bool encrypted, int cause)
        {
            if (cause == 9) return new QuilvarUnsupportedException(what, result);
            if (encrypted && (cause == 10 || (cause == 0 && (result == -3 || result == -105))))
                return new QuilvarWrongPasswordException(what, result);
            return new QuilvarException(what, result, null, cause);
        }

        static void OpenRead(string archive)
        {
            Checked(archive, "archive");
            if (NativeMethods.Archive_Read(Path.GetFullPath(archive)) != IntPtr.Zero) return;
            int cause = QuilvarException.LastCause();
            if (!File.Exists(archive)) throw new FileNotFoundException(archive + ": no such archive", archive);
            throw new QuilvarException(archive + ": cannot be opened", 0, null, cause);
        }

        // Closing the read archive closes the write archive too: while a writer is open the
        // read archive stays open until that writer closes.
        static void CloseRead()
        {
            if (OwnerToken == 0) NativeMethods.Archive_Close(null);
        }

        /// <summary>Ends the write session without committing it (under the lock).</summary>
        internal static void AbandonSession()
        {
            OwnerToken = 0;
            Owner = null;
            NativeMethods.Archive_Abandon();  // the archive stays as it was before Archive_Create
            NativeMethods.Archive_Close(null);  // and the read archive a session kept open
        }

        /// <summary>Takes the write slot for a new writer (under the lock): a session whose
        /// writer was collected is abandoned first.</summary>
        internal static long Claim(string archive, object owner)
        {
            if (OwnerToken != 0 && (Owner == null || !Owner.IsAlive))
                AbandonSession();
            if (OwnerToken != 0)
            {
                GC.Collect();  // a writer dropped but not collected yet
                GC.WaitForPendingFinalizers();
                if (Owner == null || !Owner.IsAlive) AbandonSession();
            }
            if (OwnerToken != 0)
                throw new QuilvarException(archive + ": the library writes one archive at a time, and " +
                                           OwnerPath + " is still open", 0);
            OwnerToken = ++lastToken;
            Owner = new WeakReference(owner);
            OwnerPath = archive;
            return OwnerToken;
        }

        static IEnumerable<int> Walk(string archive)
        {
            int result = NativeMethods.Archive_FindFirst();
            if (result == -103)
            {
                var global = new GlobalInfo();
                if (NativeMethods.Archive_GlobalInfo(ref global) == 0 && global.number_entry == 0) yield break;
            }
            for (int index = 0; result == 0; ++index, result = NativeMethods.Archive_FindNext())
                yield return index;
            if (result != -100)
                throw new QuilvarException(archive + ": walking the entries failed", result, null, QuilvarException.LastCause());
        }

        static FileInfo record;  // one record, whose name string the library reuses

        static ZipEntry Current(string archive, int index)
        {
            int result = NativeMethods.Archive_FileInfo(ref record);
            if (result != 0)
                throw new QuilvarException(archive + ": entry " + index + " cannot be read", result, null, QuilvarException.LastCause());
            return ZipEntry.From(index, record);
        }

        /// <summary>Every entry of the archive, in its order.</summary>
        public static List<ZipEntry> List(string archive)
        {
            Checked(archive, "archive");
            lock (Lock)
            {
                OpenRead(archive);
                try
                {
                    var entries = new List<ZipEntry>();
                    foreach (int index in Walk(archive)) entries.Add(Current(archive, index));
                    return entries;
                }
                finally { CloseRead(); }
            }
        }

        /// <summary>The content of the first entry of that name (entries below 2 GiB).</summary>
        public static byte[] Read(string archive, string name, string password = null)
        {
            Checked(name, "name");
            Checked(password, "password");
            lock (Lock)
            {
                OpenRead(archive);
                Begin(password, true, null);
                try
                {
                    foreach (int index in Walk(archive))
                    {
                        ZipEntry entry = Current(archive, index);
                        if (entry.Name != name.Replace('\\', '/')) continue;
                        if (entry.Size > int.MaxValue) throw new QuilvarException(name + ": too large to read into memory", 0);
                        var data = new byte[entry.Size];
                        int result = NativeMethods.Archive_ExtractMem(data, data.Length);
                        if (result == data.Length) return data;
                        int cause = result < 0 ? QuilvarException.LastCause() : 0;
                        throw Failure(archive + ": " + name + " cannot be read" + (entry.Encrypted ? " (encrypted)" : ""),
                                      Math.Min(result, 0), entry.Encrypted, cause);
                    }
                    throw new KeyNotFoundException(name);
                }
                finally { CloseRead(); NativeMethods.SetArchivePassword(null); }
            }
        }

        /// <summary>Writes every entry below destination (with its folders, or flat). The
        /// progress callback is told of each block; returning true stops the extraction with
        /// QuilvarStoppedException. Returns the names extracted.</summary>
        public static List<string> Extract(string archive, string destination, string password = null,
                                           bool flat = false, Func<string, float, bool> onProgress = null)
        {
            Checked(destination, "destination");
            Checked(password, "password");
            lock (Lock)
            {
                OpenRead(archive);
                var done = new List<string>();
                try
                {
                    string target = Path.GetFullPath(destination);
                    foreach (int index in Walk(archive))
                    {
                        ZipEntry entry = Current(archive, index);
                        if (flat && entry.IsDirectory) continue;
                        Begin(password, true, onProgress);
                        End(NativeMethods.Archive_Extract(target, flat ? 0 : 1, IntPtr.Zero), archive + ": " + entry.Name,
                            entry.Encrypted);
                        done.Add(entry.Name);
                    }
                    return done;
                }
                finally { CloseRead(); NativeMethods.SetArchivePassword(null); progress = null; }
            }
        }

        /// <summary>Opens an archive for writing: a new (or emptied) one, or one to add to.</summary>
        public static ZipWriter Create(string archive, bool append = false, string password = null, bool compress = true)
        {
            return new ZipWriter(archive, append, password, compress);
        }

        /// <summary>data as a zlib stream.</summary>
        public static byte[] Pack(byte[] data)
        {
            uint room = (uint)(data.Length + data.Length / 4096 + data.Length / 16384 + 11);
            var output = new byte[room];
            int result = NativeMethods.PackMemory(data, (uint)data.Length, output, ref room);
            if (result != 0) throw new QuilvarException("packing failed", result, null, QuilvarException.LastCause());
            Array.Resize(ref output, (int)room);
            return output;
        }

        /// <summary>A zlib stream unpacked into at most size bytes.</summary>
        public static byte[] Unpack(byte[] stream, int size)
        {
            var output = new byte[size];
            uint length = (uint)size;
            int result = NativeMethods.UnpackMemory(stream, (uint)stream.Length, output, ref length);
            if (result != 0) throw new QuilvarException("unpacking failed", result, null, QuilvarException.LastCause());
            Array.Resize(ref output, (int)length);
            return output;
        }
    }

    /// <summary>The archive being written. The library writes one archive at a time per
    /// process; Dispose (or Close) finishes it, Abandon drops it (the archive stays as it
    /// was). A writer never disposed is abandoned by its finalizer, and a later Create is
    /// never blocked by it.</summary>
    public sealed class ZipWriter : IDisposable
    {
        readonly string path;
        readonly string password;
        readonly bool compress;
        long token;
        /// <summary>The archive comment written at Close; null keeps the one it has.</summary>
        public string Comment { get; set; }

        internal ZipWriter(string archive, bool append, string password, bool compress)
        {
            Zip.Checked(archive, "archive");
            this.password = Zip.Checked(password, "password");
            path = archive;
            this.compress = compress;
            lock (Zip.Lock)
            {
                token = Zip.Claim(archive, this);
                bool existing = File.Exists(archive) && new System.IO.FileInfo(archive).Length > 0;
                if (NativeMethods.Archive_Create(Path.GetFullPath(archive), append && existing ? 2 : 0) == IntPtr.Zero)
                {
                    int cause = QuilvarException.LastCause();
                    Zip.OwnerToken = 0;
                    token = 0;
                    GC.SuppressFinalize(this);
                    throw new QuilvarException(archive + ": cannot be opened for writing", 0, null, cause);
                }
            }
        }

        bool Owns { get { return token != 0 && Zip.OwnerToken == token; } }

        void CheckOpen()
        {
            if (!Owns) throw new ObjectDisposedException(path);
        }

        /// <summary>Adds a file under its path as given (keepPath) or its file name.</summary>
        public void Add(string file, bool keepPath = false, Func<string, float, bool> onProgress = null)
        {
            Zip.Checked(file, "file");
            lock (Zip.Lock)
            {
                CheckOpen();
                if (!File.Exists(file)) throw new FileNotFoundException("no such file", file);
                Zip.Begin(password, compress, onProgress);
                Zip.End(NativeMethods.Archive_Compress(file, keepPath ? 1 : 0, IntPtr.Zero), file + ": cannot be added to " + path);
            }
        }

        /// <summary>Adds data as an entry called name.</summary>
        public void AddBytes(string name, byte[] data)
        {
            Zip.Checked(name, "name");
            lock (Zip.Lock)
            {
                CheckOpen();
                Zip.Begin(password, compress, null);
                Zip.End(NativeMethods.Archive_CompressMem(name.Replace('/', '\\'), data, data.Length),
                        name + ": cannot be added to " + path);
            }
        }

        public void Close()
        {
            string comment = Zip.Checked(Comment, "Comment");
            lock (Zip.Lock)
            {
                GC.SuppressFinalize(this);
                if (!Owns) return;
                token = 0;
                Zip.OwnerToken = 0;
                Zip.Owner = null;
                int result = NativeMethods.Archive_Close(string.IsNullOrEmpty(comment) ? null : comment);
                if (result != 0)
                    throw new QuilvarException(path + ": finishing the archive failed", result, null, QuilvarException.LastCause());
            }
        }

        /// <summary>Ends the session without writing: the archive stays as it was.</summary>
        public void Abandon()
        {
            lock (Zip.Lock)
            {
                GC.SuppressFinalize(this);
                if (Owns) Zip.AbandonSession();
                token = 0;
            }
        }

        public void Dispose()
        {
            Close();
        }

        // Only while this writer still owns the write slot: a later session is never touched.
        // When another thread holds the lock, the next Create abandons the session instead.
        ~ZipWriter()
        {
            if (!Monitor.TryEnter(Zip.Lock)) return;
            try
            {
                if (Owns) Zip.AbandonSession();
            }
            finally { Monitor.Exit(Zip.Lock); }
        }
    }
}
