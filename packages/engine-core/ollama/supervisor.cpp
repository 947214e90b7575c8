#include "ollama/supervisor.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "files/state_file.hpp"
#include "net/loopback_post.hpp"
#include "ollama/models.hpp"
#include "ollama/ollama.hpp"
#include "ollama/unload.hpp"
#include "paths/paths.hpp"
#include "platform/folder_watch.hpp"
#include "platform/port_owner.hpp"
#include "platform/proc_fs.hpp"
#include "platform/process.hpp"
#include "platform/run_mark.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/runtime.hpp"
#include "storage/moving.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace tessivar::ollama {

namespace asio = boost::asio;

namespace {

// How long a call's answer vouches for our child without a new version call.
constexpr std::chrono::milliseconds kRecentAnswer{2000};

asio::awaitable<void> sleep(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// The runtime's own variables, in this order; each replaces an inherited one.
std::vector<std::pair<std::string, std::optional<std::string>>> runtime_environment(
    const std::filesystem::path& models) {
  return {
      {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port())},
      {"OLLAMA_MODELS", models.string()},
      {"OLLAMA_KEEP_ALIVE", "30m"},
      {"OLLAMA_VULKAN", "1"},
      {"OLLAMA_MAX_LOADED_MODELS", "3"},
      {"OLLAMA_NOPRUNE", "1"},
      {"LLAMA_ARG_CTX_CHECKPOINTS", "6"},
      {"LLAMA_ARG_CACHE_RAM", "2048"},
  };
}

Status<std::string> make_folder(const std::filesystem::path& folder, std::string_view what) {
  if (auto made = files::create_folders(folder); !made)
    return Err("Could not create the " + std::string(what) + " folder: " + std::move(made).error());
  return Ok{};
}

// Everything of a start that touches the disk and the process table; runs
// on the pool, so the child's death signal is tied to a lasting thread.
Status<std::string> start_child(LocalRuntime& runtime) {
  auto exe = exe_path(runtime_folder());
  if (!exe) {
    runtime.install.note_changed();
    return Err(std::string(kNotInstalledMessage));
  }
  std::filesystem::path models = paths::models_dir();
  if (auto made = make_folder(models, "models"); !made) return made;
  if (auto made = make_folder(paths::logs_dir(), "logs"); !made) return made;
  // Emptied here, then appended to by both streams: the log holds this
  // start's output only.
  std::filesystem::path log = log_path();
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err("Could not create the runtime log: " + os_error::last());
  ::close(fd);

  process::SpawnOptions options;
  options.program = *exe;
  options.args = {"serve"};
  options.env = runtime_environment(models);
  options.env.push_back(process::run_mark::helper_env());
  options.cwd = runtime_folder();
  options.out = process::Stdio::append_to(log);
  options.err = process::Stdio::append_to(log);
  options.grouping = process::Grouping::OwnGroup;
  options.die_with_parent = true;
  return runtime.spawn_child(options);
}

// After a stale runtime was ended: true once the port falls silent.
asio::awaitable<bool> port_went_quiet(const StartTiming& timing) {
  for (unsigned i = 0; i < timing.quiet_checks; ++i) {
    if (!co_await ping()) co_return true;
    if (i + 1 < timing.quiet_checks) co_await sleep(timing.interval);
  }
  co_return false;
}

Err<Failure> not_started(std::string message, FailureKind kind = FailureKind::unavailable) {
  return Err(Failure{kind, std::string(kNotStarted), std::move(message)});
}

asio::awaitable<Status<std::string>> wait_ready(LocalRuntime& runtime) {
  for (unsigned i = 0; i < runtime.timing.ready_checks; ++i) {
    co_await sleep(runtime.timing.interval);
    if (co_await ping()) {
      runtime.note_answered();
      co_return Ok{};
    }
    if (!runtime.child_running()) co_return Err(std::string(kStoppedMessage));
  }
  co_return Err(std::string(kNoAnswerMessage));
}

// Something answers on the port while no child of ours runs. A stale
// runtime (a program named ollama) is ended so ours can take its place;
// anything else, or an owner we cannot see, is used as it is. True when the
// port is free for our own child.
// The port table, the owner's program and the tree walk read /proc: on the
// blocking pool.
asio::awaitable<bool> take_over_port(LocalRuntime& runtime) {
  bool ended = co_await runtime::on_pool(runtime.pool, [] {
    auto owner = port_owner(port());
    if (!owner) return false;
    auto exe = platform::read_proc_exe(static_cast<pid_t>(*owner));
    if (!exe || !is_runtime_program(*exe)) return false;
    process::kill_tree(*owner);
    return true;
  });
  if (!ended) co_return false;
  co_return co_await port_went_quiet(runtime.timing);
}

}  // namespace

namespace {

// The folder itself when it exists, else the nearest one above it that
// does: its watch sees the missing folder being made.
std::filesystem::path nearest_existing(std::filesystem::path folder) {
  for (;;) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec) || !folder.has_relative_path()) return folder;
    folder = folder.parent_path();
  }
}

}  // namespace

InstallState::InstallState() = default;
InstallState::~InstallState() = default;

bool InstallState::installed() {
  std::lock_guard lock(mu_);
  // The data folder's move is a save of the cached location: no disk.
  bool moved = location_ != paths::read_location();
  // No watch (the system has none to give) looks every time.
  if (stale_ || moved || !watch_ || watch_->changed()) look();
  return installed_;
}

void InstallState::note_changed() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

