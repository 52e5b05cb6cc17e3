// QuilvarDemo: a C# client of the wrapper in Quilvar.cs. It writes an archive, lists it
// and reads an entry back; a wrong password and a missing archive raise their own
// exceptions. On Windows the process must be 32-bit (csc /platform:x86) to load Quilvar.dll.
using System;
using System.IO;
using System.Text;
using Quilvar;

static class QuilvarDemo
{
    static int Main()
    {
        Console.WriteLine("Quilvar " + Zip.LibraryVersion);
        using (var zip = Zip.Create("demo.zip", password: "s3cret"))
        {
            zip.AddBytes("hello.txt", Encoding.UTF8.GetBytes("hello"));
            zip.AddBytes("docs/naïve.txt", Encoding.UTF8.GetBytes("any name"));
        }
        foreach (var entry in Zip.List("demo.zip")) Console.WriteLine(entry.Name + " " + entry.Size);
        Console.WriteLine(Encoding.UTF8.GetString(Zip.Read("demo.zip", "hello.txt", "s3cret")));
        try { Zip.Read("demo.zip", "hello.txt", "wrong"); }
        catch (QuilvarWrongPasswordException error) { Console.WriteLine("wrong password: " + error.Message); }
        try { Zip.List("missing.zip"); }
        catch (FileNotFoundException error) { Console.WriteLine("missing: " + error.FileName); }
        return 0;
    }
}
