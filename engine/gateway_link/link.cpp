#include "gateway_link/link.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/programs.hpp"
#include "darovo/store.hpp"
#include "files/log.hpp"
#include "gateway/state.hpp"
#include "gateway_link/sync.hpp"
#include "library/installed_app.hpp"
#include "phone_link/state.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "runtime/events.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/runtime.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tessivar::gateway_link {

namespace asio = boost::asio;
using gateway::GatewayRecord;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::filesystem::path> hub_program(const std::filesystem::path& self) {
  if (auto installed = library::installed_app(programs::kHubEntry, programs::kHub)) return installed->exe;
  std::error_code ec;
  std::filesystem::path own = std::filesystem::read_symlink(self, ec);
  if (ec) own = self;
  std::filesystem::path beside = own.parent_path() / programs::kHub;
  if (!std::filesystem::exists(beside, ec) || std::filesystem::is_directory(beside, ec)) return std::nullopt;
  return beside;
}

// Step A: a new account (signing in or out) drops what the old one held
// open; grants and the registry stay. True when it changed.
bool follow_account(gateway::GatewayStore& store, const std::optional<std::string>& user) {
  bool changed = store.with([&](GatewayRecord& r) {
    if (r.user_id == user) return false;
    r.user_id = user;
    r.requests.clear();
    r.tokens.clear();
    return true;
  });
  if (changed) gateway::publish_changed(store);
  return changed;
}

// Step C's gateway reason: on, signed in, and that user allowed an app.
bool gateway_holds(const GatewayRecord& r) {
  if (!r.enabled || !r.user_id) return false;
  auto user = r.grants.find(*r.user_id);
  return user != r.grants.end() && !user->second.empty();
}

class Link {
 public:
  Link(std::shared_ptr<api::AppState> state, LinkTiming timing)
      : state_(std::move(state)), timing_(std::move(timing)) {}

  asio::awaitable<void> on_event(const runtime::EngineEvent& event) {
    if (event.kind == "gateway.consent") co_return co_await open_on_pool("connected");
    if (event.kind == "phone.consent") co_return co_await open_on_pool("settings");
    if (event.kind != "gateway.lookup" || !event.data.is_object()) co_return;
    auto id = event.data.find("clientId");
    if (id == event.data.end() || !id->is_string()) co_return;
    co_await refresh_registry(*state_, {id->get<std::string>()});
  }

  asio::awaitable<void> on_tick() {
    gateway::GatewayStore& store = *state_->gateway;
    std::optional<std::string> user = account::user_sub(*state_->account);
    if (follow_account(store, user)) last_refresh_.reset();

    bool enabled = store.with([](GatewayRecord& r) { return r.enabled; });
    Clock::time_point now = timing_.now();
    if (enabled && user && (!last_refresh_ || now - *last_refresh_ >= timing_.refresh)) {
      // Noted first, so a failing sync is not tried again before its time.
      last_refresh_ = now;
      co_await refresh_registry(*state_, {});
    }

    bool reason = store.with([](GatewayRecord& r) { return gateway_holds(r); }) ||
                  state_->phone->settings.with([](const phone_link::Settings& s) { return s.enabled; }) ||
                  darovo::count_launched(*state_->darovo) != 0;
    // The process list is read only while something could hold the engine.
    bool held = reason && co_await runtime::on_pool(*state_->blocking, hub_running);
    state_->lifecycle->set_held_for_apps(held);
  }

 private:
  asio::awaitable<void> open_on_pool(std::string screen) {
    co_await runtime::on_pool(*state_->blocking, [&] { open_hub(screen, timing_.self); });
  }

  std::shared_ptr<api::AppState> state_;
  LinkTiming timing_;
  std::optional<Clock::time_point> last_refresh_;
};

}  // namespace

bool hub_running() {
  for (const auto& program : process::running_programs()) {
    if (ascii::iequals(program.exe.filename().string(), programs::kHub)) return true;
  }
  return false;
}

void open_hub(std::string_view screen, const std::filesystem::path& self) {
  std::optional<std::filesystem::path> program = hub_program(self);
  if (!program) {
    main::log("gateway: a consent request is waiting but the Hub is not installed");
    return;
  }
  process::SpawnOptions options;
  options.program = *program;
  options.args = {"--screen=" + std::string(screen)};
  options.grouping = process::Grouping::NewSession;
  auto child = process::spawn(options);
  if (!child) {
    main::log("gateway: could not open the Hub for a consent request: " + os_error::text(child.error().os_error));
    return;
  }
  // The hub runs on its own: letting the handle go hands it to the reaper
  // of orphaned children, so no pool thread waits out its life.
}

asio::awaitable<void> run(std::shared_ptr<api::AppState> state, LinkTiming timing) {
  runtime::EventSubscription events = runtime::subscribe(state->events);
  std::chrono::milliseconds period = timing.tick;
  Link link(std::move(state), std::move(timing));
  Clock::time_point due = Clock::now();
  for (;;) {
    // A tick that is due goes first, so a busy bus cannot starve it; ticks
    // missed while a step waited fire back to back afterwards.
    if (Clock::now() >= due) {
      due += period;
      co_await link.on_tick();
      continue;
    }
    // Events missed by falling behind, or a closed bus: nothing to act on.
    std::optional<runtime::ReadResult> next = co_await events.read_until(due);
    if (!next) continue;
    if (auto* event = std::get_if<runtime::EngineEvent>(&*next)) co_await link.on_event(*event);
  }
}

}  // namespace tessivar::gateway_link
