#!/usr/bin/env python3
"""The interface as one list: every place that names the exports names the same ones.

    check-interface.py [ROOT]     ROOT: the source tree (default: this script's parent's)

Compared, each against include/quilvar.h's declarations:
  - src/quilvar.def: the 30 first, in their fixed order, then the later ones in the order
    they were added; each decorated with its argument bytes on 32-bit Windows;
  - src/quilvar.map: the Linux version script exports each by one of its global patterns;
  - bindings/python/quilvar/_native.py: a prototype (_PROTOTYPES or _OPTIONAL) with as many
    arguments;
  - bindings/dotnet/Quilvar.cs: a DllImport with as many arguments;
  - examples/load_demo.c: a typedef with as many arguments and an X(...) in EXPORTS;
and each export after the 30 has its place in the hostile and fault tables:
  - tests/hostile/null_pointer_test.cpp: a row labelled "Name, ..." when it takes a pointer;
  - tests/hostile/reentry_test.cpp: a row labelled "Name" or "Name, ...";
  - tests/reliability/fault_test.cpp: a call to it inside a sweep (TEST_P).
Each declaration in quilvar.h has a comment above it. Prints every fault with what to add
where, and exits 1 when there is one.
"""
import ast
import fnmatch
import os
import re
import sys

# The 30 that every version has, in the .def's order; nothing is ever put among them.
FIRST_30 = """AddFile AddFiles AddMemory Archive_Close Archive_Compress Archive_CompressMem
Archive_Create Archive_Extract Archive_ExtractMem Archive_FileInfo Archive_FindFirst
Archive_FindNext Archive_GlobalComment Archive_GlobalInfo Archive_Locate Archive_Read
ExtractFile ExtractFiles ExtractMemory FindFile FindFile2 GetFileCount GetFileInfo GetVersion
PackMemory UnpackMemory SetArchivePassword SetCompressionAlgorithm SetCompressionCallback
SetProgressionCallback""".split()

HEADER = "include/quilvar.h"
DEF = "src/quilvar.def"
MAP = "src/quilvar.map"
PYTHON = "bindings/python/quilvar/_native.py"
DOTNET = "bindings/dotnet/Quilvar.cs"
DEMO = "examples/load_demo.c"
NULL_TABLE = "tests/hostile/null_pointer_test.cpp"
REENTRY_TABLE = "tests/hostile/reentry_test.cpp"
FAULT_TABLE = "tests/reliability/fault_test.cpp"

# Argument bytes on 32-bit Windows, by type; pointers (and the callbacks) are 4.
SIZES = {"int32_t": 4, "uint32_t": 4, "intptr_t": 4, "int64_t": 8, "uint64_t": 8}
CALLBACKS = {"CompressionCallback", "ProgressionCallback"}


