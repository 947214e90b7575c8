#!/usr/bin/env python3
"""Runs check_layers over small trees, one fault each, so a check that has
stopped seeing a kind of fault fails here rather than passing in silence.
The tree holds C++ files and a small page of scripts (web/)."""
import pathlib
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_layers  # noqa: E402

TABLE = """
search core engine tests
base     core/base
files    core/files
domain   core/*              modules acyclic
api      engine/api
feature  engine/*            modules apart
main     engine/main
hub      hub/*               on domain   modules acyclic
support  tests/support       on main
core_tests core/tests        on domain   uses support
page web
web_ui   web/ui              on
web_lib  web/lib
web_feature web/features/*   modules apart
web_app  web/app
allow engine/api/table.cpp engine/chat
"""

# Every file of the tree, each including what its layer may.
CLEAN = {
    "core/base/result.hpp": [],
    "core/files/state.cpp": ["base/result.hpp", "state.hpp"],
    "core/files/state.hpp": [],
    "core/account/account.cpp": ["files/state.hpp", "clients/clients.hpp"],
    "core/clients/clients.hpp": ["base/result.hpp"],
    "engine/api/table.cpp": ["chat/chat.hpp"],  # on the allow list
    "engine/chat/chat.hpp": ["api/frame.hpp", "account/account.hpp"],
    "engine/api/frame.hpp": [],
    "engine/main/serve.cpp": ["chat/chat.hpp"],
    "hub/shell/shell.cpp": ["account/account.hpp", "../chat/view.hpp"],
    "hub/chat/view.hpp": [],
    "tests/support/engine.hpp": ["main/serve.cpp"],
    "core/tests/account_test.cpp": ["support/engine.hpp", "account/account.hpp", "gtest/gtest.h"],
    "web/ui/button.tsx": ["./controls.css", "react"],
    "web/ui/controls.css": [],
    "web/lib/bridge.ts": ["@/ui/button", "../ui/controls.css"],
    "web/features/chat/chat.tsx": ["@/lib/bridge", "../../ui/button.tsx", "./part"],
    "web/features/chat/part.ts": [],
    "web/features/apps/index.ts": ["@/lib/bridge"],
    "web/app/main.tsx": ["@/features/chat/chat", "../features/apps", "@/ui/button"],
    # Scripts outside the page are not read.
    "tests/clients/run.mjs": ["../../engine/main/serve.cpp"],
}

# (what the case adds or replaces, a text each fault must hold)
CASES = {
    "clean": ({}, []),
    "a file includes a layer above": (
        {"core/files/state.cpp": ["account/account.cpp"]},
        ['core/files/state.cpp:1: #include "account/account.cpp": files may not include domain']),
    "a feature module includes another": (
        {"engine/voice/voice.cpp": ["chat/chat.hpp"]},
        ["engine/voice/voice.cpp", "voice and chat are both feature modules"]),
    "domain modules include each other": (
        {"core/clients/clients.hpp": ["account/account.cpp"]},
        ["domain modules include each other in a ring: account -> clients -> account"]),
    "a ring through three modules": (
        {"core/clients/clients.hpp": ["usage/usage.hpp"], "core/usage/usage.hpp": ["account/account.cpp"]},
        ["ring: account -> clients -> usage -> account"]),
    "the hub includes the engine": (
        {"hub/shell/shell.cpp": ["api/frame.hpp"]},
        ["hub/shell/shell.cpp", "hub may not include api"]),
    "uses gives a layer without what lies below it": (
        {"core/tests/account_test.cpp": ["main/serve.cpp"]},
        ["core_tests may not include main"]),
    "an allow entry nothing needs": (
        {"engine/api/table.cpp": []},
        ["nothing in engine/api/table.cpp includes engine/chat any more"]),
    "a file no layer names": (
        {"scripts/tool.cpp": []},
        ["scripts/tool.cpp: no layer"]),
    "a page script imports a layer above, by @/": (
        {"web/ui/button.tsx": ["./controls.css", "@/lib/bridge"]},
        ['web/ui/button.tsx:2: import "@/lib/bridge": web_ui may not import web_lib']),
    "a feature imports another, by a relative path to its index": (
        {"web/features/chat/part.ts": ["../apps"]},
        ['web/features/chat/part.ts:1: import "../apps"', "chat and apps are both web_feature modules"]),
    "an import over several lines": (
        {"web/lib/bridge.ts": 'import {\n  main,\n  type Main,\n} from "../app/main";\n'},
        ['web/lib/bridge.ts:4: import "../app/main": web_lib may not import web_app']),
    "an export from and an import()": (
        {"web/ui/button.tsx": 'export { a } from "./controls.css";\nconst chat = () => import("@/features/chat/chat");\n'},
        ['web/ui/button.tsx:2: import "@/features/chat/chat": web_ui may not import web_feature']),
    "a page script no page layer names": (
        {"web/tools/make.mjs": []},
        ["web/tools/make.mjs: no layer"]),
}


class CheckLayers(unittest.TestCase):
    def test_each_kind_of_fault(self):
        for name, (change, expected) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                (root / "cmake").mkdir()
                (root / "cmake/layers.txt").write_text(TABLE)
                for path, includes in {**CLEAN, **change}.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    if isinstance(includes, str):
                        text = includes
                    elif path.startswith(("web/", "tests/clients/")):
                        text = "".join(f'import {{ x }} from "{i}";\n' for i in includes)
                    else:
                        text = "".join(f'#include "{i}"\n' for i in includes)
                    (root / path).write_text(text)
                faults = check_layers.check(root, root / "cmake/layers.txt")
                self.assertEqual(len(faults), 1 if expected else 0, faults)
                for text in expected:
                    self.assertIn(text, faults[0])


if __name__ == "__main__":
    unittest.main()
