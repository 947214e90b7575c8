#include "analytics/sender.hpp"

#include "account/account.hpp"
#include "account/backend.hpp"
#include "account/token.hpp"
#include "analytics/settings.hpp"
#include "analytics/state.hpp"
#include "api/app_state.hpp"
#include "base/ascii.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "crypto/uuid.hpp"
#include "files/log.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "runtime/deadline.hpp"
#include "runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::analytics::sender {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kTrackPath = "/track?ip=0&verbose=1";
constexpr std::string_view kAnalyticsIdPath = "/auth/analytics-id";

bool granted(const SharingState& s) { return s.record.consent == kGranted; }

bool is_lower_hex_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), ascii::is_lower_hex);
}

// Signed out: the link goes, and the device starts afresh so later events
// cannot be tied to the account.
void unlink(UsageSharing& store) {
  store.with([](SharingState& s) {
    if (!s.record.user_id) return;
    s.record.user_id.reset();
    s.record.user_key.reset();
    s.record.device_id = crypto::uuid_v4_hyphenated();
    save_state(s);
  });
}

asio::awaitable<void> identify(api::AppState& state, const MonoClock& now) {
  UsageSharing& store = *state.analytics;
  auto sub = account::user_sub(*state.account);
  if (!sub) {
    unlink(store);
    co_return;
  }
  std::string key = crypto::hex(crypto::sha256(*sub)).substr(0, 16);
  if (store.with([&](const SharingState& s) { return s.record.user_key == key; })) co_return;
  bool held =
      store.id_lookup().with([&](const IdLookup& l) { return l.key == key && now() - l.failed_at < kLookupPause; });
  if (held) co_return;
  // Without a token nothing is recorded: the next pass asks again.
  if (!co_await account::access_token(*state.account)) co_return;

  auto answer = co_await account::backend_request(*state.account, "GET", kAnalyticsIdPath, std::nullopt,
                                                  account::BackendCall{.limit = kRequestLimit, .signed_out = ""});
  std::optional<std::string> id;
  if (answer && answer->status >= 200 && answer->status <= 299) id = account::answer_text(answer->body, "id");
  if (!id) {
    store.id_lookup().with([&](IdLookup& l) {
      l.key = key;
      l.failed_at = now();
    });
    co_return;
  }
  bool linked = store.with([&](SharingState& s) {
    if (!granted(s) || !is_lower_hex_id(*id)) return false;
    if (s.record.user_id == *id && s.record.user_key == key) return false;
    s.record.user_id = *id;
    s.record.user_key = key;
    save_state(s);
    enqueue(s, "signed_in", {}, EventOrigin{.app = "hub", .app_version = std::nullopt});
    return true;
  });
  if (linked) store.wake().notify_one();
}

enum class Verdict { kRetry, kDropped, kSent };

// The body's "status" as the verbose reply gives it; a fraction or a number
// past a signed 64-bit integer counts as accepted.
bool refused(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  auto status = body.find("status");
  if (status == body.end()) return false;
  if (status->is_number_unsigned()) {
    auto value = status->get<std::uint64_t>();
    return value != 1 && value <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  }
  if (status->is_number_integer()) return status->get<std::int64_t>() != 1;
  return false;
}

std::string batch_body(const std::vector<Event>& batch, const std::string& token) {
  nlohmann::json out = nlohmann::json::array();
  for (const Event& e : batch) {
    nlohmann::json element = event_value(e);
    element["properties"]["token"] = token;
    out.push_back(std::move(element));
  }
  return json::write_compact(out);
}

