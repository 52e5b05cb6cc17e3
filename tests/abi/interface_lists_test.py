"""scripts/check-interface.py catches each kind of mismatch: over a copy of the files it
reads, an export added in every place passes, and the same export missing from any one
place, or a list out of order or out of step, fails with a fault that names the file.

    interface_lists_test.py ROOT
"""
import importlib.util
import os
import shutil
import sys
import tempfile

root = sys.argv[1]
spec = importlib.util.spec_from_file_location("check_interface", os.path.join(root, "scripts", "check-interface.py"))
checker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(checker)

FILES = [checker.HEADER, checker.DEF, checker.MAP, checker.PYTHON, checker.DOTNET, checker.DEMO,
         checker.NULL_TABLE, checker.REENTRY_TABLE, checker.FAULT_TABLE]


def after(anchor, text):
    """An edit that puts text after the first line holding anchor."""
    def edit(source):
        at = source.index(anchor)
        end = source.index("\n", at) + 1
        return source[:end] + text + source[end:]
    return edit


def replace(old, new):
    def edit(source):
        assert old in source, old
        return source.replace(old, new, 1)
    return edit


# A new export, QuilvarDLL_Stub(const char *name), in each place it must have.
STUB = {
    checker.HEADER: replace("/* ---- Memory packing",
                            "/* A stub. */\nQUILVAR_API int32_t QUILVAR_CALL QuilvarDLL_Stub(const char *name);\n\n"
                            "/* ---- Memory packing"),
    checker.DEF: lambda source: source.rstrip("\n") + "\n    QuilvarDLL_Stub@4\n",
    checker.PYTHON: after("_PROTOTYPES:", '    "Stub": (c_int32, [c_text]),\n'),
    checker.DOTNET: after("public static extern IntPtr GetVersion();",
                          '        [DllImport(Library, CallingConvention = Call, EntryPoint = "QuilvarDLL_Stub")]\n'
                          "        public static extern int Stub(string name);\n"),
    checker.DEMO: lambda source: replace("X(GetVersion)", "X(GetVersion) X(Stub)")(
        after("*GetVersion_t)", "typedef int32_t(QUILVAR_CALL *Stub_t)(const char *name);\n")(source)),
    checker.NULL_TABLE: after("std::vector<NullCase> cases = {",
                              '        {"Stub, no name", [] { return QuilvarDLL_Stub(nullptr); }, 0},\n'),
    checker.REENTRY_TABLE: after("std::vector<Nested> nested = {",
                                 '        {"Stub", [] { return QuilvarDLL_Stub(nullptr); }, 0},\n'),
    checker.FAULT_TABLE: after("TEST_P(", "    QuilvarDLL_Stub(nullptr);\n"),
}

