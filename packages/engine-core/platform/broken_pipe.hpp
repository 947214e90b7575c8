// platform/broken_pipe: what a write to a pipe whose reader has gone does to
// the process. By default the kernel ends the process with SIGPIPE; a
// program that writes to its children (MCP servers) must get EPIPE instead.
#pragma once

namespace tessivar::platform {

// Ignores SIGPIPE for the whole process, so such a write fails with EPIPE.
// Call it before any thread starts. An ignored signal would stay ignored
// across exec, but process::spawn puts every signal back to its default in
// the child.
void ignore_broken_pipe();

}  // namespace tessivar::platform
