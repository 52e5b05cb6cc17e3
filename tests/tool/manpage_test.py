"""The man page against the tool: the same subcommands, each with the same options as its
usage line in --help, and the version the tool prints; groff finds nothing to warn about.

    manpage_test.py MANPAGE COMMAND...
"""
import re
import shutil
import subprocess
import sys


def options(text):
    return sorted(set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", text)))


def from_help(command):
    help_text = subprocess.run(command + ["--help"], capture_output=True, text=True, check=True).stdout
    usage = {}
    lines = help_text.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    name = None
    for line in lines:
        if line.startswith("  ") and not line.startswith("   "):
            name = line.split()[0]
            usage[name] = line
        elif name:
            usage[name] += line  # a usage line continued
    return {name: options(line.split(None, 1)[1] if " " in line.strip() else "") for name, line in usage.items()}


def from_manpage(path):
    source = open(path, encoding="utf-8").read()
    section = source.split(".SH SUBCOMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
    usage = {}
    for entry in section.split(".TP\n")[1:]:
        line = entry.splitlines()[0]
        plain = re.sub(r"\\f[IRBP]", "", line).replace("\\-", "-").replace('"', " ")
        words = plain.split()
        assert words[0] == ".BR", line
        usage[words[1]] = options(" ".join(words[2:]))
    version = re.search(r'^\.TH QUILVAR 1 "[^"]*" "quilvar ([^"]+)"', source, re.M).group(1)
    return usage, version


def main():
    manpage, command = sys.argv[1], sys.argv[2:]
    failures = []
    help_usage = from_help(command)
    man_usage, man_version = from_manpage(manpage)
    if sorted(help_usage) != sorted(man_usage):
        failures.append(f"subcommands differ: --help {sorted(help_usage)}, man page {sorted(man_usage)}")
    for name in sorted(set(help_usage) & set(man_usage)):
        if help_usage[name] != man_usage[name]:
            failures.append(f"{name}: options differ: --help {help_usage[name]}, man page {man_usage[name]}")
    version = subprocess.run(command + ["--version"], capture_output=True, text=True, check=True).stdout
    tool_version = re.match(r"quilvar (\S+) \(library (\S+)\)", version)
    if not tool_version:
        failures.append(f"--version prints {version!r}, not the tool's and the library's versions")
    elif tool_version.group(1) != man_version:
        failures.append(f"the man page is for {man_version}, the tool is {tool_version.group(1)}")
    if shutil.which("groff"):
        lint = subprocess.run(["groff", "-man", "-ww", "-z", manpage], capture_output=True, text=True)
        if lint.returncode != 0 or lint.stderr:
            failures.append(f"groff warns about the man page: {lint.stderr.strip()}")
    for failure in failures:
        print("FAILED:", failure)
    print(f"manpage_test: {len(help_usage)} subcommands compared, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
