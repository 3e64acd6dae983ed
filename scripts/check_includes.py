#!/usr/bin/env python3
"""Checks that every package's includes match the dependencies its CMake target declares.

A quoted include of a file that belongs to another target is allowed when that target is
among the includer's declared dependencies or reachable from them through PUBLIC
dependencies. A header whose name ends in _internal.h (or that sits in an internal/
folder) may be included by no other package; test programs under tests/ may reach one
(the test hooks they drive). The targets are read from
the CMake files themselves (qv_package, qv_test, qv_fuzz_target, add_library,
add_executable, target_link_libraries), so new packages need no edit here.

It also fails when a public header declares a type, a free function, a field or a public
method with a lower-case name (see lower_case_types, lower_case_functions and
lower_case_members below).

Usage: check_includes.py [repository root]; exit status 1 lists every violation.
"""
import os
import re
import sys

ROOTS = ("src", "tests", "bench", "fuzz")
INCLUDE_DIRS = ("src", "tests")  # what #include "x/y.h" is resolved against
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "LABELS", "TIMEOUT", "CORPUS", "PUBLIC", "PRIVATE",
            "INTERFACE", "STATIC", "SHARED", "OBJECT", "EXCLUDE_FROM_ALL"}


class Target:
    def __init__(self, name, folder, library):
        self.name = name
        self.folder = folder
        self.library = library
        self.sources = set()
        self.public = set()
        self.private = set()


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else "" for line in text.splitlines())


def calls(text):
    """Yields (command, [arguments]) for every command call of a CMake file."""
    for m in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1).lower(), text[m.end():i - 1].split()


def read_targets(root):
    targets = {}

    def get(name, folder, library):
        t = targets.get(name)
        if t is None:
            t = targets[name] = Target(name, folder, library)
        return t

    for top in ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(folder, root)
            text = strip_comments(open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read())
            for cmd, args in calls(text):
                if not args:
                    continue
                if cmd in ("qv_package", "qv_test", "qv_fuzz_target"):
                    name = "qv_" + args[0] if cmd == "qv_package" else args[0]
                    if "$" in name:
                        continue
                    t = get(name, rel, cmd == "qv_package")
                    section = "SOURCES" if cmd != "qv_fuzz_target" else "SOURCES"
                    rest = args[1:]
                    if cmd == "qv_fuzz_target" and rest:
                        t.sources.add(os.path.normpath(os.path.join(rel, rest[0])))
                        rest = rest[1:]
                    for a in rest:
                        if a in KEYWORDS:
                            section = a
                        elif section == "SOURCES":
                            if "$" not in a:
                                t.sources.add(os.path.normpath(os.path.join(rel, a)))
                        elif section == "DEPS":
                            (t.public if cmd == "qv_package" else t.private).add(a)
                        elif section == "PRIVATE_DEPS":
                            t.private.add(a)
                elif cmd in ("add_library", "add_executable"):
                    if "$" in args[0]:
                        continue
                    t = get(args[0], rel, cmd == "add_library")
                    for a in args[1:]:
                        if a not in KEYWORDS and "$" not in a:
                            t.sources.add(os.path.normpath(os.path.join(rel, a)))
                elif cmd == "target_link_libraries":
                    t = targets.get(args[0])
                    if t is None:
                        continue
                    scope = t.public
                    for a in args[1:]:
                        if a in ("PUBLIC", "INTERFACE"):
                            scope = t.public
                        elif a == "PRIVATE":
                            scope = t.private
                        else:
                            scope.add(a)
    return targets


def public_closure(targets, names):
    seen, todo = set(), list(names)
    while todo:
        n = todo.pop()
        if n in seen or n not in targets:
            continue
        seen.add(n)
        todo.extend(targets[n].public)
    return seen


# ---- public headers declare no lower-case type names ----
#
# The house marks package-private things with lower-case names; those belong in the .cpp or
# in an _internal.h header, test hooks in a _testing.h header. A public header is any other
# header under src/ (test helpers excepted). Only declarations inside the qv namespace count
# (a forward declaration of a C library's struct does not), and the standard library's
# protocol names are allowed. PENDING lists the packages that still declare such types:
# take a package off once its public headers are clean.
STD_PROTOCOL_NAMES = {"is_transparent", "value_type", "iterator", "const_iterator", "size_type",
                      "difference_type", "pointer", "reference", "element_type", "promise_type",
                      "hasher", "key_type", "mapped_type", "result_type"}
