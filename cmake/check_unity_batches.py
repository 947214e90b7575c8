#!/usr/bin/env python3
"""Finds file-local constants that a later file of the same unity batch sees.

In a batch, a constant declared in one file's anonymous namespace is in scope
in every later file, and inside a later file's own anonymous namespace it
hides a header's constant of the same name without any diagnostic (a timeout
of 20 s read where 3 s was meant). Functions and types that clash fail to
compile; constants do not, so they are checked here.

Usage: check_unity_batches.py BUILD_DIR   (exit 1 and a line per clash)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^#include "([^"]+)"$', re.M)
TOKEN = re.compile(r"[A-Za-z_]\w*")
# A variable declared const or constexpr: its name is the last word before
# its initialiser or array bound.
CONSTANT = re.compile(r"\b(?:constexpr|const)\b[^;(){}=]*?\b([A-Za-z_]\w*)\s*(?:\{|=|\[)")


def strip(text):
    """The code without comments, string and character literals."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2)
            i = n if i < 0 else i + 2
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(code):
    """The constants declared directly in the file's anonymous namespaces,
    each with its enclosing named namespace, and every named namespace the
    file opens."""
    constants, spaces = set(), set()
    stack = []  # per open brace: the namespace it opens ("" anonymous), or None
    pos = 0
    for m in re.finditer(r"\bnamespace\s+([\w:]+)\s*\{|\bnamespace\s*\{|[{}]", code):
        if stack and stack[-1] == "":
            for c in CONSTANT.finditer(code, pos, m.end()):
                constants.add((c.group(1), "::".join(n for n in stack if n)))
        if m.group(0) == "}":
            if stack:
                stack.pop()
        elif m.group(0) == "{":
            stack.append(None)
        else:
            stack.append(m.group(1) or "")
            if m.group(1):
                spaces.add("::".join(n for n in stack if n))
        pos = m.end()
    return constants, spaces


def main(build):
    clashes = []
    for batch in sorted(pathlib.Path(build).glob("**/unity/*/batch_*.cpp")):
        seen = {}  # constant -> (its namespace, the file that declared it)
        for relative in INCLUDE.findall(batch.read_text()):
            source = (batch.parent / relative).resolve()
            code = strip(source.read_text())
            constants, spaces = scan(code)
            for name in sorted(set(TOKEN.findall(code)) & seen.keys()):
                space, where = seen[name]
                # Seen only where the later file opens that namespace or one inside it.
                if any(s == space or s.startswith(space + "::") for s in spaces):
                    clashes.append(f"{source}: '{name}' is file-local in {where} too (same batch {batch.name})")
            for name, space in constants:
                seen.setdefault(name, (space, source))
    for line in clashes:
        print(line)
    return 1 if clashes else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