def split_arguments(text):
    """The arguments of a parameter list, split at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for c in text:
        if c in "([<{":
            depth += 1
        elif c in ")]>}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        parts.append(current.strip())
    return [] if parts in ([], ["void"]) else parts


class Declaration:
    def __init__(self, name, arguments, commented):
        self.name = name
        self.arguments = arguments
        self.commented = commented

    def takes_pointer(self):
        return any("*" in a or a.split()[0] in CALLBACKS for a in self.arguments)

    def argument_bytes(self):
        total = 0
        for a in self.arguments:
            words = [w for w in a.replace("*", " * ").split() if w != "const"]
            if "*" in words or words[0] in CALLBACKS:
                total += 4
            elif words[0] in SIZES:
                total += SIZES[words[0]]
            else:
                return None
        return total


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def header_declarations(text):
    found = []
    for m in re.finditer(r"QUILVAR_API\s+[^;]*?QUILVAR_CALL\s+QuilvarDLL_(\w+)\s*\(([^)]*)\)\s*;", text):
        before = text[: m.start()].rstrip().splitlines()
        # A declaration's comment may stand above the constants it takes.
        while before and (before[-1].startswith("#define") or not before[-1].strip()):
            before.pop()
        commented = bool(before) and before[-1].rstrip().endswith("*/")
        arguments = [" ".join(a.split()) for a in split_arguments(m.group(2))]
        found.append(Declaration(m.group(1), arguments, commented))
    return found


def def_exports(text):
    lines = text.split("EXPORTS", 1)[1].splitlines() if "EXPORTS" in text else []
    found = []
    for line in lines:
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"QuilvarDLL_(\w+)@(\d+)", line)
        found.append((m.group(1), int(m.group(2))) if m else (line, None))
    return found


def map_patterns(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    m = re.search(r"global:(.*?)(local:|\})", text, re.S)
    return [p.strip() for p in m.group(1).split(";") if p.strip()] if m else []


def python_prototypes(text):
    found = {}
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names = [t.id for t in targets if isinstance(t, ast.Name)]
            if any(n in ("_PROTOTYPES", "_OPTIONAL") for n in names) and isinstance(node.value, ast.Dict):
                for key, value in zip(node.value.keys, node.value.values):
                    count = None
                    if isinstance(value, ast.Tuple) and len(value.elts) == 2 and isinstance(value.elts[1], ast.List):
                        count = len(value.elts[1].elts)
                    found.setdefault(key.value, []).append(count)
    return found


def dotnet_declarations(text):
    found = {}
    pattern = r'EntryPoint\s*=\s*"QuilvarDLL_(\w+)"\s*\)\]\s*(?:public|internal)\s+static\s+extern\s+[\w.]+\s+\w+\s*\(([^;]*)\)\s*;'
    for m in re.finditer(pattern, text):
        found.setdefault(m.group(1), []).append(len(split_arguments(m.group(2))))
    return found


def demo_lists(text):
    typedefs = {m.group(1): len(split_arguments(m.group(2)))
                for m in re.finditer(r"typedef[^;]*?\(QUILVAR_CALL \*(\w+)_t\)\s*\(([^)]*)\)\s*;", text)}
    m = re.search(r"#define EXPORTS\(X\)(.*?)(?:\n\s*\n|\n[^\n]*[^\\\s]\s*\n)", text + "\n\n", re.S)
    xs = re.findall(r"\bX\((\w+)\)", m.group(0)) if m else []
    return typedefs, xs


def sweep_region(text):
    """The sweeps' bodies: from the first TEST_P to the instantiation."""
    start = text.find("TEST_P(")
    end = text.find("INSTANTIATE_TEST_SUITE_P", start)
    return text[start:end] if start >= 0 else ""