# Each row: what is planted, the edits over the tree with the stub, and what the fault says.
CASES = [
    ("the stub without its declaration", {checker.HEADER: None},
     "src/quilvar.def: QuilvarDLL_Stub has no declaration"),
    ("the stub without its .def line", {checker.DEF: None},
     "src/quilvar.def: QuilvarDLL_Stub is declared but not exported"),
    ("the stub without its Python prototype", {checker.PYTHON: None},
     "_native.py: no prototype of QuilvarDLL_Stub"),
    ("the stub without its C# declaration", {checker.DOTNET: None},
     "Quilvar.cs: no prototype of QuilvarDLL_Stub"),
    ("the stub without its typedef in the example", {checker.DEMO: replace("typedef int32_t(QUILVAR_CALL *Stub_t)", "")},
     "load_demo.c: no prototype of QuilvarDLL_Stub"),
    ("the stub not loaded by the example", {checker.DEMO: replace(" X(Stub)", "")},
     "load_demo.c: QuilvarDLL_Stub is not loaded"),
    ("the stub without a null-pointer row", {checker.NULL_TABLE: None},
     "null_pointer_test.cpp: QuilvarDLL_Stub takes a pointer but has no row"),
    ("the stub without a re-entry row", {checker.REENTRY_TABLE: None},
     "reentry_test.cpp: QuilvarDLL_Stub has no row"),
    ("the stub in no sweep", {checker.FAULT_TABLE: None},
     "fault_test.cpp: QuilvarDLL_Stub is swept by no TEST_P"),
    ("the stub's declaration without a comment", {checker.HEADER: replace("/* A stub. */\n", "")},
     "quilvar.h: QuilvarDLL_Stub has no comment"),
    ("the stub's Python prototype with an argument too many",
     {checker.PYTHON: replace('"Stub": (c_int32, [c_text])', '"Stub": (c_int32, [c_text, c_int32])')},
     "_native.py: QuilvarDLL_Stub takes 2 arguments there, 1 in"),
    ("the stub's C# declaration without its argument",
     {checker.DOTNET: replace("int Stub(string name)", "int Stub()")},
     "Quilvar.cs: QuilvarDLL_Stub takes 0 arguments there, 1 in"),
    ("the stub's .def line with the wrong argument size", {checker.DEF: replace("Stub@4", "Stub@8")},
     "QuilvarDLL_Stub@8 must be QuilvarDLL_Stub@4"),
    ("two of the 30 swapped in the .def",
     {checker.DEF: replace("QuilvarDLL_AddFile@16\n    QuilvarDLL_AddFiles@20", "QuilvarDLL_AddFiles@20\n    QuilvarDLL_AddFile@16")},
     "line 1 of the exports must be QuilvarDLL_AddFile"),
    ("the stub put among the 30", {checker.DEF: lambda source: replace(
        "    QuilvarDLL_AddFiles@20\n", "    QuilvarDLL_Stub@4\n    QuilvarDLL_AddFiles@20\n")(
            source.replace("\n    QuilvarDLL_Stub@4\n", "\n"))},
     "line 2 of the exports must be QuilvarDLL_AddFiles"),
    ("the stub twice in the .def", {checker.DEF: lambda source: source + "    QuilvarDLL_Stub@4\n"},
     "QuilvarDLL_Stub is listed more than once"),
    ("a version script that leaves the stub out",
     {checker.MAP: replace("QuilvarDLL_*;", "QuilvarDLL_A*; QuilvarDLL_[B-R]*; QuilvarDLL_[T-Z]*; QuilvarDLL_Set*;")},
     "quilvar.map: no global pattern exports QuilvarDLL_Stub"),
    ("a Python prototype the header lacks",
     {checker.PYTHON: after("_PROTOTYPES:", '    "Gone": (c_int32, []),\n')},
     "_native.py: QuilvarDLL_Gone is not in include/quilvar.h"),
]


def plant(base, edits, stub=True):
    """A copy of the tree, with the stub where stub is set: an edit of the case goes over the
    stub's own in its file, and None leaves the stub out of that file."""
    work = tempfile.mkdtemp(prefix="interface-lists-")
    for path in FILES:
        with open(os.path.join(base, path), encoding="utf-8") as f:
            text = f.read()
        if stub and path in STUB and not (path in edits and edits[path] is None):
            text = STUB[path](text)
        if edits.get(path) is not None:
            text = edits[path](text)
        os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
        with open(os.path.join(work, path), "w", encoding="utf-8") as f:
            f.write(text)
    return work


failures = []
copies = []
tree = plant(root, {}, stub=False)
copies.append(tree)
if checker.check(tree):
    failures.append("the tree itself: " + "; ".join(checker.check(tree)))
complete = plant(root, {})
copies.append(complete)
if checker.check(complete):
    failures.append("the stub in every place: " + "; ".join(checker.check(complete)))
for label, edits, expected in CASES:
    work = plant(root, edits)
    copies.append(work)
    faults = checker.check(work)
    if not any(expected in fault for fault in faults):
        failures.append(f"{label}: expected a fault with \"{expected}\", got {faults or 'none'}")
for work in copies:
    shutil.rmtree(work)
for failure in failures:
    print("interface_lists_test: " + failure, file=sys.stderr)
print(f"interface_lists_test: {len(CASES) - len(failures)} of {len(CASES)} planted mismatches caught")
sys.exit(1 if failures else 0)
