/*
 * Runs the fake program as a child process and exchanges data with it through files: the scenario
 * goes out in one, and the ".requests" and ".starts" files beside it come back. start() stops an
 * earlier child, waits for the port, spawns the program and polls until the version route answers
 * from that very process. child_ holds the process until stop() or the destructor ends it. The
 * readers parse their files afresh on each call, so they work after the child has gone too.
 */
#include "doubles/fake_runtime.hpp"

#include "json/value.hpp"
#include "net/loopback_get.hpp"
#include "ollama/ollama.hpp"
#include "platform/port_owner.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#ifndef TESSIVAR_FAKE_RUNTIME_PROGRAM
#error "the build names the fake runtime program"
#endif

namespace tessivar::doubles {

namespace {

// A file that does not exist reads as empty text, so the readers below return an empty list before
// the first request or start.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the coroutine on a private io_context until it completes, which turns it into a blocking
// call and keeps the captured status alive. A failed request leaves no status and counts as no
// answer.
bool answers(std::uint16_t port) {
  boost::asio::io_context io;
  std::optional<unsigned> status;
  boost::asio::co_spawn(io, net::loopback_get_status(port, "/api/version", std::chrono::milliseconds(500)),
                        [&](std::exception_ptr, std::optional<unsigned> s) { status = s; });
  io.run();
  return status && *status == 200;
}

}  // namespace

// The record path must be the scenario path plus ".requests", the name the program builds for
// itself. `dir` has to exist already; an empty scenario is written at once so that the file is
// there before any start.
FakeRuntime::FakeRuntime(std::filesystem::path dir)
    : scenario_(dir / "runtime-scenario.json"), record_(dir / "runtime-scenario.json.requests") {
  write_scenario(nlohmann::json::object());
}

FakeRuntime::~FakeRuntime() { stop(); }

std::filesystem::path FakeRuntime::program() { return TESSIVAR_FAKE_RUNTIME_PROGRAM; }

std::optional<std::filesystem::path> FakeRuntime::copy_as_runtime(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto target = folder / ollama::kProgramName;
  // An error from creating the folder needs no check of its own, because the copy then fails.
  // Overwriting lets a test install twice.
  if (!std::filesystem::copy_file(program(), target, std::filesystem::copy_options::overwrite_existing, ec))
    return std::nullopt;
  return target;
}

bool FakeRuntime::install(const std::filesystem::path& runtime_dir, Place place) {
  auto folder = runtime_dir / ("ollama-" + std::string(ollama::kVersion));
  if (place == Place::Bin) folder /= "bin";
  return copy_as_runtime(folder).has_value();
}

void FakeRuntime::write_scenario(const nlohmann::json& scenario) {
  // A rename, so the running program never reads half a file.
  auto temp = scenario_;
  temp += ".tmp";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the rename.
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << json::write_compact(scenario);
  std::error_code ec;
  std::filesystem::rename(temp, scenario_, ec);
}

bool FakeRuntime::start(std::uint16_t port, const std::filesystem::path& log, std::chrono::milliseconds limit,
                        const std::filesystem::path& program) {
  // Our own earlier child would otherwise hold the port throughout the wait below.
  stop();
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  // A runtime this test started before (its own, or an engine's child) may
  // still hold the port: wait for it to go, rather than fail to bind and
  // have the old one answer.
  auto free_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This wait has its own 30 seconds, apart from `limit`, which starts counting after the spawn.
  // If the port is still held by then, the spawn is tried anyway.
  while (platform::port_owner(port) && std::chrono::steady_clock::now() < free_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  process::SpawnOptions options;
  options.program = program;
  options.args = {"serve"};
  options.env = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)}, {kFakeRuntimeScenarioEnv, scenario_.string()}};
  options.out = process::Stdio::append_to(log);
  options.err = process::Stdio::append_to(log);
  // A test binary that dies (a failed assertion beside a running thread
  // terminates it) must not leave the double holding the runtime's port for
  // every test after it.
  options.die_with_parent = true;
  auto child = process::spawn(options);
  if (!child) return false;
  child_ = std::make_unique<process::Child>(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round, so a program that exits early fails the start at once instead of
    // using up the limit.
    if (child_->try_wait()) return false;
    // Only this child's answers count: a listener of another run is not ours.
    if (answers(port)) return platform::port_owner(port) == child_->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout child_ is kept, so the process goes on until stop() or the destructor.
  return false;
}

bool FakeRuntime::start() { return start(ollama::port(), ollama::log_path()); }

// Does nothing without a child, which lets start() and the destructor call it unconditionally. The
// wait after the kill is bounded at five seconds, and its result is ignored.
void FakeRuntime::stop() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait_for(std::chrono::seconds(5));
  child_.reset();
}

std::vector<RuntimeRequest> FakeRuntime::requests() const {
  std::vector<RuntimeRequest> out;
  std::istringstream lines(slurp(record_));
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    // Lines that are not a whole JSON object are skipped, such as one the program is still
    // writing.
    if (!value || !value->is_object()) continue;
    out.push_back({value->value("method", ""), value->value("path", ""), value->value("body", ""),
                   value->value("target", ""), value->value("headers", std::vector<std::string>{})});
  }
  return out;
}

std::vector<RuntimeRequest> FakeRuntime::requests(std::string_view path) const {
  std::vector<RuntimeRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::vector<RuntimeStart> FakeRuntime::starts() const {
  std::vector<RuntimeStart> out;
  // This file gains a line per start and is not touched by clear_requests(), so restarts add up.
  std::istringstream lines(slurp(scenario_.string() + ".starts"));
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    out.push_back({value->value("argv", std::vector<std::string>{}), value->value("cwd", ""),
                   value->value("env", std::vector<std::string>{})});
  }
  return out;
}

std::optional<std::uint32_t> FakeRuntime::pid() const {
  // child_ stays set after the process exits by itself, so its state is asked as well.
  if (!child_ || child_->try_wait()) return std::nullopt;
  return child_->pid();
}

void FakeRuntime::clear_requests() {
  std::error_code ec;
  // May be called while the program runs: it opens the record anew for each request and creates it
  // when absent.
  std::filesystem::remove(record_, ec);
}

}  // namespace tessivar::doubles
