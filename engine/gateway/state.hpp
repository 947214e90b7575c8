// gateway/state: GatewayStore, the gateway's one shared store: its folder,
// its event publisher, its port, and as one GatewayRecord behind one mutex
// everything that changes (switch, registry, grants, consent requests,
// tokens, per-app counters, listener status); its clocks and the ordered
// writer of grants.json; and how start-up builds it from the three files in
// the apps folder of the home root.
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

// The sending end of an admitted chat or image request's answer channel.
// The chat endpoint makes the channel; the state keeps one sender per
// request until the request ends, and dropping the last one closes it.
class AnswerSender;

// What the chat hook receives for one admitted chat request.
struct GatewayChatRequest {
  std::string client_id;
  std::string app_name;
  nlohmann::json body;  // the checked request object, without "model"
  std::shared_ptr<AnswerSender> answer;
};
// Starts the request's chat task and hands back its handle.
using ChatHook = std::function<runtime::TaskHandle(GatewayChatRequest)>;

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
  // The io_context's own executor, not a strand: each connection takes a
  // strand of its own on it.
  boost::asio::any_io_executor io;
  std::chrono::milliseconds bind_retry{10'000};
  // Where grants.json is written; none: on the caller's thread.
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
};

// Writes grants.json off the request path, in the order of the snapshots'
// numbers (taken under the record's lock): an older snapshot never lands
// after a newer one, and one that a newer replaced before its turn is
// skipped. Failures are not reported; the grants in memory stay.
class GrantsWriter : public std::enable_shared_from_this<GrantsWriter> {
 public:
  explicit GrantsWriter(std::filesystem::path file);
  files::StateFile& file() { return file_; }
  // Never waits for the disk when `pool` is given.
  void submit(std::uint64_t number, std::string bytes, boost::asio::thread_pool* pool);

 private:
  void drain();

  files::StateFile file_;
  std::mutex mu_;
  std::uint64_t newest_ = 0;
  std::optional<std::string> next_;
  bool busy_ = false;
};

// Everything of the gateway that changes, behind GatewayStore::record's mutex.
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
  // The sending end of each admitted chat or image request's answer
  // channel, by request id.
  std::unordered_map<std::string, std::shared_ptr<AnswerSender>> chat_senders;
  // The task the chat hook started for each running chat request, by request id.
  std::unordered_map<std::string, runtime::TaskHandle> chat_tasks;
  // The listener task while one is kept; an ended one stays until reset.
  std::optional<runtime::TaskHandle> server;
  // The link task, which waits on the event bus: the engine's stop ends it,
  // so its wait does not keep the bus and the state alive.
  std::optional<runtime::TaskHandle> link;
  bool enabled = false;
  bool running = false;
  // The number of the last grants.json snapshot taken.
  std::uint64_t grants_seq = 0;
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
  // grants.json's writer; null while `dir` is absent.
  const std::shared_ptr<GrantsWriter> grants_writer;

  runtime::Guarded<GatewayRecord> record;

  // Installed once at start-up, after the listener is started.
  SetOnce<ChatHook> chat_hook;
  SetOnce<ImageHook> image_hook;

  // Wakes every waiter when the registry is replaced; signalled after the
  // record is unlocked.
  runtime::Notify& changed() { return *changed_; }

 private:
  const std::unique_ptr<runtime::Notify> changed_;
};

// With the record locked: aborts the listener and every chat task and drops
// what lives only while the gateway runs (consent requests, tokens, answer
// senders, the listener's state). Grants, the registry, the user and the switch stay.
void reset(GatewayRecord& record);

// reset under the store's lock, and the link task aborted; the engine's
// stop calls it.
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