def check(root):
    faults = []
    header = header_declarations(read(root, HEADER))
    declared = {d.name: d for d in header}
    names = [d.name for d in header]

    for name in sorted({n for n in names if names.count(n) > 1}):
        faults.append(f"{HEADER}: QuilvarDLL_{name} is declared more than once; keep one declaration")
    for d in header:
        if not d.commented:
            faults.append(f"{HEADER}: QuilvarDLL_{d.name} has no comment; write one above its declaration "
                          "saying what it does and returns")
    for name in FIRST_30:
        if name not in declared:
            faults.append(f"{HEADER}: QuilvarDLL_{name}, one of the 30, is not declared; declare it")

    # The .def: the 30 in their order, then the later ones.
    listed = def_exports(read(root, DEF))
    def_names = [n for n, _ in listed]
    for entry, size in listed:
        if size is None:
            faults.append(f"{DEF}: the line \"{entry}\" is no export; write it as QuilvarDLL_Name@bytes")
    head = def_names[:30]
    if head != FIRST_30:
        for i, (got, want) in enumerate(zip(head + [None] * (30 - len(head)), FIRST_30)):
            if got != want:
                faults.append(f"{DEF}: line {i + 1} of the exports must be QuilvarDLL_{want} (the 30 keep their "
                              f"order; later exports go after them, at the end), not "
                              f"{'QuilvarDLL_' + got if got else 'nothing'}")
                break
    for name in sorted({n for n in def_names if def_names.count(n) > 1}):
        faults.append(f"{DEF}: QuilvarDLL_{name} is listed more than once; keep the first")
    for name, size in listed:
        if size is None:
            continue
        if name not in declared:
            faults.append(f"{DEF}: QuilvarDLL_{name} has no declaration in {HEADER}; declare it there with a "
                          "comment, or take the line out")
            continue
        want = declared[name].argument_bytes()
        if want is None:
            faults.append(f"{HEADER}: QuilvarDLL_{name}: an argument of a type this check cannot size; give "
                          "the type to SIZES in scripts/check-interface.py")
        elif size != want:
            faults.append(f"{DEF}: QuilvarDLL_{name}@{size} must be QuilvarDLL_{name}@{want} (4 bytes for "
                          "each pointer, int32_t, uint32_t and intptr_t on 32-bit)")
    for name in names:
        if name not in def_names:
            faults.append(f"{DEF}: QuilvarDLL_{name} is declared but not exported; add the line "
                          f"\"    QuilvarDLL_{name}@{declared[name].argument_bytes()}\" at the END of the .def")

    patterns = map_patterns(read(root, MAP))
    for name in names:
        if not any(fnmatch.fnmatchcase("QuilvarDLL_" + name, p) for p in patterns):
            faults.append(f"{MAP}: no global pattern exports QuilvarDLL_{name}; add \"QuilvarDLL_{name};\" "
                          "under global:")

    # The bindings and the example, each with as many arguments as the declaration.
    places = [
        (PYTHON, python_prototypes(read(root, PYTHON)),
         lambda n, d: f"add \"{n}\": (restype, [{len(d.arguments)} argtypes]) to _PROTOTYPES"),
        (DOTNET, dotnet_declarations(read(root, DOTNET)),
         lambda n, d: f"add a [DllImport(..., EntryPoint = \"QuilvarDLL_{n}\")] public static extern "
                      f"declaration of {len(d.arguments)} arguments to NativeMethods"),
    ]
    typedefs, xs = demo_lists(read(root, DEMO))
    places.append((DEMO, {n: [c] for n, c in typedefs.items()},
                   lambda n, d: f"add \"typedef ... (QUILVAR_CALL *{n}_t)(...);\" with {len(d.arguments)} "
                                "arguments"))
    for path, found, what in places:
        for name in names:
            counts = found.get(name)
            if not counts:
                faults.append(f"{path}: no prototype of QuilvarDLL_{name}; {what(name, declared[name])}")
            elif len(counts) > 1:
                faults.append(f"{path}: QuilvarDLL_{name} is declared {len(counts)} times; keep one")
            elif counts[0] != len(declared[name].arguments):
                faults.append(f"{path}: QuilvarDLL_{name} takes {counts[0]} arguments there, "
                              f"{len(declared[name].arguments)} in {HEADER}; make them match")
        for name in sorted(set(found) - set(declared)):
            faults.append(f"{path}: QuilvarDLL_{name} is not in {HEADER}; declare it there or take it out")
    for name in names:
        if name not in xs:
            faults.append(f"{DEMO}: QuilvarDLL_{name} is not loaded; add X({name}) to EXPORTS(X)")
    for name in sorted(set(xs) - set(declared)):
        faults.append(f"{DEMO}: X({name}) names no export of {HEADER}; take it out")

    # Each export after the 30: its place in the hostile and fault tables.
    null_table = read(root, NULL_TABLE)
    reentry_table = read(root, REENTRY_TABLE)
    sweeps = sweep_region(read(root, FAULT_TABLE))
    for name in [n for n in def_names if n in declared and n not in FIRST_30]:
        d = declared[name]
        if d.takes_pointer() and not re.search(r'\{\s*"' + name + r',', null_table):
            faults.append(f"{NULL_TABLE}: QuilvarDLL_{name} takes a pointer but has no row; add "
                          f"{{\"{name}, <which pointer is null>\", [&] {{ return QuilvarDLL_{name}(...); }}, "
                          "<result>} to the cases of EveryPointerParameter")
        if not re.search(r'\{\s*"' + name + r'[",]', reentry_table):
            faults.append(f"{REENTRY_TABLE}: QuilvarDLL_{name} has no row; add {{\"{name}\", [&] {{ return "
                          f"QuilvarDLL_{name}(...); }}, <result>}} to the nested calls of the slot test it "
                          "meets (or of both)")
        if not re.search(r"\bQuilvarDLL_" + name + r"\s*\(", sweeps):
            faults.append(f"{FAULT_TABLE}: QuilvarDLL_{name} is swept by no TEST_P; call it in a sweep "
                          "(a Procedure of FaultSweep or ReaderSweep) that checks what it leaves under "
                          "each fault")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(f"check-interface: {fault}", file=sys.stderr)
    if faults:
        print(f"check-interface: {len(faults)} faults: the lists above must name the same exports", file=sys.stderr)
        return 1
    exports = len(def_exports(read(root, DEF)))
    print(f"check-interface: {exports} exports, the same in the header, the .def, the version script, "
          "both bindings and the example; each one after the 30 in the hostile and fault tables")
    return 0


if __name__ == "__main__":
    sys.exit(main())
