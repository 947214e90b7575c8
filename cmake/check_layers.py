#!/usr/bin/env python3
"""Checks that every #include "..." of the C++ code and every import of the
page's scripts keep to the layers of cmake/layers.txt.

Fails on an include or import that reaches a layer its file may not see, on
a feature module that includes another one, on domain modules that include
each other in a ring, on a C++ file or page script that no layer names, and
on an allow entry that no include needs any more (see the table's own
comment for its form). Each fault names the file and line.

Usage: check_layers.py SOURCE_DIR [BUILD_DIR]   (exit 1 and a line per fault)
"""
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SOURCES = {".cpp", ".hpp", ".h", ".cc", ".inc"}
# A page script's imports: "from" (import and export, over several lines
# too), a bare import and import(); only "./", "../" and "@/" (the page's
# root) name the page's own files.
IMPORT = re.compile(r"""(?:\bfrom\s*|^[ \t]*import\s*|\bimport\s*\(\s*)(["'])((?:\.\.?|@)/[^"'\n]*)\1""", re.M)
SCRIPTS = {".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs"}
# What an import without its extension may name, in the bundler's order.
ENDINGS = ["", ".ts", ".tsx", ".mts", ".js", ".jsx", ".mjs", "/index.ts", "/index.tsx"]
KEYWORDS = {"on", "uses", "modules"}


class Layer:
    def __init__(self, name, below):
        self.name = name
        self.patterns = []  # tuples of path parts, "*" for any one folder
        self.on = below  # layers directly beneath; None for "the line above"
        self.uses = []
        self.modules = None  # None, "apart" or "acyclic"


def read_table(path):
    """The layers in file order, the include search folders, the page roots
    and the allow entries (from prefix, to prefix, line number)."""
    layers, search, pages, allows = [], [], [], []
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        words = raw.split("#", 1)[0].split()
        if not words:
            continue
        where = f"{path}:{number}"
        if words[0] == "search":
            search += words[1:]
            continue
        if words[0] == "page":
            pages += [tuple(word.split("/")) for word in words[1:]]
            continue
        if words[0] == "allow":
            if len(words) < 3:
                raise SystemExit(f"{where}: allow needs a folder and what it may include")
            allows += [(tuple(words[1].split("/")), tuple(to.split("/")), number) for to in words[2:]]
            continue
        layer = Layer(words[0], None)
        key = None
        for word in words[1:]:
            if word in KEYWORDS:
                key = word
                if key == "on":
                    layer.on = []
            elif key is None:
                layer.patterns.append(tuple(word.split("/")))
            elif key == "on":
                layer.on.append(word)
            elif key == "uses":
                layer.uses.append(word)
            elif word in ("apart", "acyclic"):
                layer.modules = word
            else:
                raise SystemExit(f"{where}: modules are 'apart' or 'acyclic', not '{word}'")
        if layer.on is None:
            layer.on = [layers[-1].name] if layers else []
        layers.append(layer)
    names = {layer.name for layer in layers}
    for layer in layers:
        for name in layer.on + layer.uses:
            if name not in names:
                raise SystemExit(f"{path}: layer {layer.name} names unknown layer {name}")
    return layers, search, pages, allows


def reach(layers):
    """For each layer, the layers its files may include."""
    by_name = {layer.name: layer for layer in layers}
    below = {}

    def down(name):
        if name not in below:
            below[name] = {name}
            for lower in by_name[name].on:
                below[name] |= down(lower)
        return below[name]

    return {layer.name: down(layer.name) | set(layer.uses) for layer in layers}


def place(parts, layers):
    """(layer, module) of a file, by the pattern with the most exact folders."""
    best, score = None, None
    for layer in layers:
        for pattern in layer.patterns:
            # A "*" stands for a folder, so the file itself must lie deeper.
            if len(parts) < len(pattern) + (pattern[-1] == "*"):
                continue
            if any(p != "*" and p != q for p, q in zip(pattern, parts)):
                continue
            exact = sum(p != "*" for p in pattern)
            if score is None or exact > score:
                module = parts[pattern.index("*")] if "*" in pattern else "/".join(pattern)
                best, score = (layer, module), exact
    return best


def sources(root, skip, pages):
    """Each C++ file, and each script under a page root with that root."""
    for folder, subfolders, names in os.walk(root):
        here = pathlib.Path(folder)
        # Build trees, npm packages and hidden folders hold no source of ours.
        subfolders[:] = sorted(
            d for d in subfolders
            if not d.startswith(".") and d != "node_modules" and (here / d) not in skip
            and not (here == root and (d == "build" or d.startswith("build-"))))
        page = next((p for p in pages if under(here.relative_to(root).parts, p)), None)
        for name in sorted(names):
            suffix = pathlib.Path(name).suffix
            if suffix in SOURCES:
                yield here / name, None
            elif page is not None and suffix in SCRIPTS:
                yield here / name, page


