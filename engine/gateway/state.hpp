// gateway/state: GatewayStore, the gateway's one shared store: its folder,
// its event publisher, its port, and as one GatewayRecord behind the store's
// own mutex everything that changes (switch, registry, grants, consent
// requests, tokens, per-app counters, listener status, running chats); its
// clocks; the writing of grants.json (durable before a grant change is
// answered, on a short timer for the use counters); and how start-up builds
// it from the three files in the apps folder of the home root.
#pragma once

#include "base/clock.hpp"
#include "base/result.hpp"
#include "files/state_file.hpp"
#include "gateway/registry.hpp"
#include "records/api/gateway.hpp"
#include "runtime/guarded.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace boost::asio {
class thread_pool;
}
namespace tessivar::runtime {
class Notify;
}

namespace tessivar::gateway {

using records::gateway::Grant;
using records::gateway::Grants;
using records::gateway::GrantsFile;
using records::gateway::read_grant;
using records::gateway::RefreshEntry;
using records::gateway::Registry;
using records::gateway::RegistryApp;
using records::gateway::RegistryLimits;
using records::gateway::SettingsFile;
using records::gateway::SignedRegistry;

inline constexpr std::uint16_t kPort = 48488;  // fixed: outside apps are configured with it
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kGrantsFile = "grants.json";
inline constexpr const char* kRegistryFile = "registry.json";

enum class Decision { kPending, kAllowed, kDenied };

// An outside app's request for consent, waiting for the user; in memory only,
// keyed by its request id (a hyphenated UUID).
struct ConsentRequest {
  std::string client_id;
  std::vector<std::string> scopes;
  std::string code_challenge;  // PKCE, 43 to 128 bytes
  std::string user_code;       // "abc-def", compared by the user in the hub
  std::optional<std::string> origin;
  std::optional<std::chrono::steady_clock::time_point> last_poll;
  std::int64_t created_at = 0;  // Unix ms; expires 300,000 ms later
  Decision decision = Decision::kPending;
};

// An access token handed out, keyed by the token's hash; in memory only.
struct IssuedToken {
  std::string client_id;
  std::string user_id;
  std::vector<std::string> scopes;
  std::int64_t expires_at = 0;  // Unix ms
};

// Puts one gateway event (kind, data) on the engine's event bus.
using Publish = std::function<void(std::string_view kind, nlohmann::json data)>;

// What the image hook receives for one admitted image request.
struct GatewayImageRequest {
  std::string app_name;
  std::string prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct ImageFailure {
  std::string code;
  std::string message;
};
// The image as standard base64 text, or why there is none.
using ImageResult = Result<std::string, ImageFailure>;
// The pending result of one request; nothing runs until it is awaited.
using ImageHook = std::function<boost::asio::awaitable<ImageResult>(GatewayImageRequest)>;

// A hook installed at most once, then read without a lock.
template <class Fn>
class SetOnce {
 public:
  // False, and the first one kept, when one was already set.
  bool set(Fn fn) {
    bool taken = false;
    std::call_once(once_, [&] {
      fn_ = std::move(fn);
      ready_.store(true, std::memory_order_release);
      taken = true;
    });
    return taken;
  }
  // Null while unset.
  const Fn* get() const { return ready_.load(std::memory_order_acquire) ? &fn_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  Fn fn_;
};

// Where the listener runs and how long it waits before binding again after
// a failure; start-up sets them before the first start.
struct ListenerSettings {
  // An io_context's own executor, not a strand, where the listener runs.
  boost::asio::any_io_executor io;
  // The I/O threads its connections go to in turn (see api::Server::bind).
  std::vector<boost::asio::any_io_executor> threads;
  std::chrono::milliseconds bind_retry{10'000};
  // Where grants.json is written; none: on the thread that asks for the
  // write, once the record is unlocked.
  boost::asio::thread_pool* blocking = nullptr;
};

// The gateway's clocks and waits; tests set their own before the first request.
struct GatewayTiming {
  std::function<std::int64_t()> now_ms = [] { return static_cast<std::int64_t>(clock::unix_ms()); };
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  // How long a consent request for an unknown app waits for a registry refresh.
  std::chrono::milliseconds lookup_wait{6'000};
  std::int64_t request_life_ms = 300'000;  // a consent request's life
  // A pending request polled again sooner is told to slow down.
  std::chrono::milliseconds poll_gap{1'000};
  std::chrono::milliseconds rate_window{60'000};  // of requestsPerMinute
  std::chrono::milliseconds chat_first_wait{180'000};  // for a chat answer's first message
  std::chrono::milliseconds image_wait{600'000};       // for an image
  // How long after the first counted use the use counters are written.
  std::chrono::milliseconds counters_delay{2'000};
};

// Everything of the gateway that changes, behind GatewayStore's mutex.
struct GatewayRecord {
  std::optional<std::string> error;  // the listener's last failure
  std::optional<std::string> user_id;
  std::optional<Registry> registry;
  std::optional<std::string> registry_error;  // the last failed sync's message
  Grants grants;
  std::unordered_map<std::string, ConsentRequest> requests;  // by request id
  std::unordered_map<std::string, IssuedToken> tokens;        // by token hash
  // Per client id: the admitted requests of the last minute, oldest first,
  // and the chat and image requests running now.
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> rate_windows;
  std::unordered_map<std::string, std::uint32_t> in_flight;
  // The chat and image requests running now, by request id: a reset
  // notifies each, which ends its waits.
  std::unordered_map<std::string, std::shared_ptr<runtime::Notify>> chats;
  // The listener task while one is kept; an ended one stays until reset.
  std::optional<runtime::TaskHandle> server;
  // The link task, which waits on the event bus: the engine's stop ends it,
  // so its wait does not keep the bus and the state alive.
  std::optional<runtime::TaskHandle> link;
  bool enabled = false;
  bool running = false;
  // Raised with every change of `grants` that grants.json must keep; a
  // write holds the grants of one version and every one before it.
  std::uint64_t grants_version = 0;
  // Set by the access check when it counted a use (day, requestsToday,
  // lastUsedAt): the store arms one timed write for all uses that follow.
  bool counters_changed = false;
  bool counters_armed = false;  // that write is due
};

class GatewayStore {
 public:
  GatewayStore(std::optional<std::filesystem::path> folder, Publish publisher);
  ~GatewayStore();
  GatewayStore(const GatewayStore&) = delete;
  GatewayStore& operator=(const GatewayStore&) = delete;

  // The apps folder of the home root, never moved with the data folder;
  // while absent no gateway file is read or written.
  const std::optional<std::filesystem::path> dir;
  const Publish publish;
  // kPort; a test build may name another (TESSIVAR_TEST_PORT_GATEWAY), so
  // no test binds the fixed one.
  const std::uint16_t port;
  ListenerSettings listener;
  GatewayTiming timing;

  // Runs `f` on the record under the store's lock and gives what `f` gives;
  // `f` must not keep a reference past the call. When `f` counted a use
  // (counters_changed), one write of grants.json is armed for
  // timing.counters_delay later, for every use counted meanwhile: a chat
  // costs no disk write of its own.
  template <class F>
  auto with(F&& f) {
    bool arm = false;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, GatewayRecord&>>) {
      record_->with([&](GatewayRecord& r) {
        f(r);
        arm = claim_counters_write(r);
      });
      if (arm) arm_counters_write();
    } else {
      auto out = record_->with([&](GatewayRecord& r) {
        auto value = f(r);
        arm = claim_counters_write(r);
        return value;
      });
      if (arm) arm_counters_write();
      return out;
    }
  }
  GatewayRecord copy() const { return record_->copy(); }

  // Writes grants.json with the grants as they are now, synced, and
  // completes once it is on the disk (a write that began after this call
  // was made serves it too). Every change a client or the user is told
  // about (a grant made, refreshed or removed) awaits it before the answer,
  // so a crash after the answer never undoes the change. A crash may lose
  // the use counters of the last timing.counters_delay, never a grant
  // change. A failed write is not reported: memory keeps the grants.
  boost::asio::awaitable<void> save_grants();
  // The armed write of the use counters, now, on this thread; the
  // engine's stop calls it.
  void flush_counters();

  // The app's count of running chat and image requests goes up and the
  // request is noted as running, unless the app runs `limit` already
  // (null); else the signal a reset notifies.
  std::shared_ptr<runtime::Notify> track_chat(const std::string& client_id, const std::string& request_id,
                                              std::uint32_t limit);
  // And down again when one of them ends.
  void end_chat(const std::string& client_id, const std::string& request_id);
  // Keeps the link task, which the engine's stop ends.
  void set_link(runtime::TaskHandle link);

  // grants.json as start-up reads it: an unreadable file is set aside
  // before the first write replaces it. Empty without a folder.
  Grants read_grants_file();

  // Installed once at start-up.
  SetOnce<ImageHook> image_hook;

  // Wakes every waiter when the registry is replaced; signalled after the
  // record is unlocked.
  runtime::Notify& changed() { return *changed_; }

 private:
  struct GrantsWriter;
  // With the record locked: whether this caller arms the counters' write
  // (a use was counted, none is armed, and there is a file to write).
  bool claim_counters_write(GatewayRecord& r) const;
  // The timer of the counters' write; without an executor to run it on,
  // the write happens at once.
  void arm_counters_write();

  // Shared with the writes still running on the pool and the armed timer.
  const std::shared_ptr<runtime::Guarded<GatewayRecord>> record_;
  // Writes grants.json; null while `dir` is absent.
  const std::shared_ptr<GrantsWriter> grants_;
  const std::unique_ptr<runtime::Notify> changed_;
};

// With the record locked: aborts the listener and drops what lives only
// while the gateway runs (consent requests, tokens, the listener's state),
// and notifies every running request, which ends it unfinished (its lease
// freed, gateway.cancel published). Grants, the registry, the user and the
// switch stay.
void reset(GatewayRecord& record);

// reset under the store's lock, the link task aborted, and the use
// counters written; the engine's stop calls it.
void stop(GatewayStore& store);

// gateway.changed with an empty object, after the record is unlocked.
void publish_changed(const GatewayStore& store);

// Replaces the last sync failure's message under the lock.
void set_registry_error(GatewayStore& store, std::optional<std::string> message);

// The gateway's folder below the home root.
std::filesystem::path folder(const std::filesystem::path& home_root);

struct Loaded {
  std::shared_ptr<GatewayStore> store;
  bool enabled = false;  // start the listener
};

// Reads settings.json, grants.json and registry.json; a file that cannot be
// used leaves its part at the default, and a refused registry leaves no
// registry and no error text. The registry is checked under `key`.
Loaded load_at_start(const std::filesystem::path& home_root, Publish publish,
                     const std::optional<std::string>& key = registry_key());

}  // namespace tessivar::gateway