PENDING = set()

TYPE_DECL = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?"
                       r"(?!class\b|struct\b)([a-z]\w*)\b\s*(?=[{:;]|final\b)")
ALIAS_DECL = re.compile(r"\busing\s+([a-z]\w*)\s*=|\btypedef\b[^;{}]*?\b([a-z]\w*)\s*;")
NAMESPACE_OPEN = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")


def qv_scopes(text):
    """The spans of text inside a namespace qv... block."""
    spans, stack = [], []  # stack of (is_qv_namespace, start)
    opens = {m.end() - 1: m.group(1) for m in NAMESPACE_OPEN.finditer(text)}
    for i, ch in enumerate(text):
        if ch == "{":
            name = opens.get(i)
            inside = any(q for q, _ in stack)
            stack.append((inside or (name is not None and name.split("::")[0] == "qv"), i))
        elif ch == "}" and stack:
            q, start = stack.pop()
            if q and not any(q2 for q2, _ in stack):
                spans.append((start, i))
    return spans


def is_public_header(path):
    base = os.path.basename(path)
    return (path.startswith("src" + os.sep) and base.endswith(".h") and "test" not in base
            and not base.endswith(("_internal.h", "_testing.h")) and "/internal/" not in path)


def public_headers(root, pending):
    """(path, text) of every public header outside the pending packages, with comments,
    string literals and preprocessor lines blanked (lengths kept, so positions still match)."""
    for folder, _, files in os.walk(os.path.join(root, "src")):
        rel_folder = os.path.relpath(folder, root)
        if any(rel_folder == p or rel_folder.startswith(p + os.sep) for p in pending):
            continue
        for f in sorted(files):
            path = os.path.join(rel_folder, f)
            if not is_public_header(path):
                continue
            raw = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
            text = re.sub(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|^[ \t]*#[^\n]*",
                          lambda m: re.sub(r"[^\n]", " ", m.group(0)), raw, flags=re.S | re.M)
            yield path, text


def lower_case_types(root):
    problems = []
    for path, text in public_headers(root, PENDING):
        spans = qv_scopes(text)
        found = list(TYPE_DECL.finditer(text)) + list(ALIAS_DECL.finditer(text))
        for m in sorted(found, key=lambda m: m.start()):
            name = next(g for g in m.groups() if g)
            if name in STD_PROTOCOL_NAMES or not any(a <= m.start() <= b for a, b in spans):
                continue
            line = text.count("\n", 0, m.start()) + 1
            problems.append(f"{path}:{line}: public header declares the lower-case type {name} "
                            f"(package-private: move it to the .cpp or an _internal.h header)")
    return problems


# ---- public headers declare no lower-case free functions ----
#
# The same rule for functions declared at namespace scope (members are the class's own
# business). The free functions the standard library and nlohmann-json find by argument-
# dependent lookup keep their names. FUNCTION_PENDING lists the packages that still
# declare such functions: take a package off once its public headers are clean.
ADL_NAMES = {"to_json", "from_json", "swap", "begin", "end", "size", "data", "get", "hash_value"}
FUNCTION_PENDING = set()

NOT_A_FUNCTION = re.compile(r"^\s*(?:using|typedef|namespace|class|struct|union|enum|friend|static_assert)\b")
NAME_BEFORE_PAREN = re.compile(r"([A-Za-z_]\w*)\s*\($")


def namespace_scope(text):
    """text with everything inside braces other than a namespace's blanked (the outermost
    such braces kept, so that they still end a statement), lengths kept."""
    opens = {m.end() - 1 for m in NAMESPACE_OPEN.finditer(text)}
    out, stack = list(text), []  # stack of "is a namespace brace"
    for i, ch in enumerate(text):
        nested = not all(stack)  # inside a class, a function body or an initialiser
        if ch == "{":
            stack.append(i in opens)
            if nested:
                out[i] = " "
        elif ch == "}" and stack:
            stack.pop()
            if not all(stack):
                out[i] = " "
        elif nested and ch != "\n":
            out[i] = " "
    return "".join(out)


