// The creation and listing of handoffs, and the start of the receiving app.
#include "handoffs/routes.hpp"

#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/readers.hpp"
#include "api/http/router.hpp"
#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "crypto/uuid.hpp"
#include "files/log.hpp"
#include "handoffs/store.hpp"
#include "handoffs/targets.hpp"
#include "library/operations.hpp"
#include "platform/child_exit.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::handoffs {

namespace {

namespace asio = boost::asio;
using HandoffReply = asio::awaitable<api::Reply>;

// The refusal text in create_handoff names this number too, so both change together.
constexpr std::size_t kMaxHandoffItems = 50;

bool is_action_word(std::string_view action) { return action == "import" || action == "open" || action == "continue"; }

// App and action must match in the same row: an app that takes this kind for "import" only is
// refused for "open".
bool target_takes(library::ItemKind kind, std::string_view app, std::string_view action) {
  auto rows = targets_for(kind);
  return std::any_of(rows.begin(), rows.end(),
                     [&](const HandoffTarget& t) { return t.app == app && t.action == action; });
}

// The first item that the target cannot take this way or that the library
// does not hold. The form of the id is checked before the (scanning) lookup.
std::optional<std::string> first_unsendable(library::Library& library, const records::api::CreateBody& body) {
  // Items are judged one by one by their kind, so a mixed list fails at the first item that does
  // not fit, even if those before it do. The id returned goes into the refusal text.
  for (const std::string& id : body.items) {
    auto kind = library::kind_of_id(id);
    if (!kind || !target_takes(*kind, body.target, body.action) || !library::find_item(library, id)) return id;
  }
  return std::nullopt;
}

// A program started for a handoff is reaped once it ends, never waited for.
void start_receiver(const asio::any_io_executor& reaper, const std::string& app, const std::filesystem::path& program,
                    const std::string& id) {
  process::SpawnOptions options;
  options.program = program;
  // The program is given the id alone; the handoff itself is in its incoming list.
  options.args = {"--handoff=" + id};
  // Its own session: the app outlives the engine and no signal of the
  // engine's terminal reaches it.
  options.grouping = process::Grouping::NewSession;
  auto child = process::spawn(options);
  if (!child) {
    // A failed start is only logged: the handoff stays in the store and create_handoff still
    // answers 201.
    main::log("handoff: could not start " + app + ": " + os_error::text(child.error().os_error));
    return;
  }
  process::reap_in_background(reaper, std::move(*child));
}

HandoffReply list_handoffs(api::AppState& state, const api::Caller& caller, api::Request&) {
  // The whole body is built under the store's lock from copies, so nothing in the reply refers to
  // an entry that may change afterwards.
  nlohmann::json body = state.handoffs->with([&](const HandoffMap& entries) {
    std::vector<Handoff> incoming;
    std::vector<Handoff> sent;
    for (const auto& [id, entry] : entries) {
      const Handoff& h = entry.handoff;
      // The receiver sees only what it can still act on, while the sender sees every status and so
      // learns that a handoff was done or rejected.
      if (h.target == caller.app && is_open(h.status)) incoming.push_back(h);
      if (h.source == caller.app) sent.push_back(h);
    }
    // Incoming runs oldest first, in the order the handoffs were made; sent runs newest first.
    std::sort(incoming.begin(), incoming.end(),
              [](const Handoff& a, const Handoff& b) { return a.created_at < b.created_at; });
    std::sort(sent.begin(), sent.end(), [](const Handoff& a, const Handoff& b) { return a.created_at > b.created_at; });
    return nlohmann::json{{"incoming", handoffs_to_array(incoming)}, {"sent", handoffs_to_array(sent)}};
  });
  co_return api::json_reply(body);
}

HandoffReply list_targets(api::AppState&, const api::Caller&, api::Request& req) {
  auto query = api::read_query(req, {"item"});
  if (!query) co_return std::move(query).error();
  const auto& item = query->get("item");
  if (!item) co_return api::query_refusal("missing field `item`");
  auto kind = library::kind_of_id(*item);
  // Only the form of the id is looked at, so an id of a known kind gets its targets even when the
  // library holds no such item.
  if (!kind) co_return api::error(400, "invalid_item", "Unknown library item.");
  nlohmann::json targets = nlohmann::json::array();
  // Apps that are not installed are listed as well, marked by "installed". A kind without targets
  // gives an empty array, not an error.
  for (const HandoffTarget& t : targets_for(*kind)) {
    targets.push_back({{"action", t.action},
                       {"app", t.app},
                       {"hint", t.hint},
                       {"installed", installed_program(t.app).has_value()},
                       {"label", app_display_name(t.app)}});
  }
  co_return api::json_reply({{"targets", std::move(targets)}});
}

HandoffReply create_handoff(api::AppState& state, const api::Caller& caller, api::Request&,
                            records::api::CreateBody body) {
  // The cheap checks come before the library lookups.
  if (body.items.empty() || body.items.size() > kMaxHandoffItems) {
    co_return api::error(400, "invalid_items", "Send between 1 and 50 items.");
  }
  // Checked on its own so that a wrong word gets its own error; target_takes would blame the first
  // item instead.
  if (!is_action_word(body.action)) co_return api::error(400, "invalid_action", "Use import, open or continue.");
  if (body.target == caller.app) co_return api::error(400, "invalid_target", "An app cannot hand off to itself.");
  // The lookups scan the library and so run on the blocking pool. `body` can be captured by
  // reference because it lives in this coroutine's frame, which is suspended here until the result
  // arrives.
  auto refused = co_await runtime::on_pool(
      *state.blocking, [library = state.library, &body] { return first_unsendable(*library, body); });
  if (refused) {
    co_return api::error_owned(400, "invalid_items",
                               *refused + " cannot be sent to " + app_display_name(body.target) + " this way.");
  }
  // Looked up before anything is stored, so no handoff is left waiting for an app that is not
  // installed.
  auto program = installed_program(body.target);
  if (!program) {
    co_return api::error_owned(409, "app_not_installed",
                               app_display_name(body.target) + " is not installed. Get it in Tessivar Hub.");
  }

  // One clock reading serves both times, so the first window is exactly kAnswerWindowMs long;
  // accepting the handoff starts a new one.
  std::uint64_t now = clock::unix_ms();
  // The values go in by position and must follow the order of Handoff's members. `body` is moved
  // from here, so the code below uses handoff.target.
  Handoff handoff{crypto::uuid_v4(),
                  caller.app,
                  std::move(body.target),
                  std::move(body.action),
                  std::move(body.items),
                  std::move(body.context),
                  std::string(kPending),
                  now,
                  now + kAnswerWindowMs,
                  std::nullopt,
                  nullptr};
  // The job moves into the entry and stays there while the handoff is open; the answer that closes
  // the handoff drops it.
  runtime::ActivityGuard job(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  state.handoffs->with([&](HandoffMap& entries) {
    // The entry gets a copy, and the local handoff serves the event and the reply once the lock is
    // free.
    entries.insert_or_assign(handoff.id, HandoffEntry{handoff, std::move(job)});
  });
  publish_handoff(state, handoff);
  // The handoff is in the store, and so in the app's incoming list, before
  // the app starts.
  if (!api::is_app_connected(state, handoff.target)) {
    // Only an app that is not connected is started; for a connected one the event published above
    // has to do.
    start_receiver(co_await asio::this_coro::executor, handoff.target, *program, handoff.id);
  }
  co_return handoff_reply(std::move(handoff), 201);
}

}  // namespace

void register_handoff_routes(api::Router& r) {
  // The answers to a handoff are registered separately, by register_answer_routes.
  r.get("/engine/v1/handoffs", list_handoffs);
  r.get("/engine/v1/handoffs/targets", list_targets);
  r.post("/engine/v1/handoffs", create_handoff);
}

}  // namespace tessivar::handoffs
