/*
 * Unloading here means sending the runtime a generate request with keep_alive 0 for each chosen
 * model, then reading its loaded-model list until the names are gone. unload_all and unload_models
 * both go through unload_chosen, which pings, takes the list, filters it and hands the result to
 * run_passes. Names still listed after the last pass come back as leftovers, and unload_chosen
 * turns them into an error. The first failed request or list read ends the whole procedure with
 * its text.
 */
#include "ollama/unload.hpp"

#include "json/value.hpp"
#include "ollama/ollama.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace tessivar::ollama {

namespace asio = boost::asio;

namespace {

using Names = std::vector<std::string>;

constexpr std::string_view kLatest = ":latest";
constexpr int kPasses = 2;

// ":latest" is the runtime's default tag: a name with it and the name
// without it are one model.
std::string_view without_latest(std::string_view name) {
  // "llama:latest" becomes "llama", while "llama:7b" stays as it is. The result is a view into the
  // caller's string and lives no longer than that.
  return name.ends_with(kLatest) ? name.substr(0, name.size() - kLatest.size()) : name;
}

bool matches_any(std::string_view listed, const Names& wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return without_latest(w) == without_latest(listed); });
}

// `name` must stay alive until it is copied into the request. run_passes keeps to this by not
// changing `pending` while it sends.
asio::awaitable<Status<std::string>> send_unload(std::string_view name) {
  auto reply = co_await runtime_send("POST", "/api/generate", {{"keep_alive", 0}, {"model", std::string(name)}});
  if (!reply) co_return Err(std::move(reply).error().message);
  if (reply->status >= 200 && reply->status <= 299) co_return Ok{};
  co_return Err(error_text(reply->body).value_or("Could not unload the model."));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Both passes over the chosen names; what the runtime still lists after
// them. The second pass names each model without ":latest", which some
// runtime versions need before they let go.
asio::awaitable<Result<Names, std::string>> run_passes(Names pending, UnloadTiming timing) {
  for (int pass = 1; pass <= kPasses && !pending.empty(); ++pass) {
    for (const auto& name : pending) {
      auto sent = co_await send_unload(pass == 1 ? std::string_view(name) : without_latest(name));
      if (!sent) co_return Err(std::move(sent).error());
    }
    // The wait starts after the pass's last request. With the default 10 s, two passes that both
    // run out poll for about 20 s, on top of the requests themselves.
    auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    for (;;) {
      auto listed = co_await loaded_model_names();
      if (!listed) co_return Err(std::move(listed).error());
      // Exact comparison is enough, because `pending` holds the runtime's own spelling from an
      // earlier list. Models loaded in the meantime are never added.
      std::erase_if(
          pending, [&](const std::string& n) { return std::find(listed->begin(), listed->end(), n) == listed->end(); });
      // The clock is checked after the read, so even a zero deadline gives the pass one look at
      // the list.
      if (pending.empty() || std::chrono::steady_clock::now() >= deadline) break;
      co_await pause(timing.spacing);
    }
  }
  co_return pending;
}

// The chosen names (every loaded one when `wanted` is empty), all unloaded.
asio::awaitable<Result<Names, std::string>> unload_chosen(std::optional<Names> wanted, UnloadTiming timing) {
  if (!co_await ping()) co_return Names{};
  auto listed = co_await loaded_model_names();
  if (!listed) co_return Err(std::move(listed).error());
  Names chosen = std::move(*listed);
  // No list keeps every loaded name. A list that is present but empty matches nothing, so `chosen`
  // becomes empty and the call succeeds without a request.
  if (wanted) std::erase_if(chosen, [&](const std::string& n) { return !matches_any(n, *wanted); });
  // Passed as a copy, since `chosen` itself is the answer once nothing is left over.
  auto left = co_await run_passes(chosen, timing);
  if (!left) co_return Err(std::move(left).error());
  if (auto kept = kept_in_memory_message(*left)) co_return Err(std::move(*kept));
  co_return chosen;
}

}  // namespace

const std::string* next_model_name(const nlohmann::json& models, std::size_t& at) {
  if (!models.is_array()) return nullptr;
  while (at < models.size()) {
    // `at` moves before the element is judged, so skipped elements cannot stall the loop. For [5,
    // {"name": "a"}, {"name": 3}] the first call returns "a" with `at` at 2, the second returns
    // null with `at` at 3. The pointer leads into `models`, which must outlive it.
    const auto& element = models[at++];
    if (!element.is_object()) continue;
    auto name = element.find("name");
    if (name != element.end() && name->is_string()) return name->get_ptr<const std::string*>();
  }
  return nullptr;
}

asio::awaitable<Result<Names, std::string>> loaded_model_names(std::optional<std::chrono::milliseconds> limit) {
  auto reply = co_await runtime_get("/api/ps", limit);
  if (!reply) co_return Err(std::move(reply).error().message);
  auto body = json::parse(reply->body);
  if (!body) co_return Err(std::move(body).error().message);
  Names names;
  // Valid JSON of another shape counts as nothing loaded, not as an error.
  if (!body->is_object()) co_return names;
  auto models = body->find("models");
  if (models == body->end()) co_return names;
  std::size_t at = 0;
  while (const std::string* name = next_model_name(*models, at)) names.push_back(*name);
  co_return names;
}

std::optional<std::string> kept_in_memory_message(const Names& names) {
  if (names.empty()) return std::nullopt;
  std::string text = "The local runtime kept ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text + " in memory. Try again in a moment.";
}

asio::awaitable<Status<std::string>> unload_all(UnloadTiming timing) {
  auto done = co_await unload_chosen(std::nullopt, timing);
  if (!done) co_return Err(std::move(done).error());
  co_return Ok{};
}

// Wrapping the names in the optional keeps an empty list apart from the "every model" case of
// unload_all.
asio::awaitable<Result<Names, std::string>> unload_models(Names names, UnloadTiming timing) {
  co_return co_await unload_chosen(std::move(names), timing);
}

}  // namespace tessivar::ollama
