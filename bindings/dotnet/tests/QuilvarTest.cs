// The C# declarations and wrapper against the built library: layouts, every entry point,
// listing, adding with progress, extracting, passwords, stopping, and callbacks that
// survive a garbage collection.
//
//   mono QuilvarTest.exe WORK_FOLDER       (prints every entry point with its __stdcall argument
//                                          size, as quilvar.def names it; exit status 1 on a failure)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using Quilvar;
using FileInfo = Quilvar.FileInfo;

static class QuilvarTest
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    static void Throws<T>(Action action, string what, Func<T, bool> also = null) where T : Exception
    {
        try { action(); }
        catch (T error)
        {
            Check(also == null || also(error), what + ": " + error.Message);
            return;
        }
        catch (Exception error) { Check(false, what + ": threw " + error.GetType().Name + ": " + error.Message); return; }
        Check(false, what + ": did not throw " + typeof(T).Name);
    }

    static bool Same(byte[] a, byte[] b) { return a.Length == b.Length && a.SequenceEqual(b); }

    // Held in static fields, as the library keeps their addresses.
    static readonly List<string> Batch = new List<string>();
    static ProgressionCallback batchCallback;

    static void Layouts()
    {
        Check(Marshal.SizeOf(typeof(FileInfo)) == (IntPtr.Size == 8 ? 88 : 84), "FileInfo size " + Marshal.SizeOf(typeof(FileInfo)));
        Check(Marshal.OffsetOf(typeof(FileInfo), "filename").ToInt32() == 80, "FileInfo.filename offset");
        Check(Marshal.OffsetOf(typeof(FileInfo), "external_fa").ToInt32() == 52, "FileInfo.external_fa offset");
        Check(Marshal.SizeOf(typeof(GlobalInfo)) == 8, "GlobalInfo size");
    }

    static void EntryPoints()
    {
        var imports = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Select(m => new { Method = m, Import = m.GetCustomAttribute<DllImportAttribute>() })
            .Where(m => m.Import != null).ToList();
        foreach (var import in imports)
        {
            Check(import.Import.CallingConvention == CallingConvention.StdCall, import.Method.Name + " is not StdCall");
            try { Marshal.Prelink(import.Method); }  // resolves the entry point now
            catch (Exception error) { Check(false, import.Import.EntryPoint + ": " + error.Message); }
            // Every argument takes 4 bytes on 32-bit Windows, so the size follows from the count.
            Console.WriteLine("entry point: " + import.Import.EntryPoint + "@" + 4 * import.Method.GetParameters().Length);
        }
    }

    static void RoundTrip(string work)
    {
        string tree = Path.Combine(work, "tree");
        Directory.CreateDirectory(Path.Combine(tree, "sub"));
        var big = new byte[300000];
        new Random(7).NextBytes(big);
        File.WriteAllBytes(Path.Combine(tree, "sub", "big.bin"), big);
        File.WriteAllText(Path.Combine(tree, "a.txt"), "alpha\n");
        string archive = Path.Combine(work, "round.zip");
        var calls = new List<KeyValuePair<string, float>>();
        using (var zip = Zip.Create(archive))
        {
            zip.Add(Path.Combine(tree, "sub", "big.bin"), false, (name, percent) => { calls.Add(new KeyValuePair<string, float>(name, percent)); return false; });
            zip.Add(Path.Combine(tree, "a.txt"));
            zip.AddBytes("dir/mémoire.txt", Encoding.UTF8.GetBytes("from memory"));
            zip.AddBytes("日本語/名前.txt", Encoding.UTF8.GetBytes("kanji"));
            zip.Comment = "made by the C# test";
        }
        Check(calls.Count == 4 && calls.Last().Key == "" && calls.Last().Value == 100f, "progress ends with \"\" and 100");
        Check(calls.Take(3).All(c => c.Key.EndsWith("big.bin")) && calls[2].Value == 100f && calls[0].Value < calls[1].Value,
              "progress per block: " + string.Join(", ", calls.Select(c => c.Key + " " + c.Value)));

        List<ZipEntry> entries = Zip.List(archive);
        Check(string.Join("|", entries.Select(e => e.Name)) == "big.bin|a.txt|dir/mémoire.txt|日本語/名前.txt",
              "names: " + string.Join("|", entries.Select(e => e.Name)));
        Check(entries[0].Size == big.Length && entries[0].Method == 8 && !entries[0].Encrypted && entries[0].Date.HasValue,
              "big.bin's record");
        Check(Same(Zip.Read(archive, "big.bin"), big), "Read gives the content back");
        Check(Encoding.UTF8.GetString(Zip.Read(archive, "dir/mémoire.txt")) == "from memory", "a Latin-1 name reads back");
        Check(Encoding.UTF8.GetString(Zip.Read(archive, "日本語/名前.txt")) == "kanji", "a name outside the OEM page reads back");
        Throws<KeyNotFoundException>(() => Zip.Read(archive, "missing"), "a missing entry");

        string output = Path.Combine(work, "out");
        List<string> done = Zip.Extract(archive, output);
        Check(done.Count == 4, "four entries extracted");
        Check(Same(File.ReadAllBytes(Path.Combine(output, "big.bin")), big), "the extracted file");
        Check(File.ReadAllText(Path.Combine(output, "dir", "mémoire.txt")) == "from memory", "the extracted Latin-1 name");
        Check(File.ReadAllText(Path.Combine(output, "日本語", "名前.txt")) == "kanji", "the extracted name outside the OEM page");

        using (var zip = Zip.Create(archive, append: true)) zip.AddBytes("later.txt", new byte[0]);
        Check(Zip.List(archive).Count == 5, "appending keeps the entries");
        Throws<QuilvarException>(() => Zip.List(Path.Combine(tree, "a.txt")), "a file that is no archive");
    }

    // Names are handed over clean, as the tool and the Python package hand theirs: no "./",
    // no empty part, no leading separator; ".." only where it stays inside the root.
    static void Names(string work)
    {
        string folder = Path.GetFullPath(Path.Combine(work, "names"));
        Directory.CreateDirectory(Path.Combine(folder, "d"));
        File.WriteAllText(Path.Combine(folder, "d", "r.txt"), "r");
        string archive = Path.GetFullPath(Path.Combine(work, "names.zip"));
        string saved = Directory.GetCurrentDirectory();
        Directory.SetCurrentDirectory(folder);
        try
        {
            using (var zip = Zip.Create(archive))
            {
                zip.Add("./d//r.txt", keepPath: true);
                zip.Add(Path.Combine(folder, "d", "r.txt"), keepPath: true);
                zip.AddBytes("./m//n.txt", new byte[] { 1 });
                zip.AddBytes("/abs/./x/../y.txt", new byte[] { 2 });
                zip.AddBytes("dir\\sub/", new byte[0]);
                Throws<ArgumentException>(() => zip.AddBytes("../up.txt", new byte[] { 3 }), "a name leading above the root");
                Throws<ArgumentException>(() => zip.Add("../names/d/r.txt", keepPath: true), "a path leading above the root");
                Throws<ArgumentException>(() => zip.AddBytes("./", new byte[] { 3 }), "a name with nothing left");
            }
        }
        finally { Directory.SetCurrentDirectory(saved); }
        string expected = "d/r.txt|" + Path.Combine(folder, "d", "r.txt").TrimStart('/').Replace('\\', '/') + "|m/n.txt|abs/y.txt|dir/sub/";
        Check(string.Join("|", Zip.List(archive).Select(e => e.Name)) == expected,
              "clean names: " + string.Join("|", Zip.List(archive).Select(e => e.Name)));
        Check(Encoding.UTF8.GetString(Zip.Read(archive, "d/r.txt")) == "r", "a file added by its clean name");
    }

    static void Passwords(string work)
    {
        string archive = Path.Combine(work, "secret.zip");
        byte[] secret = Encoding.UTF8.GetBytes("top secret, top secret, top secret");
        using (var zip = Zip.Create(archive, password: "pässwörd")) zip.AddBytes("secret.txt", secret);
        using (var zip = Zip.Create(Path.Combine(work, "plain.zip"))) zip.AddBytes("plain.txt", secret);
        Check(Zip.List(archive)[0].Encrypted, "the entry is encrypted");
        Check(!Zip.List(Path.Combine(work, "plain.zip"))[0].Encrypted, "the password does not outlive its writer");
        Check(Same(Zip.Read(archive, "secret.txt", "pässwörd"), secret), "read with the password");
        Throws<QuilvarException>(() => Zip.Read(archive, "secret.txt"), "read without the password",
                                 e => e.Code < 0 && e.Message.Contains("password"));
        Throws<QuilvarException>(() => Zip.Extract(archive, Path.Combine(work, "wrong"), "wrong"), "extract with a wrong password");
        Zip.Extract(archive, Path.Combine(work, "right"), "pässwörd");
        Check(Same(File.ReadAllBytes(Path.Combine(work, "right", "secret.txt")), secret), "extract with the password");
    }

    static void Stopping(string work)
    {
        string file = Path.Combine(work, "tree", "sub", "big.bin");
        string archive = Path.Combine(work, "stopped.zip");
        using (var zip = Zip.Create(archive))
        {
            Throws<QuilvarStoppedException>(() => zip.Add(file, false, (name, percent) => true), "a stop asked by the callback",
                                            e => e.Code == -666);
            Throws<QuilvarException>(() => zip.Add(file, false, (name, percent) => { throw new InvalidOperationException("boom"); }),
                                     "a callback that throws", e => e.InnerException is InvalidOperationException);
            Throws<QuilvarException>(() => Zip.Create(Path.Combine(work, "second.zip")), "a second writer");
            zip.AddBytes("after.txt", new byte[] { 1, 2, 3 });
        }
        Check(Zip.List(archive).Count == 3, "the writer works after a stop");
        Throws<QuilvarStoppedException>(() => Zip.Extract(Path.Combine(work, "round.zip"), Path.Combine(work, "stop-out"),
                                                          onProgress: (name, percent) => true), "extracting stopped");
    }

    static void OneShotExports(string work)
    {
        string archive = Path.Combine(work, "oneshot.zip");
        byte[] data = Encoding.ASCII.GetBytes("one-shot block");
        Check(NativeMethods.AddMemory(archive, "block.txt", data, data.Length) == 1, "AddMemory");
        batchCallback = (name, percent, user) => { Batch.Add(NativeMethods.Text(name) + "@" + percent); return 0; };
        NativeMethods.SetProgressionCallback(batchCallback);
        GC.Collect();  // the delegate must survive: the library holds only its address
        GC.WaitForPendingFinalizers();
        int added = NativeMethods.AddFiles(archive, Path.Combine(work, "tree", "*.*"), 2, 1, IntPtr.Zero);
        Check(added == 2, "AddFiles added " + added);
        Check(Batch.Count == 3 && Batch.Last() == "@100", "the batch callback: " + string.Join(", ", Batch));
        Check(NativeMethods.GetFileCount(archive) == 3, "GetFileCount");

        var info = new FileInfo();  // filename zero before the first use, then handed back
        for (int index = 0; index < 3; ++index)
            Check(NativeMethods.GetFileInfo(archive, index, ref info) == 1 && info.filename != IntPtr.Zero, "GetFileInfo " + index);
        Check(NativeMethods.GetFileInfo(archive, 0, ref info) == 1 && NativeMethods.Text(info.filename) == "block.txt", "the first name");
        int found = NativeMethods.FindFile2(archive, "block.txt", 1);
        var block = new byte[data.Length];
        Check(found == 0 && NativeMethods.ExtractMemory(archive, found, block, block.Length) == data.Length && Same(block, data),
              "FindFile2 and ExtractMemory");
        Check(NativeMethods.ExtractFile(archive, 0, Path.Combine(work, "oneshot"), 1, IntPtr.Zero) == 1 &&
              File.Exists(Path.Combine(work, "oneshot", "block.txt")), "ExtractFile");

        byte[] text = Encoding.ASCII.GetBytes(string.Concat(Enumerable.Repeat("hello, ", 1000)));
        byte[] packed = Zip.Pack(text);
        Check(packed.Length < 100 && Same(Zip.Unpack(packed, text.Length), text), "Pack and Unpack");
        Throws<QuilvarException>(() => Zip.Unpack(packed, 10), "Unpack into too little room", e => e.Code == -5);
    }

    static void Errors(string work)
    {
        string missing = Path.Combine(work, "missing.zip");
        Throws<FileNotFoundException>(() => Zip.List(missing), "listing a missing archive", e => e.FileName == missing);
        Throws<FileNotFoundException>(() => Zip.Read(missing, "a"), "reading a missing archive");
        Throws<FileNotFoundException>(() => Zip.Extract(missing, Path.Combine(work, "none")), "extracting a missing archive");
        string archive = Path.Combine(work, "secret.zip");
        Throws<QuilvarWrongPasswordException>(() => Zip.Read(archive, "secret.txt", "wrong"), "a wrong password",
                                              e => e.Code == -3 || e.Code == -105);
        Throws<QuilvarWrongPasswordException>(() => Zip.Read(archive, "secret.txt"), "no password");
        Throws<QuilvarWrongPasswordException>(() => Zip.Extract(archive, Path.Combine(work, "wrong2"), "wrong"), "extracting with a wrong password");
        Check(!File.Exists(Path.Combine(work, "wrong2", "secret.txt")), "nothing extracted with a wrong password");

        // Each exception carries the library's cause and says it.
        string junk = Path.Combine(work, "junk.zip");
        File.WriteAllText(junk, "this is no archive, only text long enough to be looked at");
        Throws<QuilvarException>(() => Zip.List(junk), "listing what is no archive",
                                 e => e.Cause == 8 && e.Message.Contains("not a ZIP archive"));
        string readOnly = Path.Combine(work, "read-only.zip");
        using (var zip = Zip.Create(readOnly)) zip.AddBytes("a.txt", new byte[1]);
        File.SetAttributes(readOnly, FileAttributes.ReadOnly);  // no write permission: honoured even for root
        Throws<QuilvarException>(() => Zip.Create(readOnly, append: true), "writing a read-only archive",
                                 e => e.Cause == 3 && e.Message.Contains("read-only"));
        Throws<QuilvarWrongPasswordException>(() => Zip.Read(archive, "secret.txt", "wrong"), "a wrong password's cause",
                                              e => e.Cause == 10 && e.Message.Contains("wrong password"));

        // A NUL would end the text early on the library's side: refused before the call.
        string nul = Path.Combine(work, "nul.zip");
        var cases = new Dictionary<string, Action>
        {
            { "an entry name", () => { using (var zip = Zip.Create(nul)) zip.AddBytes("visible\0hidden.txt", new byte[1]); } },
            { "a password", () => Zip.Create(nul, password: "\0secret") },
            { "a password inside", () => Zip.Read(archive, "secret.txt", "ab\0cd") },
            { "an archive path", () => Zip.List(nul + "\0.zip") },
            { "a file to add", () => { using (var zip = Zip.Create(nul)) zip.Add(archive + "\0x"); } },
        };
        foreach (var item in cases) Throws<ArgumentException>(item.Value, "a NUL in " + item.Key);
        Check(Zip.List(nul).Count == 0, "nothing was added under a name with a NUL");
    }

    // In a method of its own, so that no local keeps the writer alive.
    static void DropWriter(string archive)
    {
        var zip = Zip.Create(archive, append: true);
        zip.AddBytes("dropped.txt", new byte[] { 1 });
    }

    static void DroppedWriters(string work)
    {
        string archive = Path.Combine(work, "kept.zip");
        using (var zip = Zip.Create(archive)) zip.AddBytes("old.txt", new byte[] { 1 });
        byte[] before = File.ReadAllBytes(archive);

        DropWriter(archive);
        GC.Collect();
        GC.WaitForPendingFinalizers();  // the finalizer abandons the session
        using (var zip = Zip.Create(Path.Combine(work, "after.zip"))) zip.AddBytes("after.txt", new byte[0]);
        Check(Same(File.ReadAllBytes(archive), before), "a dropped writer leaves the archive as it was");

        // Collected but not finalized yet: Create abandons the session, and the finalizer
        // that runs later leaves the new writer alone.
        DropWriter(archive);
        GC.Collect();
        using (var zip = Zip.Create(Path.Combine(work, "later.zip")))
        {
            GC.WaitForPendingFinalizers();
            zip.AddBytes("later.txt", new byte[0]);
        }
        Check(Zip.List(Path.Combine(work, "later.zip")).Select(e => e.Name).SequenceEqual(new[] { "later.txt" }),
              "the writer after a dropped one keeps its session");
        Check(Same(File.ReadAllBytes(archive), before), "the second dropped writer left the archive as it was");
        Check(Directory.GetFiles(work).All(f => !Path.GetFileName(f).StartsWith(".")), "no temporary file left beside the archives");
    }

    static int Main(string[] arguments)
    {
        string work = arguments[0];
        Check(Zip.LibraryVersion == "2.00", "the library's version: " + Zip.LibraryVersion);
        Layouts();
        EntryPoints();
        RoundTrip(work);
        Names(work);
        Passwords(work);
        Stopping(work);
        OneShotExports(work);
        Errors(work);
        DroppedWriters(work);
        Console.WriteLine(failures == 0 ? "QuilvarTest: all passed" : "QuilvarTest: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
