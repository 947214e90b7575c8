#!/usr/bin/env python3
"""Checks the C++ sources for forms that have their one home elsewhere, so a
twin written again fails the test command instead of growing unseen:

- in the programs' code (not tests, doubles or benchmarks):
  - a hand-written ASCII range (c >= 'a', '0' <= c, c < 'A') outside
    base/ascii: the letter, digit and hex classes live there;
  - nlohmann's parse or dump outside json/: engine and hub input and output
    go through our reader and writer;
- an empty catch: a failure is handled, logged or passed on, never dropped
  unsaid (a catch that only drops it says why in a comment).

Usage: check_sources.py SOURCE_DIR   (exit 1 and a line per fault)
"""
import pathlib
import re
import sys

ROOTS = ["packages/engine-core", "engine", "hub", "tests", "bench"]
SOURCES = {".cpp", ".hpp", ".h", ".cc", ".inc"}
SKIP = {"node_modules", "front"}
ASCII_HOME = "packages/engine-core/base/ascii."
JSON_HOME = "packages/engine-core/json/"
# Folders whose code is no part of the programs.
NOT_PROGRAM = re.compile(r"(^|/)(tests|fuzz|bench)(/|$)|^tests")

CHAR = r"'[0-9A-Za-z]'"
ASCII_RANGE = re.compile(rf"(?<![<>])[<>]=?\s*{CHAR}|{CHAR}\s*[<>]=?(?![<>=])")
NLOHMANN = re.compile(r"\bnlohmann::(ordered_)?json::parse\s*\(|\.dump\s*\(")
EMPTY_CATCH = re.compile(r"\bcatch\s*\([^()]*\)\s*\{\s*\}")


def strip_comments_and_strings(text, keep_comments=False):
    """The text with comments and string literals blanked (lines kept), so a
    comment's example or a literal's bytes never count. Char literals stay;
    `keep_comments` keeps the comments as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if keep_comments and (text.startswith("//", i) or text.startswith("/*", i)):
            j = text.find("\n" if text.startswith("//", i) else "*/", i + 2)
            j = n if j < 0 else j + (0 if text.startswith("//", i) else 2)
            out.append(text[i:j])
            i = j
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        raw = re.match(r'R"([^()\\ ]{0,16})\(', text[i:i + 20])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + raw.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
            continue
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append('""')
            i = j + 1
            continue
        if c == "'":
            m = re.match(r"'(\\.[^']*|[^'\\\n])'", text[i:i + 12])
            if m:
                out.append(m.group(0))
                i += len(m.group(0))
                continue
        out.append(c)
        i += 1
    return "".join(out)


def faults_in(rel, text):
    code = strip_comments_and_strings(text)

    def line_of(pos):
        return code.count("\n", 0, pos) + 1

    found = []
    program = not NOT_PROGRAM.search(rel.rsplit("/", 1)[0])
    if program and not rel.startswith(ASCII_HOME):
        for m in ASCII_RANGE.finditer(code):
            found.append((line_of(m.start()), "a hand-written ASCII range: use base/ascii"))
    if program and not rel.startswith(JSON_HOME):
        for m in NLOHMANN.finditer(code):
            found.append((line_of(m.start()), "nlohmann parse or dump outside json/: use our reader and writer"))
    # A catch whose comment says why nothing more is done is no empty one.
    for m in EMPTY_CATCH.finditer(strip_comments_and_strings(text, keep_comments=True)):
        found.append((line_of(m.start()), "an empty catch: handle, log or pass the failure on"))
    return sorted(set(found))


def check(root):
    faults = []
    for top in ROOTS:
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            if any(part in SKIP for part in pathlib.PurePosixPath(rel).parts) and not rel.startswith("bench/front"):
                continue
            text = path.read_text(errors="replace")
            faults += [f"{rel}:{line}: {what}" for line, what in faults_in(rel, text)]
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(pathlib.Path(argv[1]))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
