#!/usr/bin/env python3
"""Checks that every package's includes match the dependencies its CMake target declares.

A quoted include of a file that belongs to another target is allowed when that target is
among the includer's declared dependencies or reachable from them through PUBLIC
dependencies. A header whose name ends in _internal.h (or that sits in an internal/
folder) may be included by no other package; test programs under tests/ may reach one
(the test hooks they drive). The targets are read from
the CMake files themselves (qv_package, qv_test, qv_fuzz_target, add_library,
add_executable, target_link_libraries), so new packages need no edit here.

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


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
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
    for p in problems:
        print(p)
    if problems:
        print(f"check_includes: {len(problems)} include(s) do not match the declared dependencies", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