def lower_case_functions(root):
    problems = []
    for path, text in public_headers(root, FUNCTION_PENDING):
        spans = qv_scopes(text)
        scoped = namespace_scope(text)
        start = 0
        for end in re.finditer(r"[;{}]", scoped):
            stmt, at0, start = scoped[start:end.start()], start, end.end()
            if "(" not in stmt or NOT_A_FUNCTION.match(stmt):
                continue
            head = stmt[:stmt.index("(") + 1]
            m = NAME_BEFORE_PAREN.search(head)
            if not m:
                continue
            name, before = m.group(1), head[:m.start()]
            # A return type must come first; an initialiser or an operator is no declaration.
            if "=" in before or "operator" in before or not re.search(r"[\w>*&]\s*$", before):
                continue
            at = at0 + m.start()
            if not name[0].islower() or name in ADL_NAMES or not any(a <= at <= b for a, b in spans):
                continue
            line = text.count("\n", 0, at) + 1
            problems.append(f"{path}:{line}: public header declares the lower-case function {name} "
                            f"(package-private: move it to the .cpp or an _internal.h header)")
    return problems


# ---- public headers declare no lower-case fields or public methods ----
#
# One casing style for the members of a class too: every data member takes the mixed case
# (`ConfigPath`), save the private state of a class, named with a trailing underscore
# (`mu_`), and constants (`kLimit`). A public or protected method takes the mixed case as
# well; private methods are the class's own business. The names the standard library and
# generic code call (begin, end, size, ...) keep their shape. The platform stand-ins that
# mirror Windows structures keep those structures' field names (their headers say why):
# MIRRORED_FIELDS lists them. FIELD_PENDING and METHOD_PENDING list the packages that still
# declare such members: take a package off once its public headers are clean.
MIRRORED_FIELDS = {"src/platform/wfp/wfp.h", "src/platform/wfp/store.h", "src/platform/scm/scm.h",
                   "src/platform/iphlp/iphlp.h", "src/platform/security/security.h"}
STD_METHOD_NAMES = {"begin", "end", "cbegin", "cend", "rbegin", "rend", "size", "empty", "data", "swap",
                    "get", "reset", "release", "clear", "value", "value_or", "has_value", "ok", "error",
                    "valid", "front", "back", "push_back", "emplace_back", "find", "count", "at",
                    "await_ready", "await_suspend", "await_resume", "get_return_object",
                    "initial_suspend", "final_suspend", "unhandled_exception", "return_value",
                    "return_void", "yield_value", "what", "hash", "parse", "format", "lock",
                    "unlock", "try_lock", "get_executor"}
FIELD_PENDING = set()
METHOD_PENDING = set()

CLASS_HEAD = re.compile(r"(?:^|[\s;])(struct|class|union)\s*(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?"
                        r"([A-Za-z_]\w*(?:::\w+)*)?\s*(?:final\b)?\s*(?::[^{}]*)?$", re.S)
ENUM_HEAD = re.compile(r"\benum\b[^{}]*$")
ACCESS_LABEL = re.compile(r"\s*(public|private|protected)\s*:(?!:)")
NOT_A_MEMBER = re.compile(r"\s*(?:using|typedef|friend|static_assert|template|enum|struct|class|union|"
                          r"namespace|operator)\b")
NOT_A_NAME = {"const", "override", "final", "noexcept", "default", "delete", "void", "int", "bool", "auto",
              "return", "decltype", "alignas", "sizeof", "explicit", "virtual", "static", "inline",
              "constexpr", "mutable", "volatile"}


def without_template_arguments(s):
    out, depth = [], 0
    for ch in s:
        if ch == "<":
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif not depth:
            out.append(ch)
    return "".join(out)


