/*
 * Keeps the tray in step with the bots whose state files say they are launched, and grounds them
 * all on request. The count of such files goes through tray_texts to become the label and tooltip,
 * both when the tray is built and on later updates. Choosing the ground entry disables it and
 * spawns ground_all_bots, which works through the engine or the files and then raises
 * tray_refresh. The refresh task counts on the pool and hands changes to the main loop, where a
 * raised flag also ends the busy text. That task holds a reference to the ground entry, so the
 * tray must be built before it starts.
 */
#include "main/tray.hpp"

#include "chat/chat.hpp"
#include "files/state_file.hpp"
#include "json/value.hpp"
#include "main/main.hpp"
#include "net/http_client.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace tessivar::main {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Set when a ground-all ends; the next refresh pass takes it and updates
// the tray even when the count is the same, so the entry leaves
// "Grounding bots...".
std::atomic<bool> tray_refresh{false};

void report(std::string_view error) {
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "ground all bots: %.*s\n", static_cast<int>(error.size()), error.data());
}

// The launched bots, when the user stopped the engine and none answers:
// each state file gets the same record with "launched" false, in the
// automation store's pretty form. Written atomically, in the file's own
// mode, so a crash mid-write never leaves a state the store cannot read.
void ground_by_files() {
  for (const fs::path& file : launched_state_files()) {
    auto bytes = files::read(file);
    // The listing returned only paths, so each file is read again here; one that has since gone or
    // is no longer a JSON object is skipped and the others still get their turn.
    if (!bytes) continue;
    auto state = json::parse(*bytes);
    if (!state || !state->is_object()) continue;
    (*state)["launched"] = false;
    struct stat st {};
    files::WriteOptions options;
    // The mask keeps the permission bits and drops the file type: a st_mode of 0100600 gives 0600.
    // If stat fails, the options keep their default mode.
    if (::stat(file.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
    (void)files::write(file, json::write_pretty(*state), options);
  }
}

// The engine's ground-all: a 2xx answer with a JSON body is success.
runtime::Task<Status<std::string>> ask_engine(const connect::EngineConnection& engine) {
  auto client = net::ClientBuilder{}.total_timeout(kGroundAllLimit).build(co_await asio::this_coro::executor);
  if (!client) co_return Err(std::move(client.error().message));
  net::HttpRequest request{.method = "POST",
                           .url = engine.base_url + "/engine/v1/darovo/ground-all",
                           .headers = {{"Authorization", "Bearer " + engine.secret}},
                           .credentials = true};
  auto answered = co_await client->send(with_engine_api_header(std::move(request)));
  if (!answered) co_return Err(std::move(answered.error().message));
  if (answered->status < 200 || answered->status > 299)
    co_return Err("The Engine answered " + std::to_string(answered->status) + ".");
  if (auto body = json::parse(answered->body); !body) co_return Err(body.error().text());
  co_return Ok{};
}

// A user's stop is respected: a stopped engine is only probed, while otherwise ensure_running
// supplies the connection.
runtime::Task<Status<std::string>> ground_all(connect::ConnectTiming timing) {
  if (connect::is_stopped()) {
    auto running = co_await connect::probe("hub", timing);
    if (!running) co_return Err(std::move(running.error()));
    // An error from the probe has already returned above, so the files are rewritten only when the
    // probe succeeded and found no engine. A running engine is asked instead.
    if (!*running) {
      ground_by_files();
      co_return Ok{};
    }
    co_return co_await ask_engine(**running);
  }
  auto engine = co_await connect::ensure_running("hub", timing);
  if (!engine) co_return Err(std::move(engine.error()));
  co_return co_await ask_engine(*engine);
}

// Touches the menu and the tray, so refresh_tray_pass runs it on the main loop. With a count of 0
// the entry stays disabled.
void show_count(app::App& app, app::MenuEntry& ground, std::size_t launched) {
  TrayTexts texts = tray_texts(launched);
  ground.set_text(texts.label);
  ground.set_enabled(launched > 0);
  if (app::Tray* tray = app.tray(kTrayId)) tray->set_tooltip(texts.tooltip);
}

}  // namespace

std::vector<fs::path> bot_entries() {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(paths::darovo_dir() / "bots", ec);
  if (ec) return entries;
  // An entry that cannot be read while listing is skipped, not the rest.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

fs::path state_file_of(const fs::path& entry) { return entry / "state.json"; }

std::optional<nlohmann::json> read_json_file(const fs::path& file) {
  auto bytes = files::read(file);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_launched(const fs::path& state_file) {
  auto state = read_json_file(state_file);
  if (!state || !state->is_object()) return false;
  auto launched = state->find("launched");
  // Compared as JSON, so only the boolean true counts; 1 or "true" leaves the bot out of the count
  // and out of ground_by_files.
  return launched != state->end() && *launched == true;
}

std::size_t count_launched_bots() { return launched_state_files().size(); }

std::vector<fs::path> launched_state_files() {
  std::vector<fs::path> launched;
  for (const fs::path& entry : bot_entries()) {
    fs::path file = state_file_of(entry);
    if (is_launched(file)) launched.push_back(std::move(file));
  }
  return launched;
}

TrayTexts tray_texts(std::size_t launched) {
  if (launched == 0) return {"No bots launched", "Tessivar Hub"};
  if (launched == 1) return {"Ground the launched bot", "Tessivar Hub \u00b7 1 bot launched"};
  const std::string n = std::to_string(launched);
  return {"Ground all " + n + " bots", "Tessivar Hub \u00b7 " + n + " bots launched"};
}

Status<std::string> build_tray(app::App& app, connect::ConnectTiming timing) {
  const std::size_t launched = count_launched_bots();
  TrayTexts texts = tray_texts(launched);
  app::TrayDeclaration tray{
      .id = std::string(kTrayId),
      .tooltip = texts.tooltip,
      .entries = {{"open", "Open Tessivar Hub", true},
                  {"chat", "New chat", true},
                  {std::string(kGroundEntry), texts.label, launched > 0},
                  {"quit", "Quit", true}},
      .activate_entry = "open",
      .on_entry = {},
  };
  // The handler outlives this call, so it holds the app by reference, which must outlive the tray,
  // and its own copy of the timing. The tray and its ground entry are looked up at each click, and
  // a click does nothing if either is gone.
  tray.on_entry = [&app, timing](std::string_view entry) {
    app::Tray* built = app.tray(kTrayId);
    app::MenuEntry* ground = built != nullptr ? built->entry(kGroundEntry) : nullptr;
    if (ground != nullptr) on_tray_menu_event(app, entry, *ground, timing);
  };
  auto created = app.create_tray(std::move(tray));
  if (!created) return created;
  // Without the ground entry the handler above would ignore all four entries, "quit" included, so
  // this is reported as an error here.
  if (app.tray(kTrayId) == nullptr || app.tray(kTrayId)->entry(kGroundEntry) == nullptr)
    return Err(std::string("the tray has no ground entry"));
  return Ok{};
}

void on_tray_menu_event(app::App& app, std::string_view entry, app::MenuEntry& ground, connect::ConnectTiming timing) {
  if (entry == "open") return show_hub(app);
  if (entry == "chat") {
    if (auto opened = chat::open_new_chat(app); !opened)
      std::fprintf(stderr, "chat window: %s\n", opened.error().c_str());
    return;
  }
  if (entry == "quit") return app.exit(0);
  if (entry != kGroundEntry) return;
  // Disabled until the refresh task's next update, so one click grounds once.
  ground.set_enabled(false);
  ground.set_text(kGroundingText);
  // The click returns without waiting for the run. Its outcome reaches the entry only through
  // tray_refresh, which is raised after a failure too, so the entry does not stay disabled while
  // bots remain launched.
  runtime::spawn(app.runtime().io().get_executor(), ground_all_bots(timing), "ground all bots");
}

runtime::Task<void> refresh_tray_pass(app::App& app, app::MenuEntry& ground, std::optional<std::size_t>& last_shown) {
  // Listing and parsing the state files happens on the pool, away from the main loop; only the
  // resulting number is carried back.
  const std::size_t launched = co_await runtime::on_pool(app.runtime().pool(), count_launched_bots);
  // The flag is read (and so cleared) only when the count alone does not
  // update: a run that ends as the count changes still brings its update.
  const bool update = !last_shown || *last_shown != launched || tray_refresh.exchange(false, std::memory_order_acquire);
  // With 2 last shown and 2 counted, only a raised flag causes an update. With 2 last shown and 0
  // counted, the flag is left alone, so the next pass updates once more.
  if (!update) co_return;
  last_shown = launched;
  co_await app::on_main_loop(app, [&app, &ground, launched] { show_count(app, ground, launched); });
}

// The empty last_shown makes the first pass update whatever the count. The pause starts after a
// pass has finished, so passes never overlap: with a 5 s interval and a pass of 1 s, they begin 6
// s apart. Both references must stay valid as long as the task runs.
runtime::Task<void> refresh_tray(app::App& app, app::MenuEntry& ground, std::chrono::milliseconds interval) {
  std::optional<std::size_t> last_shown;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    co_await refresh_tray_pass(app, ground, last_shown);
    pause.expires_after(interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

runtime::Task<void> ground_all_bots(connect::ConnectTiming timing) {
  Status<std::string> grounded = Ok{};
  // An exception is turned into an ordinary error, so the run still reaches the store below;
  // skipping it would leave the entry on its busy text until the count changed.
  try {
    grounded = co_await ground_all(timing);
  } catch (const std::exception& e) { grounded = Err(std::string(e.what())); }
  if (!grounded) report(grounded.error());
  tray_refresh.store(true, std::memory_order_release);
}

net::HttpRequest with_engine_api_header(net::HttpRequest request) {
  request.headers.push_back({"x-engine-api", "1"});
  return request;
}

}  // namespace tessivar::main