asio::awaitable<Verdict> post_batch(net::HttpClient& client, const std::vector<Event>& batch,
                                    const std::string& token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = ingestion_host() + std::string(kTrackPath);
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = batch_body(batch, token);
  // The body carries the project token, so plain http is for loopback only.
  request.credentials = true;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return Verdict::kRetry;
  int status = reply->status;
  if (status == 429 || (status >= 500 && status <= 599)) co_return Verdict::kRetry;
  std::string count = std::to_string(batch.size());
  if (status < 200 || status > 299) {
    main::log("analytics: dropped " + count + " events (HTTP " + std::to_string(status) + ")");
    co_return Verdict::kDropped;
  }
  auto body = json::parse(reply->body);
  if (body && refused(*body)) {
    main::log("analytics: Mixpanel refused " + count + " events");
    co_return Verdict::kDropped;
  }
  co_return Verdict::kSent;
}

std::vector<std::string> insert_ids(const std::vector<Event>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const Event& e : batch) ids.push_back(insert_id(e));
  return ids;
}

class Sender {
 public:
  Sender(net::HttpClient& client, Timing timing)
      : client_(client), timing_(std::move(timing)), next_send_(timing_.now()) {}

  asio::awaitable<void> pass(api::AppState& state, bool timer_fired) {
    UsageSharing& store = *state.analytics;
    if (!store.with([](const SharingState& s) { return granted(s); })) co_return;
    co_await identify(state, timing_.now);
    std::string token = project_token();
    if (token.empty() || timing_.now() < next_send_) co_return;
    std::size_t waiting = store.with([](const SharingState& s) { return s.queue.size(); });
    if (waiting == 0 || (waiting < kWakeAtEvents && !timer_fired)) co_return;
    // Each verdict lets the next batch follow at once.
    for (;;) {
      auto batch = store.with([](const SharingState& s) -> std::optional<std::vector<Event>> {
        if (!granted(s)) return std::nullopt;
        auto end = s.queue.begin() + static_cast<std::ptrdiff_t>(std::min(s.queue.size(), kMaxBatch));
        return std::vector<Event>(s.queue.begin(), end);
      });
      if (!batch || batch->empty()) co_return;
      Verdict verdict = co_await post_batch(client_, *batch, token);
      if (verdict == Verdict::kRetry) {
        next_send_ = timing_.now() + backoff_;
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kMaxBackoff);
        co_return;
      }
      backoff_ = kFirstBackoff;
      // By id: what was queued, pruned or discarded meanwhile stays right.
      bool more = store.with([&](SharingState& s) {
        remove_sent(s, insert_ids(*batch), verdict == Verdict::kSent);
        return !s.queue.empty();
      });
      if (!more) co_return;
    }
  }

  std::chrono::milliseconds tick() const { return timing_.tick; }
  void passed() const {
    if (timing_.on_pass) timing_.on_pass();
  }

 private:
  net::HttpClient& client_;
  Timing timing_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  steady_clock::time_point next_send_;
};

}  // namespace

// Between passes the task holds the state only weakly: its wait is on the
// state's own wake signal, so a strong hold would keep the state and the wait
// alive for each other once the runtime has stopped. The state is dropped
// only after the runtime's threads have stopped, so the signal found before a
// wait outlives the wait.
asio::awaitable<void> run(std::shared_ptr<api::AppState> state, Timing timing) {
  auto client = net::ClientBuilder().total_timeout(timing.request_limit).build(co_await asio::this_coro::executor);
  if (!client) co_return;
  std::weak_ptr<api::AppState> weak = state;
  state.reset();
  Sender sender(*client, std::move(timing));
  for (;;) {
    runtime::Notify* wake = nullptr;
    if (auto held = weak.lock()) {
      wake = &held->analytics->wake();
    } else {
      co_return;
    }
    // A wake-up raised during a pass is kept, so this wait ends at once.
    auto woken = co_await runtime::before(steady_clock::now() + sender.tick(), wake->wait());
    if (woken && !*woken) co_return;  // cancelled: the engine is stopping
    auto held = weak.lock();
    if (!held) co_return;
    co_await sender.pass(*held, !woken.has_value());
    sender.passed();
  }
}

}  // namespace tessivar::analytics::sender