def class_members(text):
    """(position, name, access, is_method, class name) of every member declared directly in a
    struct, class or union of text (comments and strings already blanked). Function bodies and
    initialisers are skipped; a declaration the scan cannot read is left out, never guessed."""
    opens = {m.end() - 1 for m in NAMESPACE_OPEN.finditer(text)}
    found = []
    # One entry per open brace: [kind, access, class name]; kinds: namespace, class, enum,
    # body (a function's), init (an initialiser, part of the statement around it).
    scopes = [["namespace", None, None]]
    stmts = [[0, ""]]  # per scope: where the current statement starts, and its text

    def member(stmt, at, scope):
        while True:
            m = ACCESS_LABEL.match(stmt)
            if not m:
                break
            scope[1] = m.group(1)
            at, stmt = at + m.end(), stmt[m.end():]
        if not stmt.strip() or NOT_A_MEMBER.match(stmt):
            return
        head = re.split(r"=|\{", without_template_arguments(stmt), 1)[0]
        if "operator" in head:
            return
        if "(" in head:
            m = re.search(r"(~?[A-Za-z_]\w*)\s*$", head[:head.index("(")])
            if m and not m.group(1).startswith("~") and m.group(1) != scope[2] and m.group(1) not in NOT_A_NAME:
                found.append((at + max(stmt.find(m.group(1) + "("), 0), m.group(1), scope[1], True, scope[2]))
            return
        for decl in head.split(","):
            decl = re.sub(r":\s*\d+\s*$", "", re.sub(r"\[[^\]]*\]", "", decl))  # arrays, bit fields
            m = re.search(r"([A-Za-z_]\w*)\s*$", decl)
            if m and m.group(1) not in NOT_A_NAME:
                found.append((at + max(stmt.find(m.group(1)), 0), m.group(1), scope[1], False, scope[2]))

    for i, ch in enumerate(text):
        if ch == "{":
            scope = scopes[-1]
            if stmts[-1] is None or scope[0] in ("body", "enum"):
                scopes.append(["init" if stmts[-1] is None else "body", None, None])
                stmts.append(None if stmts[-1] is None else [i + 1, ""])
                continue
            head = without_template_arguments(stmts[-1][1])
            m = CLASS_HEAD.search(head) if scope[0] in ("namespace", "class") else None
            if i in opens:
                scopes.append(["namespace", None, None])
            elif ENUM_HEAD.search(head):
                scopes.append(["enum", None, None])
            elif m and "(" not in head[m.start():] and "=" not in head:
                scopes.append(["class", "private" if m.group(1) == "class" else "public", m.group(2) or ""])
            elif scope[0] == "class" and "(" in head and "=" not in head:
                member(stmts[-1][1], stmts[-1][0], scope)
                scopes.append(["body", None, None])
            elif scope[0] == "class":
                scopes.append(["init", None, None])
                stmts[-1][1] += " "
                stmts.append(None)
                continue
            else:
                scopes.append(["body", None, None])
            stmts.append([i + 1, ""])
        elif ch == "}" and len(scopes) > 1:
            kind = scopes[-1][0]
            if kind == "class" and stmts[-1] is not None:
                member(stmts[-1][1], stmts[-1][0], scopes[-1])
            scopes.pop()
            stmts.pop()
            if stmts[-1] is None:
                pass
            elif kind == "body" and scopes[-1][0] == "class":
                stmts[-1] = [i + 1, ""]  # a method's body ends its declaration
            else:
                stmts[-1][1] += " "
        elif stmts[-1] is None:
            continue
        elif ch == ";":
            if scopes[-1][0] == "class":
                member(stmts[-1][1], stmts[-1][0], scopes[-1])
            stmts[-1] = [i + 1, ""]
        else:
            if not stmts[-1][1]:
                stmts[-1][0] = i
            stmts[-1][1] += ch
    return found


def lower_case_members(root):
    problems = []
    for path, text in public_headers(root, set()):
        pkg = os.path.dirname(path)
        spans = qv_scopes(text)
        for at, name, access, is_method, cls in class_members(text):
            if not name[0].islower() or not any(a <= at <= b for a, b in spans):
                continue
            line = text.count("\n", 0, at) + 1
            if is_method:
                if access == "private" or name in STD_METHOD_NAMES or pkg in METHOD_PENDING:
                    continue
                problems.append(f"{path}:{line}: public header declares the lower-case method {cls}::{name} "
                                f"(methods callers use take the mixed case)")
            else:
                if name.endswith("_") or re.match(r"k[A-Z0-9]", name) or path in MIRRORED_FIELDS or pkg in FIELD_PENDING:
                    continue
                problems.append(f"{path}:{line}: public header declares the lower-case field {cls}::{name} "
                                f"(fields take the mixed case; private state ends in _)")
    return problems


