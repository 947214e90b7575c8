// doubles/fake_runtime: starts and stops the fake local runtime (the program
// built from doubles/fake_runtime/main.cpp), writes its scenario and reads
// back what it received. Tests of code that starts the runtime itself copy
// the program into the runtime folder with install() and point the
// scenario variable at the file; the engine's child inherits it.
//
// The scenario, a JSON object; every member may be left out:
//   "version":   text of GET /api/version, default "0.35.1"
//   "models":    [{"name", "size" (bytes), "show": the /api/show reply}]
//                (a show reply without "capabilities" / "model_info" gets
//                ["completion"] / {})
//   "loaded":    names in GET /api/ps at start
//   "gpus":      [{"name", "description", "library" (default "cuda"),
//                  "type" (default "discrete"), "total", "available"
//                  (size texts such as "24.0 GiB")}], written at start as
//                the runtime's "inference compute" lines
//   "log_lines": further raw lines written at start
//   "log_path":  a file the lines are appended to besides standard error
//   "replies":   rules tried in order before the normal answer:
//                {"path", "method"?, "body_contains"?, "times"?,
//                 "delay_ms"?, "status"?, "body"?, "content_type"?,
//                 "hang_up"?}; a rule with uses left sleeps delay_ms, then
//                closes the connection without an answer when it hangs up,
//                answers status + body (with content_type when given) when
//                it has a status, else the normal answer
//   "pulls":     {"<model>": {"lines": raw texts, "delay_ms"?}}: what
//                POST /api/pull streams for that model (lines keep their
//                own line feeds, or lack them); each text goes out in two
//                writes, delay_ms (default 20) before each. Other models get
//                two layers, "sha256:aaa" and "sha256:bbb" of 100 bytes each
//                at 0, 50 and 100, then "success". A pull that streamed a
//                "success" line adds the model to /api/tags.
//   "openai":    how POST /v1/chat/completions, /v1/completions and
//                /v1/embeddings answer (only for models the runtime has,
//                else 404): {"pieces": the answer's content pieces (default
//                "Hello", " there"), "usage": the reported counts (default
//                12 prompt tokens and one per piece; false for none),
//                "delay_ms": the pause before each streamed event, "split":
//                each event in two writes (default true), "crlf": events
//                end in CRLF, "drop_after": the connection closes after
//                this many events, unfinished}. A stream sends its usage
//                event only when stream_options.include_usage is true.
//   "fast":      true: the file is read once and no request is recorded
//                (for measuring)
//   "exit_at_start": the program exits at once with this code
//   "sticky":    loaded names that stay in GET /api/ps after their unload
//   "bare_unload": loaded names (with ":latest") that unload only when the
//                request names them without ":latest"
//   "never_bind": true: the program runs but never listens
// Every start appends {"argv", "cwd", "env": the OLLAMA_* and LLAMA_ARG_*
// variables in environment order} to "<scenario>.starts", exit_at_start
// and never_bind included.
// The file is read again whenever it changes (rule uses start over); models
// come from the first reading only. Created and loaded models live in
// memory: POST /api/create adds "model" copied from "from" (its "num_ctx"
// is the context /api/ps reports), POST /api/generate with {"model"} loads
// and with "keep_alive": 0 unloads, DELETE /api/delete {"model"} removes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::process {
class Child;
}  // namespace tessivar::process

namespace tessivar::doubles {

inline constexpr const char* kFakeRuntimeScenarioEnv = "TESSIVAR_FAKE_RUNTIME_SCENARIO";

// What one start of the program saw.
struct RuntimeStart {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;  // "NAME=value"
};

struct RuntimeRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::string target;                // as sent, query included
  std::vector<std::string> headers;  // the header names, as sent
};

class FakeRuntime {
 public:
  // Keeps its scenario and request record in `dir`.
  explicit FakeRuntime(std::filesystem::path dir);
  ~FakeRuntime();  // stops the program when it runs
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  // The built program.
  static std::filesystem::path program();
  // Copies the program to <folder>/ollama (a copy, not a link, so the
  // process's executable is named like the runtime's); its path, or nothing.
  static std::optional<std::filesystem::path> copy_as_runtime(const std::filesystem::path& folder);
  // The copy where the installer puts the runtime: the versioned folder in
  // `runtime_dir`, or its bin/ folder.
  enum class Place { Top, Bin };
  static bool install(const std::filesystem::path& runtime_dir, Place place = Place::Top);

  // Replaces the scenario file atomically; a running program picks it up at
  // its next request.
  void write_scenario(const nlohmann::json& scenario);
  const std::filesystem::path& scenario_path() const { return scenario_; }

  // Starts `program serve` on 127.0.0.1:<port> with the scenario, its
  // output appended to `log`, and waits until /api/version answers (at most
  // `limit`: the sanitizer build takes seconds to start on a loaded machine).
  // False when it exited or never answered.
  bool start(std::uint16_t port, const std::filesystem::path& log,
             std::chrono::milliseconds limit = std::chrono::seconds(30),
             const std::filesystem::path& program = FakeRuntime::program());
  // On the runtime's port (ollama::port(), a free one in the runtime-port
  // tests), its output in ollama::log_path() (as the engine would have it).
  bool start();
  void stop();

  // Every request received so far, in arrival order; `path` filters.
  std::vector<RuntimeRequest> requests() const;
  std::vector<RuntimeRequest> requests(std::string_view path) const;
  // Forgets the requests recorded so far.
  void clear_requests();
  // Every start of the program with this scenario, in order.
  std::vector<RuntimeStart> starts() const;
  // The process start() started, while it runs.
  std::optional<std::uint32_t> pid() const;

 private:
  std::filesystem::path scenario_;
  std::filesystem::path record_;
  std::unique_ptr<process::Child> child_;
};

}  // namespace tessivar::doubles
