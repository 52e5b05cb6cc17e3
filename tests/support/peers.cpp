/*
 * Starts other programs and turns their exit codes and printed text into answers about archives.
 * Run does the starting; the other functions build its argument list and parse what it gives back.
 * Entry names and contents pass between here and the Python programs as hex, so spaces, line
 * breaks and zero bytes in them cannot upset the line format. On Windows Run starts nothing and
 * leaves status at -1, so the checks answer false and the lists come back empty.
 */
#include "peers.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace quilvar::test {
namespace {

// Writes two digits a byte, high half first: 0x4A becomes "4a". The loop variable is unsigned
// because a negative char, shifted right, would index before digits.
std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes the digits in pairs: "4a6b" gives the bytes 0x4A and 0x6B, and an odd last digit is
// dropped. std::stoi throws on a pair that does not start as a number, so the input has to be real
// hex.
std::string Unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Reads every entry and prints "hex(name) hex(content)" a line.
const char *const kReader = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    pw = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 else None
    for info in z.infolist():
        print(info.filename.encode('utf-8').hex(), z.read(info, pwd=pw).hex())
)";

// Reads "hex(name) hex(content)" lines and writes them as entries.
const char *const kWriter = R"(
import sys, zipfile
method = zipfile.ZIP_DEFLATED if sys.argv[2] == '1' else zipfile.ZIP_STORED
with zipfile.ZipFile(sys.argv[1], 'w', method) as z, open(sys.argv[3]) as lines:
    for line in lines:
        name, content = line.rstrip('\n').split(' ')
        z.writestr(bytes.fromhex(name).decode('utf-8'), bytes.fromhex(content))
)";

}  // namespace

#if defined(_WIN32)

bool PeersAvailable() { return false; }
CommandResult Run(const std::vector<std::string> &) { return {}; }

#else

bool PeersAvailable() {
    // The programs are tried once a process and the answer is kept. 7z is not among them.
    static const bool available = Run({"unzip", "-v"}).status == 0 &&
                                  Run({"python3", "-c", "import zipfile"}).status == 0;
    return available;
}

// Status stays -1 with no output when arguments is empty or no pipe or child can be made. A
// program that cannot be started gives 127, the code the child exits with when execvp returns.
CommandResult Run(const std::vector<std::string> &arguments) {
    CommandResult result;
    int pipeFds[2];
    if (arguments.empty() || ::pipe(pipeFds) != 0) return result;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return result;
    }
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // Borrows the strings of arguments, which live on in the child's copy of memory; execvp
        // needs the closing null pointer.
        std::vector<char *> argv;
        for (const auto &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Reading goes on until every write end is closed, and only then is the child waited for, so
    // long output cannot block it.
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(count));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program ended by a signal has no exit code and counts as -1, never as success.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

#endif

bool UnzipAccepts(const std::string &archive, const std::string &password) {
    std::vector<std::string> command = {"unzip", "-t", "-q"};
    if (!password.empty()) command.insert(command.end(), {"-P", password});
    command.push_back(archive);
    return Run(command).status == 0;
}

bool SevenZipAccepts(const std::string &archive, const std::string &password) {
    // A password is always given, so that 7z never asks for one.
    const CommandResult result = Run({"7z", "t", "-p" + (password.empty() ? std::string("none") : password), archive});
    return result.status == 0 && result.output.find("Everything is Ok") != std::string::npos;
}

std::vector<std::string> SevenZipListedNames(const std::string &archive) {
    const CommandResult result = Run({"7z", "l", "-slt", "-pnone", archive});
    std::vector<std::string> names;
    if (result.status != 0) return names;
    // The archive's own "Path = " comes before the "----------" line, the entries' after it.
    const size_t entries = result.output.find("\n----------\n");
    if (entries == std::string::npos) return names;
    // The search starts at the separator itself, because its closing line break is also the one in
    // front of the first entry's "Path = ".
    for (size_t at = result.output.find("\nPath = ", entries); at != std::string::npos;
         at = result.output.find("\nPath = ", at + 1)) {
        // "\nPath = " is 8 characters long, so the name starts at at + 8. Without a closing line
        // break end is npos, and substr takes the rest.
        const size_t start = at + 8, end = result.output.find('\n', start);
        names.push_back(result.output.substr(start, end - start));
    }
    return names;
}

// A failed program and one that prints nothing look the same to the caller: both give "".
std::string PythonOutput(const std::string &program, const std::vector<std::string> &arguments) {
    std::vector<std::string> command = {"python3", "-c", program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const CommandResult result = Run(command);
    return result.status == 0 ? result.output : std::string();
}

std::string PythonComment(const std::string &archive) {
    // Written to the binary stream, so the comment's bytes arrive without re-encoding or an added
    // line break.
    return PythonOutput("import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)",
                        {archive});
}

std::vector<std::string> UnzipListedNames(const std::string &archive) {
    // "  Length      Date    Time    Name", a line of dashes, one line an entry (the name
    // from column 31 on), a line of dashes, the totals.
    const CommandResult result = Run({"unzip", "-l", archive});
    std::vector<std::string> names;
    if (result.status != 0) return names;
    // Counts the dashed lines passed: 0 in the heading, 1 among the entries, 2 at the totals,
    // where the loop ends.
    int dashes = 0;
    size_t at = 0;
    while (at < result.output.size() && dashes < 2) {
        const size_t end = result.output.find('\n', at);
        const std::string line = result.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? result.output.size() : end + 1;
        if (line.rfind("---------", 0) == 0)
            ++dashes;
        else if (dashes == 1 && line.size() > 30)
            names.push_back(line.substr(30));
    }
    return names;
}

std::map<std::string, std::string> PythonEntries(const std::string &archive, const std::string &password) {
    std::vector<std::string> command = {"python3", "-c", kReader, archive};
    // Left out when empty, since kReader takes any second argument as a password in hex.
    if (!password.empty()) command.push_back(Hex(password));
    const CommandResult result = Run(command);
    std::map<std::string, std::string> entries;
    if (result.status != 0) return entries;
    size_t at = 0;
    while (at < result.output.size()) {
        const size_t end = result.output.find('\n', at);
        const std::string line = result.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? result.output.size() : end + 1;
        // An empty entry still has its space, as in "61 ", and gives "" as content. A line with no
        // space is no entry and is passed over. Of entries with the same name, the last one stays
        // in the map.
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        entries[Unhex(line.substr(0, space))] = Unhex(line.substr(space + 1));
    }
    return entries;
}

bool PythonWrite(const std::string &archive, const std::map<std::string, std::string> &entries, bool deflate) {
    // Removes the list when the function returns, by which time Run has waited for Python to end.
    TempDir scratch;
    const std::string list = scratch / "entries.txt";
    {
        // Closed at the end of this block, so the whole list is on disk before Python opens it.
        std::ofstream out(list);
        for (const auto &[name, content] : entries) out << Hex(name) << ' ' << Hex(content) << '\n';
    }
    return Run({"python3", "-c", kWriter, archive, deflate ? "1" : "0", list}).status == 0;
}

}  // namespace quilvar::test