# ---- no include reaches up the subsystem order ----
#
# Each subsystem under src/ names the subsystems it stands on (the arrows of ARCHITECTURE.md);
# what those stand on it may use as well. An include of a subsystem that is not below the
# includer's is refused, unless UPWARD_EXCEPTIONS lists the including package's folder with the
# subsystem it reaches up to (and ARCHITECTURE.md says why). A new subsystem folder must be
# placed in the order before anything in it passes.
SUBSYSTEM_USES = {
    "base": (),
    "platform": ("base",),
    "model": ("platform",),
    "outbound": ("model",),
    "host": ("outbound",),
    # The fleet's packages build on the model and the transports; of them the Core uses only
    # the blob store's address (fleet/policysync), see NOT_BELOW.
    "fleet": ("outbound",),
    "core": ("host", "fleet"),
    "diag": ("core", "install"),
    "install": ("model",),
    # The leak check sits above the Core and diagnostics, below the Guardian and the commands.
    "leakcheck": ("core", "diag", "install"),
    "guardian": ("core", "diag", "leakcheck"),
    # The tray sits beside the commands: it uses the Guardian's client and the installation
    # helpers, and nothing below reaches up into it.
    "tray": ("guardian", "install"),
    # The server side of a VPS builds on installation and the transports, below the commands.
    "server": ("install", "outbound"),
    "cli": ("guardian", "install", "tray", "server"),
    "main": ("cli",),
}
UPWARD_EXCEPTIONS = set()  # {("src/<subsystem>/<package>", "<subsystem used>")}
# Packages of a lower subsystem that a higher one still may not include: (includer's folder,
# the folders it may not reach).
NOT_BELOW = [("src/core", ("src/fleet/fleet", "src/fleet/syncstore"))]


def subsystems_below(order):
    """For each subsystem, every subsystem it may include (itself and all it stands on)."""
    below = {}

    def visit(name, path):
        if name in below:
            return below[name]
        if name in path:
            raise ValueError("the subsystem order has a cycle: " + " -> ".join(path + (name,)))
        out = {name}
        for used in order.get(name, ()):
            out |= visit(used, path + (name,))
        below[name] = out
        return out

    for name in order:
        visit(name, ())
    return below


def subsystem_of(path):
    parts = path.split(os.sep)
    return parts[1] if len(parts) > 2 and parts[0] == "src" else None


