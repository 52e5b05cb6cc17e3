// Quilvar from C#: the library's functions as P/Invoke declarations (NativeMethods), a
// small wrapper over them (Zip, ZipWriter, ZipEntry, QuilvarException), and classes in the
// shapes of .NET's System.IO.Compression (ZipFile, ZipArchive, ZipArchiveEntry, ZipArchiveMode,
// CompressionLevel) that need nothing of it: mscorlib alone.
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

        // An entry name as archives should hold it (as the tool and the Python package hand
        // theirs over): "/" between the parts, no drive, no leading separator, no empty or "."
        // part, ".." taken back against the part before it; a name that would lead above the
        // archive's root, or leaves nothing, is refused.
        internal static string CleanName(string name, string what)
        {
            string rest = Checked(name, what).Replace('\\', '/');
            if (rest.Length >= 2 && rest[1] == ':' && char.IsLetter(rest[0])) rest = rest.Substring(2);
            bool rooted = rest.StartsWith("/"), folder = rest.EndsWith("/");
            var parts = new List<string>();
            foreach (string part in rest.Split('/'))
            {
                if (part.Length == 0 || part == ".") continue;
                if (part != "..") parts.Add(part);
                else if (parts.Count > 0) parts.RemoveAt(parts.Count - 1);
                else if (!rooted) throw new ArgumentException(name + ": a name may not lead above the archive's root", what);
            }
            if (parts.Count == 0) throw new ArgumentException(name + ": no name is left of it", what);
            return string.Join("/", parts) + (folder ? "/" : "");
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

        /// <summary>The exception for the call that just failed, with the library's cause.</summary>
        internal static QuilvarException Failure(string what, int code)
        {
            return Failure(what, code, false, QuilvarException.LastCause());
        }

        /// <summary>Every entry and the comment of the archive the library knows by that name
        /// (a full path or a held name).</summary>
        internal static List<ZipEntry> ListAt(string library, string shown, out string comment)
        {
            lock (Lock)
            {
                if (NativeMethods.Archive_Read(library) == IntPtr.Zero)
                    throw Failure(shown + ": cannot be opened as a ZIP archive", 0);
                try
                {
                    var entries = new List<ZipEntry>();
                    foreach (int index in Walk(shown)) entries.Add(Current(shown, index));
                    comment = NativeMethods.Text(NativeMethods.Archive_GlobalComment());
                    return entries;
                }
                finally { CloseRead(); }
            }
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

        /// <summary>Adds a file under its path, cleaned as names are (keepPath: no drive, no
        /// leading separator, no "." or empty part), or under its file name.</summary>
        public void Add(string file, bool keepPath = false, Func<string, float, bool> onProgress = null)
        {
            Zip.Checked(file, "file");
            string name = keepPath ? Zip.CleanName(file, "file") : null;
            lock (Zip.Lock)
            {
                CheckOpen();
                if (!File.Exists(file)) throw new FileNotFoundException("no such file", file);
                Zip.Begin(password, compress, onProgress);
                Zip.End(keepPath ? NativeMethods.Archive_CompressAs(file, name, IntPtr.Zero)
                                 : NativeMethods.Archive_Compress(file, 0, IntPtr.Zero),
                        file + ": cannot be added to " + path);
            }
        }

        /// <summary>Adds data as an entry called name, cleaned as names are.</summary>
        public void AddBytes(string name, byte[] data)
        {
            string clean = Zip.CleanName(name, "name");
            lock (Zip.Lock)
            {
                CheckOpen();
                Zip.Begin(password, compress, null);
                Zip.End(NativeMethods.Archive_CompressMem(clean.Replace('/', '\\'), data, data.Length),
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

    /// <summary>How an archive is opened, as System.IO.Compression.ZipArchiveMode.</summary>
    public enum ZipArchiveMode
    {
        Read = 0,
        Create = 1,
        Update = 2,
    }

    /// <summary>As System.IO.Compression.CompressionLevel. The library has two methods:
    /// NoCompression stores the entry, every other level deflates it at level 9.</summary>
    public enum CompressionLevel
    {
        Optimal = 0,
        Fastest = 1,
        NoCompression = 2,
        SmallestSize = 3,
    }

    /// <summary>Whole archives in one call, as System.IO.Compression.ZipFile: a folder into a
    /// new archive, an archive into a folder, and an archive opened as a ZipArchive.</summary>
    public static class ZipFile
    {
        /// <summary>Opens the archive at path: Read (it must exist), Create (it must not) or
        /// Update (created when missing).</summary>
        public static ZipArchive Open(string archiveFileName, ZipArchiveMode mode)
        {
            return new ZipArchive(archiveFileName, mode);
        }

        public static ZipArchive OpenRead(string archiveFileName)
        {
            return Open(archiveFileName, ZipArchiveMode.Read);
        }

        /// <summary>Opens the archive in Update mode, runs edit on it and commits it; an
        /// exception from edit abandons it instead (the archive stays as it was) and comes
        /// out unchanged.</summary>
        public static void Update(string archiveFileName, Action<ZipArchive> edit)
        {
            var archive = Open(archiveFileName, ZipArchiveMode.Update);
            try { edit(archive); }
            catch
            {
                archive.Abandon();
                throw;
            }
            archive.Dispose();
        }

        public static void CreateFromDirectory(string sourceDirectoryName, string destinationArchiveFileName)
        {
            CreateFromDirectory(sourceDirectoryName, destinationArchiveFileName, CompressionLevel.Optimal, false);
        }

        /// <summary>Every file below the folder as an entry (its path below the folder, "/"
        /// between the parts, with its date and attributes), and every empty folder as a
        /// folder entry; with includeBaseDirectory under the folder's own name. The archive
        /// must not exist (IOException). A failure leaves no archive behind.</summary>
        public static void CreateFromDirectory(string sourceDirectoryName, string destinationArchiveFileName,
                                               CompressionLevel compressionLevel, bool includeBaseDirectory)
        {
            string source = Path.GetFullPath(sourceDirectoryName).TrimEnd(Path.DirectorySeparatorChar);
            if (!Directory.Exists(source))
                throw new DirectoryNotFoundException("Could not find a part of the path '" + sourceDirectoryName + "'.");
            var archive = Open(destinationArchiveFileName, ZipArchiveMode.Create);
            try
            {
                string prefix = includeBaseDirectory ? Path.GetFileName(source) + "/" : "";
                bool empty = true;
                foreach (var item in new DirectoryInfo(source).EnumerateFileSystemInfos("*", SearchOption.AllDirectories))
                {
                    empty = false;
                    string name = prefix + item.FullName.Substring(source.Length + 1).Replace(Path.DirectorySeparatorChar, '/');
                    if ((item.Attributes & FileAttributes.Directory) == 0)
                        archive.CreateEntryFromFile(item.FullName, name, compressionLevel);
                    else if (!((DirectoryInfo)item).EnumerateFileSystemInfos().GetEnumerator().MoveNext())
                        archive.CreateFolderEntry(name + "/", item.LastWriteTime, (uint)item.Attributes);
                }
                if (empty && includeBaseDirectory)
                    archive.CreateFolderEntry(prefix, Directory.GetLastWriteTime(source), (uint)FileAttributes.Directory);
            }
            catch
            {
                archive.Abandon();
                throw;
            }
            archive.Dispose();
        }

        public static void ExtractToDirectory(string sourceArchiveFileName, string destinationDirectoryName)
        {
            ExtractToDirectory(sourceArchiveFileName, destinationDirectoryName, false);
        }

        /// <summary>Every entry below the folder (created when missing), with its folders,
        /// date and attributes. An existing file is kept and IOException raised unless
        /// overwriteFiles (decided as each file is created: a file another program makes a
        /// moment before is kept too); the entries before it stay extracted. A name leading
        /// outside the folder raises IOException.</summary>
        public static void ExtractToDirectory(string sourceArchiveFileName, string destinationDirectoryName,
                                              bool overwriteFiles)
        {
            using (var archive = OpenRead(sourceArchiveFileName))
                archive.ExtractToDirectory(destinationDirectoryName, overwriteFiles);
        }
    }

    /// <summary>An archive as System.IO.Compression.ZipArchive: over a path (ZipFile.Open) or
    /// a Stream, in mode Read, Create or Update. Dispose commits what Create and Update
    /// wrote (an exception inside <c>using</c> commits too, as .NET does); Abandon, or
    /// ZipFile.Update on an exception, leaves the archive as it was.
    ///
    /// The library writes one archive at a time per process: a second ZipArchive in Create or
    /// Update mode (or a ZipWriter) raises QuilvarException until the first is disposed. An
    /// archive over a Stream is read whole into the library's memory when it opens and, in
    /// Create and Update, written back to the stream at Dispose (from the position it had;
    /// Update replaces the stream's bytes): up to 2 GiB - 1 bytes, held in memory.</summary>
    public sealed class ZipArchive : IDisposable
    {
        static long held;
        readonly string shown;
        readonly string library;  // the name the library takes: a full path or a held name
        readonly Stream stream;
        readonly long start;
        readonly bool leaveOpen;
        readonly List<ZipArchiveEntry> entries = new List<ZipArchiveEntry>();
        long token;
        bool disposed;

        public ZipArchiveMode Mode { get; private set; }

        /// <summary>The archive comment: read from the archive, written at Dispose when set
        /// (it cannot be removed).</summary>
        public string Comment { get; set; }

        public ZipArchive(Stream stream) : this(stream, ZipArchiveMode.Read, false) { }

        public ZipArchive(Stream stream, ZipArchiveMode mode) : this(stream, mode, false) { }

        public ZipArchive(Stream stream, ZipArchiveMode mode, bool leaveOpen)
        {
            if (stream == null) throw new ArgumentNullException("stream");
            this.stream = stream;
            this.leaveOpen = leaveOpen;
            Mode = mode;
            shown = "the archive in a " + stream.GetType().Name;
            library = "?held:quilvar-net-" + System.Diagnostics.Process.GetCurrentProcess().Id + "-" +
                      Interlocked.Increment(ref held);
            byte[] bytes = new byte[0];
            if (mode != ZipArchiveMode.Create)
            {
                if (!stream.CanRead) throw new ArgumentException("The stream cannot be read.", "stream");
                var copy = new MemoryStream();
                if (stream.CanSeek) stream.Position = 0;
                stream.CopyTo(copy);
                bytes = copy.ToArray();
            }
            else
            {
                if (!stream.CanWrite) throw new ArgumentException("The stream cannot be written.", "stream");
                start = stream.CanSeek ? stream.Position : 0;
            }
            lock (Zip.Lock)
            {
                // "?held:" names are held archives once the process has held one: a drop of
                // nothing makes them so before a Create writes the first.
                NativeMethods.HoldArchive("?held:", null, -1);
                if (mode != ZipArchiveMode.Create && NativeMethods.HoldArchive(library, bytes, bytes.Length) != 1)
                    throw Zip.Failure(shown + ": the archive's bytes cannot be held", 0);
                try { Begin(mode == ZipArchiveMode.Create ? false : bytes.Length > 0); }
                catch
                {
                    NativeMethods.HoldArchive(library, null, -1);
                    throw;
                }
            }
        }

        internal ZipArchive(string path, ZipArchiveMode mode)
        {
            Zip.Checked(path, "archiveFileName");
            shown = path;
            library = Path.GetFullPath(path);
            Mode = mode;
            bool exists = File.Exists(library);
            if (mode == ZipArchiveMode.Read && !exists)
                throw new FileNotFoundException("Could not find file '" + library + "'.", library);
            if (mode == ZipArchiveMode.Create && (exists || Directory.Exists(library)))
                throw new IOException("The file '" + library + "' already exists.");
            lock (Zip.Lock) Begin(exists && new System.IO.FileInfo(library).Length > 0);
        }

        void Begin(bool existing)
        {
            if (existing)
            {
                string comment;
                foreach (var entry in Zip.ListAt(library, shown, out comment)) entries.Add(new ZipArchiveEntry(this, entry));
                Comment = comment;
            }
            if (Mode == ZipArchiveMode.Read) return;
            token = Zip.Claim(shown, this);
            if (NativeMethods.Archive_Create(library, existing ? 2 : 0) == IntPtr.Zero)
            {
                Zip.OwnerToken = 0;
                token = 0;
                GC.SuppressFinalize(this);
                throw Zip.Failure(shown + ": cannot be opened for writing", 0);
            }
        }

        internal string Library { get { return library; } }
        internal string Shown { get { return shown; } }
        bool Owns { get { return token != 0 && Zip.OwnerToken == token; } }
        internal bool IsHeld { get { return stream != null; } }

        internal void CheckWriting(string what)
        {
            if (disposed) throw new ObjectDisposedException(GetType().Name);
            if (Mode == ZipArchiveMode.Read) throw new NotSupportedException("Cannot " + what + " in a ZipArchive opened in Read mode.");
            if (!Owns) throw new ObjectDisposedException(GetType().Name, "the write session is closed");
        }

        internal void CheckOpen()
        {
            if (disposed) throw new ObjectDisposedException(GetType().Name);
        }

        /// <summary>The entries, in the archive's order, then those created since it opened.</summary>
        public System.Collections.ObjectModel.ReadOnlyCollection<ZipArchiveEntry> Entries
        {
            get
            {
                CheckOpen();
                return entries.AsReadOnly();
            }
        }

        /// <summary>The first entry of that full name (as .NET's class does under mono), or null.</summary>
        public ZipArchiveEntry GetEntry(string entryName)
        {
            CheckOpen();
            if (entryName == null) throw new ArgumentNullException("entryName");
            foreach (var entry in entries)
                if (entry.FullName == entryName) return entry;
            return null;
        }

        /// <summary>A new entry, written when the stream its Open gives is disposed (or empty
        /// at Dispose if it never was).</summary>
        public ZipArchiveEntry CreateEntry(string entryName)
        {
            return CreateEntry(entryName, CompressionLevel.Optimal);
        }

        public ZipArchiveEntry CreateEntry(string entryName, CompressionLevel compressionLevel)
        {
            CheckWriting("create an entry");
            Zip.Checked(entryName, "entryName");
            if (string.IsNullOrEmpty(entryName)) throw new ArgumentException("The entry name is empty.", "entryName");
            var entry = new ZipArchiveEntry(this, entryName, compressionLevel);
            entries.Add(entry);
            return entry;
        }

        /// <summary>The file's content as a new entry, with the file's date and attributes (on
        /// Linux its mode).</summary>
        public ZipArchiveEntry CreateEntryFromFile(string sourceFileName, string entryName)
        {
            return CreateEntryFromFile(sourceFileName, entryName, CompressionLevel.Optimal);
        }

        public ZipArchiveEntry CreateEntryFromFile(string sourceFileName, string entryName, CompressionLevel compressionLevel)
        {
            CheckWriting("create an entry");
            Zip.Checked(sourceFileName, "sourceFileName");
            Zip.Checked(entryName, "entryName");
            if (!File.Exists(sourceFileName)) throw new FileNotFoundException("Could not find file '" + sourceFileName + "'.", sourceFileName);
            lock (Zip.Lock)
            {
                CheckWriting("create an entry");
                Zip.Begin(null, compressionLevel != CompressionLevel.NoCompression, null);
                Zip.End(NativeMethods.Archive_CompressAs(Path.GetFullPath(sourceFileName), entryName, IntPtr.Zero),
                        sourceFileName + ": cannot be added to " + shown + " as " + entryName);
            }
            var entry = new ZipArchiveEntry(this, entryName, compressionLevel);
            entry.Written(new System.IO.FileInfo(sourceFileName));
            entries.Add(entry);
            return entry;
        }

        internal void CreateFolderEntry(string entryName, DateTime date, uint attributes)
        {
            var entry = CreateEntry(entryName, CompressionLevel.NoCompression);
            entry.LastWriteTime = date;
            entry.Attributes = attributes | (uint)FileAttributes.Directory;
            entry.Commit(new byte[0], 0);
        }

        /// <summary>Every entry below the folder, as ZipFile.ExtractToDirectory.</summary>
        public void ExtractToDirectory(string destinationDirectoryName)
        {
            ExtractToDirectory(destinationDirectoryName, false);
        }

        public void ExtractToDirectory(string destinationDirectoryName, bool overwriteFiles)
        {
            CheckOpen();
            Zip.Checked(destinationDirectoryName, "destinationDirectoryName");
            string destination = Path.GetFullPath(destinationDirectoryName);
            Directory.CreateDirectory(destination);
            foreach (var entry in entries) entry.ExtractBelow(destination, overwriteFiles);
        }

        internal void Forget(ZipArchiveEntry entry)
        {
            entries.Remove(entry);
        }

        /// <summary>Commits Create and Update (and writes a Stream archive's bytes back to its
        /// stream); Read releases the held bytes. Disposing twice does nothing.</summary>
        public void Dispose()
        {
            if (disposed) return;
            lock (Zip.Lock)
            {
                if (disposed) return;
                GC.SuppressFinalize(this);
                try
                {
                    if (Owns)
                        foreach (var entry in entries) entry.FlushUnwritten();
                    disposed = true;
                    if (Owns)
                    {
                        token = 0;
                        Zip.OwnerToken = 0;
                        Zip.Owner = null;
                        string comment = Zip.Checked(Comment, "Comment");
                        int result = NativeMethods.Archive_Close(string.IsNullOrEmpty(comment) ? null : comment);
                        if (result != 0) throw Zip.Failure(shown + ": finishing the archive failed", result);
                        if (stream != null) HandOver();
                    }
                }
                catch
                {
                    disposed = true;
                    if (Owns) Zip.AbandonSession();
                    token = 0;
                    throw;
                }
                finally
                {
                    if (stream != null)
                    {
                        NativeMethods.HoldArchive(library, null, -1);
                        if (!leaveOpen) stream.Dispose();
                    }
                }
            }
        }

        void HandOver()
        {
            int size = NativeMethods.CopyHeldArchive(library, null, 0);
            if (size < 0) throw Zip.Failure(shown + ": the written archive is gone", size);
            var bytes = new byte[size];
            if (NativeMethods.CopyHeldArchive(library, bytes, size) != size) throw Zip.Failure(shown + ": the written archive changed", 0);
            if (Mode == ZipArchiveMode.Update)
            {
                stream.Position = 0;
                stream.SetLength(0);
            }
            else if (stream.CanSeek)
                stream.Position = start;
            stream.Write(bytes, 0, bytes.Length);
            stream.Flush();
        }

        /// <summary>Ends Create or Update without committing: the archive (or the stream)
        /// stays as it was. The archive is disposed.</summary>
        public void Abandon()
        {
            lock (Zip.Lock)
            {
                GC.SuppressFinalize(this);
                if (Owns) Zip.AbandonSession();
                token = 0;
                if (!disposed && stream != null)
                {
                    NativeMethods.HoldArchive(library, null, -1);
                    if (!leaveOpen) stream.Dispose();
                }
                disposed = true;
            }
        }

        // A ZipArchive never disposed is abandoned, as a ZipWriter is.
        ~ZipArchive()
        {
            if (!Monitor.TryEnter(Zip.Lock)) return;
            try
            {
                if (Owns) Zip.AbandonSession();
                if (stream != null) NativeMethods.HoldArchive(library, null, -1);
            }
            finally { Monitor.Exit(Zip.Lock); }
        }
    }

    /// <summary>An entry of a ZipArchive, as System.IO.Compression.ZipArchiveEntry.</summary>
    public sealed class ZipArchiveEntry
    {
        // Entries up to this size are streamed from memory; larger ones from a private
        // temporary file the library extracts them to.
        public const int StreamInMemory = 1 << 20;
        readonly CompressionLevel level;
        readonly ZipEntry record;  // null for an entry created since the archive opened
        bool written;
        WriteStream writer;

        internal ZipArchiveEntry(ZipArchive archive, ZipEntry entry)
        {
            Archive = archive;
            record = entry;
            FullName = entry.Name;
            Length = entry.Size;
            CompressedLength = entry.CompressedSize;
            Crc32 = entry.Crc;
            Attributes = entry.Attributes;
            LastWriteTime = entry.Date ?? new DateTime(1980, 1, 1);
            IsEncrypted = entry.Encrypted;
            level = entry.Method == 0 ? CompressionLevel.NoCompression : CompressionLevel.Optimal;
        }

        internal ZipArchiveEntry(ZipArchive archive, string name, CompressionLevel level)
        {
            Archive = archive;
            FullName = name;
            this.level = level;
            LastWriteTime = DateTime.Now;
            Attributes = (uint)(name.EndsWith("/") ? FileAttributes.Directory : 0);
        }

        public ZipArchive Archive { get; private set; }
        /// <summary>The name with its folders, "/" between the parts.</summary>
        public string FullName { get; private set; }
        /// <summary>The file part of the name ("" for a folder entry).</summary>
        public string Name { get { return FullName.Substring(FullName.LastIndexOf('/') + 1); } }
        public long Length { get; private set; }
        public long CompressedLength { get; private set; }
        public uint Crc32 { get; private set; }
        public bool IsEncrypted { get; private set; }
        /// <summary>The attribute word: Windows attributes in the low 16 bits, a Unix mode in
        /// the high 16 bits when the entry was made on Unix.</summary>
        public int ExternalAttributes { get { return (int)Attributes; } set { Attributes = (uint)value; } }
        internal uint Attributes { get; set; }
        /// <summary>The entry's date (local time, 2-second steps); set it before the entry is
        /// written.</summary>
        public DateTimeOffset LastWriteTime { get; set; }

        public override string ToString() { return FullName; }

        /// <summary>For reading (Read mode, or an entry of the archive in Update mode): a
        /// read-only stream in bounded memory, whatever the entry's size (above 1 MiB through a
        /// private temporary file, which needs that much free space and goes when the stream is
        /// closed). Several streams may be open at once. For a new entry: a stream whose bytes
        /// become the entry when it is disposed (held in memory until then).</summary>
        public Stream Open()
        {
            Archive.CheckOpen();
            if (record == null)
            {
                if (written || writer != null) throw new IOException("The entry " + FullName + " was written already.");
                Archive.CheckWriting("write an entry");
                writer = new WriteStream(this);
                return writer;
            }
            if (Archive.Mode == ZipArchiveMode.Create) throw new NotSupportedException("The entry cannot be read in Create mode.");
            if (Length <= StreamInMemory || FullName.EndsWith("/")) return new MemoryStream(ReadAll(), false);
            string folder = Path.Combine(Path.GetTempPath(), "quilvar-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(folder);
            try
            {
                lock (Zip.Lock)
                {
                    Zip.Begin(null, true, null);
                    int result = NativeMethods.ExtractFile(Archive.Library, record.Index, folder, 0, IntPtr.Zero);
                    Zip.End(result == 1 ? 0 : -1, Archive.Shown + ": " + FullName + " cannot be read", IsEncrypted);
                }
                string file = Directory.GetFiles(folder)[0];
                return new TemporaryFileStream(file, folder);
            }
            catch
            {
                Directory.Delete(folder, true);
                throw;
            }
        }

        byte[] ReadAll()
        {
            if (Length > int.MaxValue) throw new QuilvarException(FullName + ": too large to read into memory", 0);
            var data = new byte[Length];
            lock (Zip.Lock)
            {
                Zip.Begin(null, true, null);
                int result = NativeMethods.ExtractMemory(Archive.Library, record.Index, data, data.Length);
                Zip.End(result == data.Length ? 0 : Math.Min(result, -1), Archive.Shown + ": " + FullName + " cannot be read", IsEncrypted);
            }
            return data;
        }

        /// <summary>Removes the entry: in Update mode every entry of that name the archive held
        /// when it opened; an entry created since cannot be removed once written.</summary>
        public void Delete()
        {
            Archive.CheckWriting("delete an entry");
            if (record == null)
            {
                if (written || writer != null) throw new NotSupportedException(FullName + ": written in this session, it cannot be removed");
                Archive.Forget(this);
                return;
            }
            lock (Zip.Lock)
            {
                Archive.CheckWriting("delete an entry");
                int result = NativeMethods.Archive_Remove(FullName);
                if (result < 0) throw Zip.Failure(Archive.Shown + ": " + FullName + " cannot be removed", result);
            }
            Archive.Forget(this);
        }

        /// <summary>Renames the entry (Update mode; an entry the archive held when it opened,
        /// or one created since and not written yet). A second entry of the new name is
        /// refused.</summary>
        public void Rename(string newName)
        {
            Archive.CheckWriting("rename an entry");
            Zip.Checked(newName, "newName");
            if (record == null)
            {
                if (written || writer != null) throw new NotSupportedException(FullName + ": written in this session, it cannot be renamed");
                FullName = newName;
                return;
            }
            lock (Zip.Lock)
            {
                Archive.CheckWriting("rename an entry");
                int result = NativeMethods.Archive_Rename(FullName, newName);
                if (result != 1) throw Zip.Failure(Archive.Shown + ": " + FullName + " cannot be renamed to " + newName, result);
            }
            FullName = newName;
        }

        /// <summary>Writes the entry to a file (with its folders' parent existing), as .NET's
        /// ExtractToFile: an existing file is kept (IOException) unless overwrite.</summary>
        public void ExtractToFile(string destinationFileName, bool overwrite = false)
        {
            Zip.Checked(destinationFileName, "destinationFileName");
            string target = Path.GetFullPath(destinationFileName);
            if (!overwrite && File.Exists(target)) throw new IOException("The file '" + target + "' already exists.");
            using (var source = Open())
            using (var output = new FileStream(target, overwrite ? FileMode.Create : FileMode.CreateNew, FileAccess.Write))
                source.CopyTo(output);
            File.SetLastWriteTime(target, LastWriteTime.DateTime);
        }

        internal void ExtractBelow(string destination, bool overwrite)
        {
            if (record == null) throw new NotSupportedException(FullName + ": written in this session; extract it once the archive is disposed");
            lock (Zip.Lock)
            {
                Zip.Begin(null, true, null);
                NativeMethods.SetOption(2, overwrite ? 0 : 1);  // existing targets: replace, or keep
                int result;
                try { result = NativeMethods.ExtractFile(Archive.Library, record.Index, destination, 1, IntPtr.Zero); }
                finally { NativeMethods.SetOption(2, 0); }
                if (result == 1)
                {
                    Zip.End(0, "");
                    return;
                }
                int cause = NativeMethods.GetLastFailure();
                NativeMethods.SetArchivePassword(null);
                string target = Path.Combine(destination, FullName.Replace('/', Path.DirectorySeparatorChar));
                if (cause == 13) throw new IOException("The file '" + target + "' already exists.", Zip.Failure(FullName, 0));
                if (cause == 11)
                    throw new IOException("Extracting Zip entry would have resulted in a file outside the specified destination directory.",
                                          Zip.Failure(FullName, 0));
                throw Zip.Failure(Archive.Shown + ": " + FullName + " cannot be extracted to " + destination, 0);
            }
        }

        internal void Written(System.IO.FileInfo file)
        {
            written = true;
            Length = file.Length;
            LastWriteTime = file.LastWriteTime;
        }

        // The date as the library takes it: local wall-clock seconds from 1970, as if UTC.
        int DateValue()
        {
            DateTime local = LastWriteTime.LocalDateTime;
            if (local.Year < 1980) return 315532800;  // 1980-01-01, the earliest an entry holds
            double seconds = (local - new DateTime(1970, 1, 1)).TotalSeconds;
            return seconds > int.MaxValue ? int.MaxValue : (int)seconds;
        }

        internal void Commit(byte[] data, int length)
        {
            lock (Zip.Lock)
            {
                Archive.CheckWriting("write an entry");
                Zip.Begin(null, level != CompressionLevel.NoCompression && !FullName.EndsWith("/"), null);
                int result = NativeMethods.Archive_CompressMemAs(FullName, data, length, DateValue(), Attributes);
                Zip.End(result, FullName + ": cannot be added to " + Archive.Shown);
            }
            written = true;
            Length = length;
        }

        internal void FlushUnwritten()
        {
            if (writer != null) writer.Dispose();
            if (record == null && !written) Commit(new byte[0], 0);
        }

        internal void WriterClosed(MemoryStream buffer)
        {
            writer = null;
            Commit(buffer.GetBuffer(), (int)buffer.Length);
        }

        sealed class WriteStream : MemoryStream
        {
            ZipArchiveEntry entry;

            internal WriteStream(ZipArchiveEntry entry) { this.entry = entry; }

            public override bool CanRead { get { return false; } }
            public override bool CanSeek { get { return false; } }

            protected override void Dispose(bool disposing)
            {
                var owner = entry;
                entry = null;
                if (disposing && owner != null) owner.WriterClosed(this);
                base.Dispose(disposing);
            }
        }

        sealed class TemporaryFileStream : FileStream
        {
            readonly string folder;

            internal TemporaryFileStream(string file, string folder)
                : base(file, FileMode.Open, FileAccess.Read, FileShare.Read | FileShare.Delete, 1 << 16, FileOptions.DeleteOnClose)
            {
                this.folder = folder;
            }

            public override bool CanWrite { get { return false; } }

            protected override void Dispose(bool disposing)
            {
                base.Dispose(disposing);
                try { Directory.Delete(folder, true); }
                catch (IOException) { }
            }
        }
    }
}
