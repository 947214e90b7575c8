#!/usr/bin/env python3
"""Runs check_sources over small trees, one fault each, so a check that has
stopped seeing a kind of fault fails here rather than passing in silence."""
import pathlib
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_sources  # noqa: E402

CLEAN = {
    "packages/engine-core/base/ascii.hpp": "constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }\n",
    "packages/engine-core/json/value.cpp": "std::string f(const nlohmann::json& v) { return v.dump(); }\n",
    "engine/tests/thing_test.cpp": "auto v = nlohmann::json::parse(body); bool d = c >= 'a';\n",
    "engine/thing/thing.cpp": (
        "// c >= 'a' in a comment counts for nothing, and so does \"x.dump()\" in a literal\n"
        "bool shifted(char c) { out << 'a'; return c == 'a' || c >> 2; }\n"
        "void f() {\n  try {\n    g();\n  } catch (...) {\n    // The caller goes on either way.\n  }\n}\n"
    ),
}

FAULTS = [
    ("a range by hand", "engine/thing/bad.cpp", "bool f(char c) { return c >= 'a' && c <= 'z'; }\n",
     "engine/thing/bad.cpp:1: a hand-written ASCII range"),
    ("a range with the literal first", "hub/chat/bad.cpp", "bool f(char c) {\n  return '0' <= c;\n}\n",
     "hub/chat/bad.cpp:2: a hand-written ASCII range"),
    ("dump outside json/", "packages/engine-core/ollama/bad.cpp", "auto s = value.dump();\n",
     "packages/engine-core/ollama/bad.cpp:1: nlohmann parse or dump"),
    ("parse outside json/", "engine/gateway/bad.cpp", "auto v = nlohmann::json::parse(text);\n",
     "engine/gateway/bad.cpp:1: nlohmann parse or dump"),
    ("an empty catch", "tests/support/bad.cpp", "void f() {\n  try { g(); } catch (const std::exception&) {\n  }\n}\n",
     "tests/support/bad.cpp:2: an empty catch"),
]


def make_tree(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckSources(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as d:
            make_tree(pathlib.Path(d), CLEAN)
            self.assertEqual(check_sources.check(pathlib.Path(d)), [])

    def test_each_fault_is_named(self):
        for name, rel, text, expected in FAULTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                make_tree(pathlib.Path(d), {**CLEAN, rel: text})
                faults = check_sources.check(pathlib.Path(d))
                self.assertEqual(len(faults), 1, faults)
                self.assertTrue(faults[0].startswith(expected), faults)


if __name__ == "__main__":
    unittest.main()
