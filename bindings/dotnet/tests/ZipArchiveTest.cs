// Quilvar's ZipFile and ZipArchive beside .NET's own (System.IO.Compression under mono): the
// same tree gives the same names and the same extracted files, both refuse an existing file,
// each reads what the other wrote; editing, streams over memory, entries streamed in bounded
// memory, commits and abandons.
//
//   mono ZipArchiveTest.exe WORK_FOLDER [--large]    (exit status 1 on a failure; --large adds
//                                                     the 1 GiB entry streamed under a bound)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text;
using Net = System.IO.Compression;
using Q = Quilvar;

static class ZipArchiveTest
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    static Exception Caught(Action action)
    {
        try { action(); }
        catch (Exception error) { return error; }
        return null;
    }

    static void Write(string path, string text, DateTime date)
    {
        Directory.CreateDirectory(Path.GetDirectoryName(path));
        File.WriteAllText(path, text);
        File.SetLastWriteTime(path, date);
    }

    // Every file and folder below root, with the content of each file.
    static string Tree(string root)
    {
        return string.Join("\n", Directory.EnumerateFileSystemEntries(root, "*", SearchOption.AllDirectories)
            .Select(p => p.Substring(root.Length + 1).Replace('\\', '/') +
                         (Directory.Exists(p) ? "/" : " = " + File.ReadAllText(p)))
            .OrderBy(p => p, StringComparer.Ordinal));
    }

    static string Names(IEnumerable<string> names)
    {
        return string.Join("|", names.OrderBy(n => n, StringComparer.Ordinal));
    }

    static void SideBySide(string work)
    {
        string source = Path.Combine(work, "source");
        var date = new DateTime(2021, 6, 7, 8, 9, 10);
        Write(Path.Combine(source, "a.txt"), "alpha", date);
        Write(Path.Combine(source, "sub", "b.txt"), "beta", date);
        Write(Path.Combine(source, "sub", "deeper", "ünïcødé ✓.txt"), "unicode", date);
        Directory.CreateDirectory(Path.Combine(source, "empty"));
        string ours = Path.Combine(work, "ours.zip"), theirs = Path.Combine(work, "theirs.zip");
        Q.ZipFile.CreateFromDirectory(source, ours);
        Net.ZipFile.CreateFromDirectory(source, theirs);

        using (var q = Q.ZipFile.OpenRead(ours))
        using (var n = Net.ZipFile.OpenRead(theirs))
        {
            Check(Names(q.Entries.Select(e => e.FullName)) == Names(n.Entries.Select(e => e.FullName)),
                  "CreateFromDirectory: the same names as .NET's: " + Names(q.Entries.Select(e => e.FullName)) + " against " +
                  Names(n.Entries.Select(e => e.FullName)));
            var b = q.GetEntry("sub/b.txt");
            Check(b != null && b.Name == "b.txt" && b.Length == 4 && b.LastWriteTime.DateTime == date,
                  "an entry keeps its file's date: " + (b == null ? "none" : b.LastWriteTime.ToString()));
            Check(q.GetEntry("missing") == null && n.GetEntry("missing") == null, "GetEntry of a missing name is null");
        }
        using (var n = Net.ZipFile.OpenRead(ours))  // each reads the other's
            Check(new StreamReader(n.GetEntry("sub/deeper/ünïcødé ✓.txt").Open()).ReadToEnd() == "unicode",
                  ".NET reads what Quilvar wrote");
        using (var q = Q.ZipFile.OpenRead(theirs))
            Check(new StreamReader(q.GetEntry("sub/b.txt").Open()).ReadToEnd() == "beta", "Quilvar reads what .NET wrote");

        // The archive must not exist, for either.
        Check(Caught(() => Q.ZipFile.CreateFromDirectory(source, ours)) is IOException &&
              Caught(() => Net.ZipFile.CreateFromDirectory(source, ours)) is IOException,
              "CreateFromDirectory refuses an existing archive, as .NET does");

        string byQ = Path.Combine(work, "out-q"), byN = Path.Combine(work, "out-n");
        Q.ZipFile.ExtractToDirectory(ours, byQ);
        Net.ZipFile.ExtractToDirectory(ours, byN);
        Check(Tree(byQ) == Tree(byN) && Tree(byQ) == Tree(source), "ExtractToDirectory: the same tree as .NET's:\n" + Tree(byQ));
        // The library dates an extracted file to the minute of its entry (seconds 0); .NET
        // keeps the seconds.
        Check(File.GetLastWriteTime(Path.Combine(byQ, "sub", "b.txt")) == date.AddSeconds(-date.Second),
              "the extracted file gets the entry's date: " + File.GetLastWriteTime(Path.Combine(byQ, "sub", "b.txt")) + " / .NET " +
              File.GetLastWriteTime(Path.Combine(byN, "sub", "b.txt")));

        // An existing file: both refuse it and keep it, unless asked to overwrite.
        foreach (string folder in new[] { byQ, byN }) File.WriteAllText(Path.Combine(folder, "a.txt"), "kept");
        var refusedQ = Caught(() => Q.ZipFile.ExtractToDirectory(ours, byQ));
        var refusedN = Caught(() => Net.ZipFile.ExtractToDirectory(ours, byN));
        Check(refusedQ is IOException && refusedN is IOException,
              "both refuse an existing file: " + refusedQ + " / " + refusedN);
        Check(File.ReadAllText(Path.Combine(byQ, "a.txt")) == "kept", "the existing file stays as it was");
        Q.ZipFile.ExtractToDirectory(ours, byQ, true);
        Net.ZipFile.ExtractToDirectory(ours, byN, true);
        Check(File.ReadAllText(Path.Combine(byQ, "a.txt")) == "alpha" && Tree(byQ) == Tree(byN), "overwriteFiles replaces it");

        // The base folder's name in front, as .NET puts it.
        string baseQ = Path.Combine(work, "base-q.zip"), baseN = Path.Combine(work, "base-n.zip");
        Q.ZipFile.CreateFromDirectory(source, baseQ, Q.CompressionLevel.NoCompression, true);
        Net.ZipFile.CreateFromDirectory(source, baseN, Net.CompressionLevel.NoCompression, true);
        using (var q = Q.ZipFile.OpenRead(baseQ))
        using (var n = Net.ZipFile.OpenRead(baseN))
        {
            Check(Names(q.Entries.Select(e => e.FullName)) == Names(n.Entries.Select(e => e.FullName)),
                  "includeBaseDirectory: the same names as .NET's");
            Check(q.Entries.All(e => e.CompressedLength == e.Length), "NoCompression stores the entries");
        }
    }

    static byte[] Bytes(string text) { return Encoding.UTF8.GetBytes(text); }

    static string Read(Stream stream)
    {
        using (stream) return new StreamReader(stream).ReadToEnd();
    }

    static void Editing(string work)
    {
        string archive = Path.Combine(work, "edit.zip");
        using (var z = Q.ZipFile.Open(archive, Q.ZipArchiveMode.Create))
        {
            using (var stream = z.CreateEntry("first.txt").Open()) stream.Write(Bytes("one"), 0, 3);
            var second = z.CreateEntry("dir/second.txt", Q.CompressionLevel.Fastest);
            second.LastWriteTime = new DateTimeOffset(new DateTime(2020, 2, 29, 12, 0, 0));
            using (var stream = second.Open()) stream.Write(Bytes("two two"), 0, 7);
            z.CreateEntry("never opened.txt");
            File.WriteAllText(Path.Combine(work, "file.txt"), "from a file");
            z.CreateEntryFromFile(Path.Combine(work, "file.txt"), "copied/file.txt");
            Check(Caught(() => z.GetEntry("first.txt").Open()) is IOException, "an entry is written once");
        }
        using (var n = Net.ZipFile.OpenRead(archive))
        {
            Check(Names(n.Entries.Select(e => e.FullName)) == "copied/file.txt|dir/second.txt|first.txt|never opened.txt",
                  "Create: every entry, read by .NET: " + Names(n.Entries.Select(e => e.FullName)));
            Check(Read(n.GetEntry("dir/second.txt").Open()) == "two two" &&
                  n.GetEntry("dir/second.txt").LastWriteTime.DateTime == new DateTime(2020, 2, 29, 12, 0, 0),
                  "an entry keeps the date it was given");
            Check(n.GetEntry("never opened.txt").Length == 0, "an entry never opened is empty");
        }

        Q.ZipFile.Update(archive, z =>
        {
            z.GetEntry("first.txt").Delete();
            z.GetEntry("dir/second.txt").Rename("dir/renamed.txt");
            using (var stream = z.CreateEntry("added.txt").Open()) stream.Write(Bytes("added"), 0, 5);
            Check(Read(z.GetEntry("copied/file.txt").Open()) == "from a file", "Update reads an entry it holds");
            Check(z.GetEntry("first.txt") == null, "a deleted entry is gone from Entries");
        });
        using (var n = Net.ZipFile.OpenRead(archive))
        {
            Check(Names(n.Entries.Select(e => e.FullName)) == "added.txt|copied/file.txt|dir/renamed.txt|never opened.txt",
                  "Update: deleted, renamed and added, read by .NET: " + Names(n.Entries.Select(e => e.FullName)));
            Check(Read(n.GetEntry("dir/renamed.txt").Open()) == "two two", "the renamed entry keeps its data");
        }

        // An exception: inside using, the archive is committed (as .NET does); through
        // ZipFile.Update it is abandoned.
        byte[] before = File.ReadAllBytes(archive);
        var thrown = Caught(() => Q.ZipFile.Update(archive, z =>
        {
            z.GetEntry("added.txt").Delete();
            throw new InvalidOperationException("halfway");
        }));
        Check(thrown is InvalidOperationException && File.ReadAllBytes(archive).SequenceEqual(before),
              "Update abandons on an exception, which comes out unchanged");
        foreach (bool ours in new[] { true, false })
        {
            string committed = Path.Combine(work, ours ? "committed-q.zip" : "committed-n.zip");
            Caught(() =>
            {
                if (ours)
                    using (var z = Q.ZipFile.Open(committed, Q.ZipArchiveMode.Create))
                    {
                        z.CreateEntry("kept.txt");
                        throw new InvalidOperationException();
                    }
                using (var z = Net.ZipFile.Open(committed, Net.ZipArchiveMode.Create))
                {
                    z.CreateEntry("kept.txt");
                    throw new InvalidOperationException();
                }
            });
            using (var n = Net.ZipFile.OpenRead(committed))
                Check(n.Entries.Count == 1, (ours ? "Quilvar" : ".NET") + ": an exception inside using commits");
        }
        Check(Caught(() => Q.ZipFile.Open(archive, Q.ZipArchiveMode.Create)) is IOException &&
              Caught(() => Net.ZipFile.Open(archive, Net.ZipArchiveMode.Create)) is IOException,
              "Create refuses an existing archive, as .NET does");
        Check(Caught(() => Q.ZipFile.OpenRead(Path.Combine(work, "missing.zip"))) is FileNotFoundException &&
              Caught(() => Net.ZipFile.OpenRead(Path.Combine(work, "missing.zip"))) is FileNotFoundException,
              "Read of a missing archive: FileNotFoundException, as .NET");
        File.WriteAllText(Path.Combine(work, "text.zip"), "no archive in here, not even an end record");
        var bad = Caught(() => Q.ZipFile.OpenRead(Path.Combine(work, "text.zip")));
        Check(bad is Q.QuilvarException && ((Q.QuilvarException)bad).Cause == 8 && bad.Message.Contains("not a ZIP archive"),
              "Read of a file that is no archive says why: " + bad);
    }

    static void Streams(string work)
    {
        var memory = new MemoryStream();
        memory.Write(Bytes("prefix"), 0, 6);  // written from where the stream stands
        using (var z = new Q.ZipArchive(memory, Q.ZipArchiveMode.Create, true))
            using (var stream = z.CreateEntry("in memory.txt").Open()) stream.Write(Bytes("held"), 0, 4);
        Check(Encoding.ASCII.GetString(memory.ToArray(), 0, 8) == "prefixPK", "Create writes behind what the stream held");
        var copy = new MemoryStream(memory.ToArray().Skip(6).ToArray());
        using (var n = new Net.ZipArchive(copy, Net.ZipArchiveMode.Read))
            Check(Read(n.GetEntry("in memory.txt").Open()) == "held", ".NET reads a Stream archive Quilvar wrote");

        var theirs = new MemoryStream();
        using (var n = new Net.ZipArchive(theirs, Net.ZipArchiveMode.Create, true))
            using (var writer = new StreamWriter(n.CreateEntry("from .NET.txt").Open())) writer.Write("theirs");
        using (var q = new Q.ZipArchive(theirs, Q.ZipArchiveMode.Update, true))
        {
            Check(Read(q.GetEntry("from .NET.txt").Open()) == "theirs", "Update over a Stream reads its entries");
            using (var stream = q.CreateEntry("from Quilvar.txt").Open()) stream.Write(Bytes("ours"), 0, 4);
        }
        Check(Caught(() => theirs.Position = 0) == null, "leaveOpen keeps the stream open");
        using (var n = new Net.ZipArchive(theirs, Net.ZipArchiveMode.Read))
            Check(Names(n.Entries.Select(e => e.FullName)) == "from .NET.txt|from Quilvar.txt", "Update writes the stream back");
        var closing = new MemoryStream(theirs.ToArray());
        new Q.ZipArchive(closing).Dispose();
        Check(Caught(() => closing.ReadByte()) is ObjectDisposedException, "without leaveOpen Dispose closes the stream");
    }

    // The process's peak resident memory (VmHWM), in KiB.
    static long PeakResident()
    {
        foreach (string line in File.ReadAllLines("/proc/self/status"))
            if (line.StartsWith("VmHWM:")) return long.Parse(line.Split((char[])null, StringSplitOptions.RemoveEmptyEntries)[1]);
        return 0;
    }

    // Entries above the in-memory bound stream from a temporary file: memory stays bounded
    // whatever the size, and several streams can be open at once.
    static void LargeEntries(string work, bool gib)
    {
        string archive = Path.Combine(work, "large.zip");
        long size = gib ? 1L << 30 : 24L << 20;
        Quilvar.NativeMethods.SetOption(1, 0);  // no pause per block while building the fixture
        string file = Path.Combine(work, "large.bin");
        using (var output = new FileStream(file, FileMode.Create))
        {
            var block = new byte[1 << 20];
            for (int i = 0; i < block.Length; ++i) block[i] = (byte)(i * 7 % 251);
            for (long written = 0; written < size; written += block.Length) output.Write(block, 0, block.Length);
        }
        using (var z = Q.ZipFile.Open(archive, Q.ZipArchiveMode.Create))
        {
            z.CreateEntryFromFile(file, "one.bin");
            z.CreateEntryFromFile(file, "two.bin", Q.CompressionLevel.NoCompression);
        }
        Quilvar.NativeMethods.SetOption(1, 10);
        File.Delete(file);
        GC.Collect();
        long before = GC.GetTotalMemory(true), residentBefore = PeakResident();
        long peak = 0, total = 0;
        bool same = true;
        using (var z = Q.ZipFile.OpenRead(archive))
        using (var one = z.GetEntry("one.bin").Open())
        using (var two = z.GetEntry("two.bin").Open())
        {
            var a = new byte[1 << 16];
            var b = new byte[1 << 16];
            while (true)  // interleaved, 64 KiB from each in turn
            {
                int readA = one.Read(a, 0, a.Length), readB = two.Read(b, 0, b.Length);
                if (readA != readB || !a.Take(readA).SequenceEqual(b.Take(readB))) same = false;
                if (readA == 0) break;
                for (int i = 0; i < readA; i += 4093)
                    if (a[i] != (byte)((total + i) % (1 << 20) * 7 % 251)) same = false;
                total += readA;
                peak = Math.Max(peak, GC.GetTotalMemory(false) - before);
            }
        }
        Check(same && total == size, "two streams read interleaved give the entries' bytes: " + total + " of " + size);
        long resident = PeakResident() - residentBefore;
        Check(peak < 16 << 20, "streaming " + (size >> 20) + " MiB held at most " + (peak >> 10) + " KiB of managed memory");
        Check(resident < 64 << 10, "streaming " + (size >> 20) + " MiB raised the peak resident memory by " + resident + " KiB");
        Console.WriteLine("ZipArchiveTest: streamed two entries of " + (size >> 20) + " MiB interleaved: managed memory at most " +
                          (peak >> 10) + " KiB above the start, peak resident memory " + resident + " KiB higher");
        File.Delete(archive);
    }

    static int Main(string[] args)
    {
        string work = args[0];
        SideBySide(Path.Combine(work, "side"));
        Editing(Directory.CreateDirectory(Path.Combine(work, "edit")).FullName);
        Streams(work);
        LargeEntries(Directory.CreateDirectory(Path.Combine(work, "large")).FullName, args.Contains("--large"));
        Console.WriteLine(failures == 0 ? "ZipArchiveTest: all passed" : "ZipArchiveTest: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