def upward_problems(root, order, exceptions):
    """Includes between subsystems of src/ that go against the order, and subsystem folders
    the order does not name."""
    below = subsystems_below(order)
    problems = []
    src = os.path.join(root, "src")
    for name in sorted(os.listdir(src)) if os.path.isdir(src) else ():
        if os.path.isdir(os.path.join(src, name)) and name not in order:
            problems.append(f"src/{name}: a subsystem the order in check_includes.py does not name")
    for folder, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith(SOURCE_EXT + (".inc",)):
                continue
            path = os.path.relpath(os.path.join(folder, f), root)
            here = subsystem_of(path)
            if here not in below:
                continue
            package = os.sep.join(path.split(os.sep)[:3])
            text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
            for n, line in enumerate(text.splitlines(), 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                inc = os.path.normpath(os.path.join("src", m.group(1)))
                there = subsystem_of(inc)
                if there is None or not os.path.isfile(os.path.join(root, inc)):
                    continue
                for includer, banned in NOT_BELOW:
                    if path.startswith(includer + os.sep) and any(inc.startswith(b + os.sep) for b in banned):
                        problems.append(f"{path}:{n}: includes {m.group(1)}, which {includer} may not use")
                if there in below[here]:
                    continue
                if (package, there) in exceptions:
                    continue
                problems.append(f"{path}:{n}: includes {m.group(1)}: {here} stands below {there} "
                                f"(a type {here} needs belongs in {here} or below)")
    return problems


def include_problems(root):
    targets = read_targets(root)
    # The libraries of each folder (its package; a folder may offer one header through
    # several libraries, the final link choosing among them).
    libraries_of_folder = {}
    for t in targets.values():
        if t.library:
            libraries_of_folder.setdefault(t.folder, set()).add(t.name)
    by_source = {}
    for t in targets.values():
        for s in t.sources:
            by_source.setdefault(s, []).append(t.name)
    folder_targets = {}
    for t in targets.values():
        folder_targets.setdefault(t.folder, []).append(t.name)

    def allowed(names):
        out = set(names)
        for n in names:
            t = targets[n]
            out |= public_closure(targets, t.public | t.private)
        return out

    def owner(path):
        """The package folder a file belongs to, or None outside every package."""
        folder = os.path.dirname(path)
        while folder and folder not in libraries_of_folder:
            if os.path.exists(os.path.join(root, folder, "CMakeLists.txt")):
                return None  # a folder of its own without a library: not a package
            folder = os.path.dirname(folder)
        return folder if folder in libraries_of_folder else None

    def is_internal(path):
        return path.endswith("_internal.h") or "/internal/" in path

    problems = []
    for top in ROOTS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.relpath(os.path.join(folder, f), root)
                pkg = owner(path)
                users = by_source.get(path)
                if not users:
                    here = folder_targets.get(os.path.relpath(folder, root), [])
                    if "test" in f or "fuzz" in f or "bench" in f:
                        users = here  # a test-only header or a globbed test: what the folder's targets link
                    elif pkg:
                        users = sorted(libraries_of_folder[pkg])
                    else:
                        users = here
                if not users:
                    continue
                ok = allowed(users)
                text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
                for n, line in enumerate(text.splitlines(), 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    inc = m.group(1)
                    target_path = None
                    for d in (os.path.dirname(path),) + INCLUDE_DIRS:
                        cand = os.path.normpath(os.path.join(d, inc))
                        if os.path.isfile(os.path.join(root, cand)):
                            target_path = cand
                            break
                    if target_path is None:
                        continue  # generated or a dependency's own header
                    dep = owner(target_path)
                    if dep is None:
                        continue
                    libs = libraries_of_folder[dep]
                    if is_internal(target_path) and dep != pkg and not path.startswith("tests/"):
                        problems.append(f"{path}:{n}: includes {inc}, an internal header of {dep}")
                    elif not libs & ok:
                        problems.append(f"{path}:{n}: includes {inc} of {' / '.join(sorted(libs))}, which "
                                        f"{' / '.join(sorted(users))} does not declare as a dependency")
    return problems + upward_problems(root, SUBSYSTEM_USES, UPWARD_EXCEPTIONS)


def self_test():
    """Runs the subsystem-order check on small trees made for it: the check must refuse what
    reaches up and pass what does not."""
    import tempfile

    def problems_of(files):
        with tempfile.TemporaryDirectory(prefix="check_includes.") as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                open(os.path.join(root, path), "w", encoding="utf-8").write(text)
            return include_problems(root)

    def package(sub, name, deps, include=None):
        folder = f"src/{sub}/{name}"
        return {f"{folder}/CMakeLists.txt": f"qv_package({name} SOURCES {name}.cpp DEPS {deps})\n",
                f"{folder}/{name}.h": "#pragma once\n",
                f"{folder}/{name}.cpp": f'#include "{sub}/{name}/{name}.h"\n'
                                        + (f'#include "{include}"\n' if include else "")}

    up = {**package("model", "a", "qv_b", "outbound/b/b.h"), **package("outbound", "b", "")}
    down = {**package("model", "a", ""), **package("outbound", "b", "qv_a", "model/a/a.h")}
    cases = [  # (what, files, exceptions, the problem expected, or None)
        ("an include up the order", up, set(), "src/model/a/a.cpp:2: includes outbound/b/b.h: model stands below outbound"),
        ("the same include, listed as an exception", up, {("src/model/a", "outbound")}, None),
        ("an include down the order", down, set(), None),
        ("a subsystem the order does not name", {**down, **package("extra", "c", "")}, set(),
         "src/extra: a subsystem the order in check_includes.py does not name"),
        ("a package below that the includer may not use",
         {**package("core", "x", "qv_fleet", "fleet/fleet/fleet.h"), **package("fleet", "fleet", "")}, set(),
         "src/core/x/x.cpp:2: includes fleet/fleet/fleet.h, which src/core may not use"),
    ]
    failed = 0
    global UPWARD_EXCEPTIONS
    saved = UPWARD_EXCEPTIONS
    try:
        for what, files, exceptions, want in cases:
            UPWARD_EXCEPTIONS = exceptions
            got = problems_of(files)
            ok = got == [] if want is None else any(g.startswith(want) for g in got)
            if not ok:
                failed += 1
                print(f"self-test: {what}: got {got}, want {want or 'no problem'}")
    finally:
        UPWARD_EXCEPTIONS = saved
    try:
        subsystems_below({"a": ("b",), "b": ("a",)})
        failed += 1
        print("self-test: a cycle in the order was not refused")
    except ValueError:
        pass
    print("check_includes self-test: " + ("ok" if not failed else f"{failed} case(s) failed"))
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = include_problems(root)
    for p in problems:
        print(p)
    types = lower_case_types(root) + lower_case_functions(root) + lower_case_members(root)
    for p in types:
        print(p)
    if problems:
        print(f"check_includes: {len(problems)} include(s) do not match the declared dependencies or the subsystem order", file=sys.stderr)
    if types:
        print(f"check_includes: {len(types)} lower-case type, function or member name(s) in public headers",
              file=sys.stderr)
    return 1 if problems or types else 0


if __name__ == "__main__":
    sys.exit(main())
