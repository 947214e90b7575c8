// doubles/fake_runner: the fake Darovo runner program (built from
// doubles/fake_runner/main.cpp). It reads its start line, appends
// {"argv","env","pid","start"} to the file FAKE_RUNNER_RECORD names, and
// plays the script under "fake" in the plan's first step: an array of
// one-key objects, in order:
//   {"line": value}       writes the value as one compact line; every
//                         "{{secret.NAME}}" in its texts becomes the secret
//   {"raw": "text"}       writes the text and a line feed (secrets as above)
//   {"invalid_utf8": 1}   writes a line that is not UTF-8
//   {"stderr": n | "text"} n numbered lines, or the text, on standard error
//   {"sleep_ms": n}
//   {"wait_answer": 1}    reads input until an answer line comes
//   {"exit": code}        exits at once
//   {"grandchild": 1}     starts a process of its group that sleeps until
//                         killed; records {"grandchild": pid}
//   {"overlong": n}       one line n bytes past the engine's line cap
//   {"flood": {"lines", "ids", "bytes"}}  step lines over `ids` step ids,
//                         each output a text of `bytes` bytes
//   {"telegram": "text"}  sendMessage to the start line's Telegram api with
//                         its token, to its first chat; records {"telegram": status line}
//   {"end": "wait" | "ignore" | "stay"}  what follows the script: read the
//                         input and exit at a ground line or its end (wait,
//                         the default); read it and never exit (ignore);
//                         sleep without reading (stay)
// Every input line after the start line is recorded as {"received": line}.
// Without a script it lands at once. Before reading anything:
//   FAKE_RUNNER_NO_READ     any value: sleep, never reading the input
//   FAKE_RUNNER_EXIT_AT_ONCE any value: exit without reading
#pragma once

#include <filesystem>

namespace tessivar::doubles {

std::filesystem::path fake_runner_program();

}  // namespace tessivar::doubles
