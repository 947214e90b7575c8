// spoken_wav: a spoken phrase as a WAV file, made at test time with
// espeak-ng and sox, for tests that feed the microphone's file backend.
#pragma once

#include "platform/run_captured.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {

// espeak-ng opens the sound server's client even when it writes a file, and
// that client keeps files in the home folder: it gets one of its own, with
// no server to find.
inline int run_tool(boost::asio::io_context& io, const std::filesystem::path& home, std::string program,
                    std::vector<std::string> args) {
  process::SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}};
  auto ran = run_coro(io, process::run_captured(std::move(options), std::chrono::seconds(60)));
  if (!ran || !*ran) return -1;
  return (*ran)->status.shell_code();
}

// `phrase` as 48 kHz stereo 32-bit float with `pad` seconds of silence on
// either side, written to `out`; false when a tool failed. `dir` holds the
// tools' files.
inline bool write_spoken_wav(const std::filesystem::path& dir, const std::filesystem::path& out,
                             const std::string& phrase, const std::string& pad = "2") {
  boost::asio::io_context io;
  const std::filesystem::path said = dir / "said.wav";
  if (run_tool(io, dir, "espeak-ng", {"-w", said.string(), phrase}) != 0) return false;
  return run_tool(io, dir, "sox",
                  {said.string(), "-e", "floating-point", "-b", "32", "-c", "2", "-r", "48000", out.string(), "pad",
                   pad, pad}) == 0;
}

}  // namespace tessivar::testing