void InstallState::look() {
  location_ = paths::read_location();
  std::filesystem::path folder = runtime_folder();
  std::vector<std::filesystem::path> watched = {nearest_existing(folder), nearest_existing(folder / "bin")};
  watch_ = platform::watch_folders(watched);
  installed_ = exe_path(folder).has_value();
  stale_ = false;
}

LocalRuntime::LocalRuntime(asio::thread_pool& pool, std::shared_ptr<const storage::MoveState> moves, StartTiming timing)
    : pool(pool), moves(std::move(moves)), timing(timing), start_lock(std::make_unique<runtime::AsyncMutex>()) {}

LocalRuntime::~LocalRuntime() = default;

bool LocalRuntime::child_running() {
  std::lock_guard lock(child_mutex_);
  return child_ && !child_->try_wait();
}

// Our child answered since its start, something of it answered a moment
// ago, and it has not exited. The recent answer keeps a child that hangs
// from being trusted for longer than that.
bool LocalRuntime::child_answered() {
  return answered_.load() && net::loopback_answered_within(port(), kRecentAnswer) && child_running();
}

std::optional<std::vector<std::string>> ResidentRecord::standing() const {
  std::lock_guard lock(mu_);
  if (!known_ || changes_ != memory_changes() || std::chrono::steady_clock::now() - noted_at_ >= kResidentFor)
    return std::nullopt;
  return names_;
}

void ResidentRecord::note_read(std::vector<std::string> names, std::uint64_t changes_at_start) {
  std::lock_guard lock(mu_);
  if (changes_at_start != memory_changes()) return;
  names_ = std::move(names);
  changes_ = changes_at_start;
  noted_at_ = std::chrono::steady_clock::now();
  known_ = true;
}

void ResidentRecord::note_loaded(std::string name) {
  std::lock_guard lock(mu_);
  names_.assign(1, std::move(name));
  changes_ = memory_changes();
  noted_at_ = std::chrono::steady_clock::now();
  known_ = true;
}

void ResidentRecord::forget() {
  std::lock_guard lock(mu_);
  known_ = false;
}

asio::awaitable<std::vector<std::string>> read_resident(LocalRuntime& runtime) {
  std::uint64_t changes = memory_changes();
  auto names = co_await loaded_model_names(kLoadedListLimit);
  if (!names) {
    runtime.resident.forget();
    co_return std::vector<std::string>{};
  }
  runtime.resident.note_read(*names, changes);
  co_return std::move(*names);
}

void LocalRuntime::note_answered() { answered_ = true; }

void LocalRuntime::forget_answered() { answered_ = false; }

std::optional<std::uint32_t> LocalRuntime::child_pid() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

Status<std::string> LocalRuntime::spawn_child(const process::SpawnOptions& options) {
  std::lock_guard lock(child_mutex_);
  // A child that still runs did not answer the ping: it goes first, so the
  // new one finds the port free.
  if (child_ && !child_->try_wait()) {
    child_->kill();
    (void)child_->wait();
  }
  auto started = process::spawn(options);
  if (!started) return Err("Could not start the local runtime: " + os_error::text(started.error().os_error));
  child_ = std::move(*started);
  answered_ = false;
  note_memory_change();
  other_server_ = false;
  // Connections kept to the old server would only meet its end.
  net::loopback_forget(port());
  return Ok{};
}

void LocalRuntime::stop_child() {
  std::lock_guard lock(child_mutex_);
  std::optional<process::Child> child = std::exchange(child_, std::nullopt);
  answered_ = false;
  note_memory_change();
  if (!child) return;
  child->kill();
  (void)child->wait();
  net::loopback_forget(port());
}

asio::awaitable<Status<Failure>> ensure_running(LocalRuntime& runtime) {
  // Read without waiting, before the lock: a move refuses every start.
  if (runtime.moves->moving()) co_return not_started(std::string(storage::kMovingMessage), FailureKind::conflict);
  // Our own child answered since its start, the runtime answered a moment
  // ago and the child has not exited: asking its version again could only
  // say the same. No start runs meanwhile, since a start clears the mark
  // before its child exists.
  if (runtime.child_answered()) co_return Ok{};
  runtime::Permit held = co_await runtime.start_lock->acquire();
  if (!held) co_return Err(runtime::cancelled_failure(std::string(kNotStarted)));

  if (co_await ping()) {
    if (runtime.child_running()) {
      runtime.note_answered();
      co_return Ok{};
    }
    if (!co_await take_over_port(runtime)) {
      runtime.note_other_server();
      co_return Ok{};
    }
  }
  // The pool hands back a plain value: the failure's sentence, if any.
  auto failed = co_await runtime::on_pool(runtime.pool, [&runtime]() -> std::optional<std::string> {
    auto started = start_child(runtime);
    if (!started) return std::move(started).error();
    return std::nullopt;
  });
  if (failed) co_return not_started(std::move(*failed));
  auto ready = co_await wait_ready(runtime);
  if (!ready) co_return not_started(std::move(ready).error());
  co_return Ok{};
}

void stop_runtime(LocalRuntime& runtime) { runtime.stop_child(); }

asio::awaitable<bool> is_running(LocalRuntime& runtime) {
  if (runtime.child_answered()) co_return true;
  if (runtime.keeps_other_server() || runtime.child_running()) co_return co_await ping();
  co_return false;
}

std::optional<std::uint32_t> port_owner(std::uint16_t port) { return platform::port_owner(port); }

bool is_runtime_program(const std::filesystem::path& exe) { return platform::is_program(exe, kProgramName); }

}  // namespace tessivar::ollama