def resolve(root, source, name, search):
    beside = (source.parent / name).resolve()
    if beside.is_file():
        return beside
    for folder in search:
        found = (root / folder / name).resolve()
        if found.is_file():
            return found
    return None  # a system or generated header, no layer of ours


def resolve_import(root, source, name, page):
    base = root.joinpath(*page) / name[2:] if name.startswith("@/") else source.parent / name
    for ending in ENDINGS:
        found = pathlib.Path(os.path.normpath(str(base) + ending))
        if found.is_file():
            return found
    return None  # the bundler's or the compiler's fault, not a layer's


def references(root, source, page, search):
    """(what the file names, its line, the file it reaches or None, the verb)."""
    text = source.read_text(errors="replace")
    if page is None:
        for m in INCLUDE.finditer(text):
            yield m.group(1), text.count("\n", 0, m.start()) + 1, resolve(root, source, m.group(1), search), "include"
    else:
        for m in IMPORT.finditer(text):
            name = m.group(2)
            yield name, text.count("\n", 0, m.start(2)) + 1, resolve_import(root, source, name, page), "import"


def under(parts, prefix):
    return parts[: len(prefix)] == prefix


def rings(edges):
    """Each cycle of the module graph, once, as a list of modules."""
    found, seen = [], set()
    for start in sorted(edges):
        path, stack = [start], [iter(sorted(edges.get(start, ())))]
        while stack:
            step = next(stack[-1], None)
            if step is None:
                stack.pop()
                path.pop()
                continue
            if step == start:
                ring = path[:]
                key = frozenset(ring)
                if key not in seen:
                    seen.add(key)
                    found.append(ring + [start])
            elif step not in path and step > start:
                path.append(step)
                stack.append(iter(sorted(edges.get(step, ()))))
    return found


def check(root, table, skip=()):
    layers, search, pages, allows = read_table(table)
    may = reach(layers)
    page_layers = {layer.name for layer in layers if any(
        under(pattern, p) for pattern in layer.patterns for p in pages)}
    faults, used = [], set()
    module_edges = {}  # (layer, from module) -> {to module: first include seen}
    for source, page in sources(root, [pathlib.Path(s).resolve() for s in skip], pages):
        parts = source.relative_to(root).parts
        here = place(parts, layers)
        if here is None or (page is not None and here[0].name not in page_layers):
            faults.append(f"{'/'.join(parts)}: no layer in {table.name} names this folder")
            continue
        layer, module = here
        for name, number, target, verb in references(root, source, page, search):
            if target is None or not target.is_relative_to(root):
                continue
            to_parts = target.relative_to(root).parts
            there = place(to_parts, layers)
            if there is None:
                continue  # reported as that file's own fault
            to_layer, to_module = there
            if to_layer is layer and to_module == module:
                continue
            allowed = [i for i, a in enumerate(allows) if under(parts, a[0]) and under(to_parts, a[1])]
            if allowed:
                used.update(allowed)
                continue
            line = f'{"/".join(parts)}:{number}: {"#include" if verb == "include" else "import"} "{name}"'
            if to_layer.name not in may[layer.name]:
                faults.append(f"{line}: {layer.name} may not {verb} {to_layer.name} (a layer above it)")
            elif to_layer is layer and layer.modules == "apart":
                faults.append(f"{line}: {module} and {to_module} are both {layer.name} modules; "
                              "what both need moves down a layer")
            elif to_layer is layer and layer.modules == "acyclic":
                module_edges.setdefault(layer.name, {}).setdefault(module, {}).setdefault(to_module, line)
    for name, edges in module_edges.items():
        for ring in rings({m: set(t) for m, t in edges.items()}):
            steps = [edges[a][b] for a, b in zip(ring, ring[1:])]
            faults.append(f"{name} modules include each other in a ring: {' -> '.join(ring)}\n  "
                          + "\n  ".join(steps))
    for i, a in enumerate(allows):
        if i not in used:
            faults.append(f"{table.name}:{a[2]}: nothing in {'/'.join(a[0])} includes {'/'.join(a[1])} "
                          "any more: take it off the allow list")
    return faults


def main(args):
    root = pathlib.Path(args[0]).resolve()
    faults = check(root, root / "cmake" / "layers.txt", args[1:])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
