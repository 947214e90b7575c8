// ollama/supervisor: the one runtime process this engine runs. Owns
// LocalRuntime (the child slot, the start lock, the install state and the
// record of the models in memory), the
// lazy start with its fixed command line and environment, the takeover of a
// stale runtime that holds the port, the readiness wait, and the stop.
#pragma once

#include "base/failure.hpp"
#include "base/result.hpp"
#include "platform/spawn.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}
namespace tessivar::runtime {
class AsyncMutex;
}
namespace tessivar::platform {
class FolderWatch;
}
namespace tessivar::storage {
class MoveState;
}

namespace tessivar::ollama {

inline constexpr std::string_view kNotInstalledMessage = "The local runtime is not installed.";
inline constexpr std::string_view kStoppedMessage =
    "The local runtime stopped right after starting. See ~/.tessivar/engine/logs/ollama.log.";
inline constexpr std::string_view kNoAnswerMessage = "The local runtime did not respond in time.";

// How long the record below stands after a read of the runtime's list or a
// load the engine saw end: what changes outside the engine (another client
// of the port, a model's own keep-alive ending) shows at the first request
// after this, which reads the list again.
inline constexpr std::chrono::seconds kResidentFor{5};

// The models the runtime holds in memory, as the engine knows them: the
// last read of its list (GET /api/ps), or the one model a request just
// loaded and used. A request for a model it holds forwards at once; any
// other takes the full road, which reads the runtime's list and renews it.
// Any change the engine makes (memory_changes()) voids it.
class ResidentRecord {
 public:
  // The names while the record stands: noted within kResidentFor, no change
  // since, not forgotten.
  std::optional<std::vector<std::string>> standing() const;
  // A read of the list begun when memory_changes() was `changes_at_start`;
  // a change meanwhile leaves the record as it was.
  void note_read(std::vector<std::string> names, std::uint64_t changes_at_start);
  // `name` loaded and answered a whole request just now. Others the load may
  // have pushed out are no longer claimed.
  void note_loaded(std::string name);
  // The runtime said otherwise (a model it does not have), or went silent.
  void forget();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::uint64_t changes_ = 0;
  std::chrono::steady_clock::time_point noted_at_;
  bool known_ = false;
};

// The waits of a start; tests make them short.
struct StartTiming {
  std::chrono::milliseconds interval{250};  // between two pings of either wait
  unsigned ready_checks = 80;               // after our child started: about 20 s
  unsigned quiet_checks = 40;               // for an ended stale runtime to let the port go
};

// Whether the runtime's program is in place, kept in memory. The disk is
// looked at again only when something changed: a watch of the program's
// two folders (or of the nearest folder above them that exists) saw an
// entry come, go or change, the data folder moved, or the installer or the
// supervisor said so. A program put in place by hand shows at the next ask.
class InstallState {
 public:
  InstallState();
  ~InstallState();
  InstallState(const InstallState&) = delete;
  InstallState& operator=(const InstallState&) = delete;

  // exe_path(runtime_folder()) found the program, as of this call.
  bool installed();
  // The program may have come or gone: the next ask looks at the disk.
  void note_changed();

 private:
  // Under mu_: the watch first, then the look, so a change between the two
  // shows at the next ask.
  void look();

  std::mutex mu_;
  bool installed_ = false;
  bool stale_ = true;
  std::optional<std::filesystem::path> location_;  // paths::read_location() at the last look
  std::unique_ptr<platform::FolderWatch> watch_;
};

class LocalRuntime {
 public:
  // Children are spawned on `pool`: they die with the thread that spawned
  // them, and the pool's threads live as long as the process.
  // No start runs while `moves` is claimed.
  LocalRuntime(boost::asio::thread_pool& pool, std::shared_ptr<const storage::MoveState> moves,
               StartTiming timing = {});
  ~LocalRuntime();
  LocalRuntime(const LocalRuntime&) = delete;
  LocalRuntime& operator=(const LocalRuntime&) = delete;

  boost::asio::thread_pool& pool;
  const std::shared_ptr<const storage::MoveState> moves;
  const StartTiming timing;

  // True while an install task runs; the task that set it clears it.
  std::atomic<bool> installing{false};
  // Whether the program is in place; the installer and the start tell it
  // when they changed or found otherwise.
  InstallState install;

  // What the runtime holds in memory, as the engine knows it.
  ResidentRecord resident;

  // Held for the whole of one ensure_running, so starts never overlap.
  const std::unique_ptr<runtime::AsyncMutex> start_lock;

  // The child slot, each call a short look under its mutex.
  bool child_running();
  // Our child runs, answered since it started, and the runtime answered a
  // call a moment ago: it is up without asking it again. A call that found
  // the runtime silent forgets the answer.
  bool child_answered();
  void note_answered();
  void forget_answered();
  // The last start check kept a server on the port that is not our child.
  bool keeps_other_server() const { return other_server_.load(); }
  void note_other_server() { other_server_ = true; }
  std::optional<std::uint32_t> child_pid();
  // Ends a held child that still runs, then starts `options` and holds the
  // new child. A failed start leaves the slot as it was; the error is the
  // sentence for the user.
  Status<std::string> spawn_child(const process::SpawnOptions& options);
  // Ends the child (when one is held) and waits until it is gone; the mutex
  // is held throughout, so a look at the slot meanwhile waits for the end.
  void stop_child();

 private:
  std::mutex child_mutex_;
  std::optional<process::Child> child_;
  std::atomic<bool> answered_{false};
  std::atomic<bool> other_server_{false};
};

// Makes sure a runtime answers on its port, starting ours when none does.
// Failures are whole sentences for the user, under kNotStarted: a move in
// progress (conflict), a cancelled wait (cancelled), else unavailable.
inline constexpr std::string_view kNotStarted = "runtime_unavailable";
boost::asio::awaitable<Status<Failure>> ensure_running(LocalRuntime& runtime);

// GET /api/ps (within kLoadedListLimit), the names kept in `runtime.resident`;
// a read that fails gives no names and leaves no record.
boost::asio::awaitable<std::vector<std::string>> read_resident(LocalRuntime& runtime);

// Ends the child this engine started and waits for it; blocking.
void stop_runtime(LocalRuntime& runtime);

// Whether the runtime runs, from what the supervisor knows: our child that
// answered since its start runs, with no call to it; a server the start check
// kept, or a child not yet heard from, is asked; with neither, none runs.
boost::asio::awaitable<bool> is_running(LocalRuntime& runtime);

// The process listening on 127.0.0.1:<port> or 0.0.0.0:<port>, if any.
std::optional<std::uint32_t> port_owner(std::uint16_t port);

// A program file named "ollama", extension and ASCII case aside, also when
// the file was removed while the process runs.
bool is_runtime_program(const std::filesystem::path& exe);

}  // namespace tessivar::ollama
