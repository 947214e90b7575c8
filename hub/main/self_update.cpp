// The hub's own update: the check of the release host's document, the
// signed download and the silent installer run, and the restart after it.
// The page reaches them as the updater's and the process's operations; an
// update found by a check is kept under a number the page hands back.
#include "main/main.hpp"

#include "config/config.hpp"
#include "installs/installs.hpp"
#include "json/value.hpp"
#include "main/command_table.hpp"
#include "net/http_client.hpp"
#include "platform/proc_fs.hpp"
#include "release/release.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>

namespace tessivar::main {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Given to the HTTP client of the check only; the download does not use it.
constexpr std::chrono::seconds kCheckTimeout{20};

// A missing member and one of another type both come back as nullopt, while an empty string counts
// as present.
std::optional<std::string> text_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// There are three outcomes: an error text, an empty optional when there is nothing newer, and a
// filled one for an update to offer. The version is compared before the build is looked up, so a
// document that offers nothing newer is no error even when it lacks a build for this computer.
Result<std::optional<release::ReleaseInfo>, std::string> read_document(const net::HttpResponse& response,
                                                                       std::string_view current) {
  // A missing document means there is no update, not a failed check, so this must come before the
  // general status test.
  if (response.status == 404) return std::optional<release::ReleaseInfo>();
  if (response.status < 200 || response.status > 299)
    return Err("The release host answered " + std::to_string(response.status) + ".");
  auto parsed = json::parse(response.body);
  if (!parsed || !parsed->is_object()) return Err(std::string("The update document is not valid."));
  release::ReleaseInfo update;
  auto version = text_member(*parsed, "version");
  auto offered = version ? connect::parse_version(*version) : std::nullopt;
  if (!offered) return Err(std::string("The update document has no version."));
  auto running = connect::parse_version(current);
  // With 1.4.0 running, an offered 1.4.0 or 1.3.9 ends here and 1.5.0 goes on. When the running
  // version cannot be parsed, whatever valid version is offered goes on too.
  if (running && !(*offered > *running)) return std::optional<release::ReleaseInfo>();
  update.version = std::move(*version);
  update.notes = text_member(*parsed, "notes");
  update.pub_date = text_member(*parsed, "pub_date");
  auto platforms = parsed->find("platforms");
  // Points into parsed, so it is good only as long as that document lives; the texts are copied
  // out before the return.
  const Json* build = nullptr;
  if (platforms != parsed->end() && platforms->is_object()) {
    auto it = platforms->find(installs::kPlatform);
    if (it != platforms->end() && it->is_object()) build = &*it;
  }
  if (build == nullptr) return Err(std::string("The update document has no build for this computer."));
  auto url = text_member(*build, "url");
  if (!url) return Err(std::string("The update document has no download link."));
  auto signature = text_member(*build, "signature");
  if (!signature) return Err(std::string("The update document has no signature."));
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return std::optional(std::move(update));
}

// Updates found by checks, by the number the page was given; the last few.
constexpr std::size_t kKeptUpdates = 8;
// Guards both the map and the counter; keep_update and pending_update take it themselves, so
// neither may be called with it held.
std::mutex pending_mutex;
std::map<std::uint64_t, release::ReleaseInfo> pending;
// Only ever counts up, so the number of a dropped update never comes to mean another one.
std::uint64_t next_rid = 1;

std::uint64_t keep_update(release::ReleaseInfo update) {
  std::lock_guard lock(pending_mutex);
  const std::uint64_t rid = next_rid++;
  // Numbers grow, so the first key in the map is the oldest. The ninth update kept makes nine
  // entries; number 1 is dropped and 2 to 9 stay.
  pending.emplace(rid, std::move(update));
  while (pending.size() > kKeptUpdates) pending.erase(pending.begin());
  return rid;
}

// Hands out a copy and leaves the entry in place: a failed install can be tried again with the
// same number, and the copy outlives a later removal from the map.
std::optional<release::ReleaseInfo> pending_update(std::uint64_t rid) {
  std::lock_guard lock(pending_mutex);
  auto it = pending.find(rid);
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

std::string update_json(const release::ReleaseInfo& update, std::uint64_t rid) {
  // Missing notes are sent as null, so the page finds a body member in either case.
  Json out = {{"version", update.version}, {"body", update.notes ? Json(*update.notes) : Json(nullptr)}, {"rid", rid}};
  return json::write_compact(out);
}

std::string progress_json(const UpdateProgress& progress) {
  const bool started = progress.kind == UpdateProgress::Kind::Started;
  // The length means the whole download for Started and the newly arrived bytes for Progress. A
  // total of 1000 gives contentLength 1000, a following 400 bytes give chunkLength 400, and an
  // unknown length gives null.
  Json length = progress.length ? Json(*progress.length) : Json(nullptr);
  Json out = {{"event", started ? "Started" : "Progress"},
              {"data", {{started ? "contentLength" : "chunkLength", std::move(length)}}}};
  return json::write_compact(out);
}

runtime::Task<void> check_operation(Responder respond) {
  auto found = co_await check_hub_update(updater_settings(), std::string(config::kVersion));
  if (!found) co_return respond(reject(found.error()));
  if (!*found) co_return respond(answer("null"));
  // The update is kept before the answer goes out, so the number is already known when the page
  // hands it back.
  const std::uint64_t rid = keep_update(**found);
  respond(answer(update_json(**found, rid)));
}

// The channel, the update and the responder are held by the task itself, since the caller returns
// while the install is still running; app is a reference and must outlive it. The page is answered
// once, after the progress events, and a restart is left for it to ask for.
runtime::Task<void> install_operation(app::App& app, std::string channel, release::ReleaseInfo update,
                                      Responder respond) {
  auto installed = co_await install_hub_update(
      std::move(update), updater_settings().public_key, app.runtime().pool(),
      [&app, channel](const UpdateProgress& progress) { app.emit(channel, progress_json(progress)); });
  respond(installed ? answer("null") : reject(installed.error()));
}

}  // namespace

asio::awaitable<Result<std::optional<release::ReleaseInfo>, std::string>> check_hub_update(UpdaterSettings settings,
                                                                                           std::string current) {
  // Without a key no update could be trusted: saying "the latest" would
  // claim a check that never happened.
  if (settings.public_key.empty()) co_return Err(std::string("This build cannot check for updates."));
  auto client = release::http_client(co_await asio::this_coro::executor, kCheckTimeout);
  if (!client) co_return Err(std::move(client).error());
  auto response = co_await client->get(settings.endpoint);
  if (!response) co_return Err("Could not reach the release host: " + response.error().message);
  co_return read_document(*response, current);
}

asio::awaitable<Status<std::string>> install_hub_update(release::ReleaseInfo update, std::string public_key,
                                                        asio::thread_pool& pool,
                                                        std::function<void(const UpdateProgress&)> progress) {
  if (public_key.empty()) co_return Err(std::string("This build has no release key, so it cannot update itself."));
  // Both live in the coroutine's frame and are captured by reference, which holds because the
  // download is awaited before the frame ends.
  bool started = false;
  std::uint64_t counted = 0;
  release::DownloadContext context{.pool = pool,
                                   .downloading =
                                       [&](const release::DownloadProgress& report) {
                                         if (!started) {
                                           started = true;
                                           progress({UpdateProgress::Kind::Started, report.total});
                                         }
                                         // received is a running total, and the page wants the
                                         // step. Totals of 300, 300 and 1000 are passed on as 300,
                                         // nothing and 700.
                                         if (report.received > counted) {
                                           progress({UpdateProgress::Kind::Progress, report.received - counted});
                                           counted = report.received;
                                         }
                                       },
                                   .verifying = [] {}};
  auto installer = co_await release::download("hub", std::move(update), std::move(public_key), context);
  // A failed download ends here, before an installer is run.
  if (!installer) co_return Err(std::move(installer).error());
  co_return co_await installs::run_installer(pool, *installer, std::nullopt);
}

std::filesystem::path relaunch_program(const std::optional<std::filesystem::path>& link) {
  // Without a readable link the path falls back to /proc/self/exe, which Linux resolves to the
  // program of the process that opens it.
  return link ? platform::without_deleted_mark(*link) : std::filesystem::path("/proc/self/exe");
}

// True means the name belongs here and respond has been or will be called, a rejection included.
// False means respond was not touched, so the answer is still the caller's to give.
bool run_update_operation(app::App& app, std::string_view name, const Json& args, const Responder& respond) {
  auto executor = app.runtime().io().get_executor();
  if (name == "plugin:updater|check") {
    runtime::spawn(executor, check_operation(respond), "updater check");
    return true;
  }
  if (name == "plugin:updater|download_and_install") {
    auto channel = text_member(args, "onEvent");
    auto rid = args.find("rid");
    if (!channel || channel->empty()) {
      respond(reject("invalid args `onEvent` for command `download_and_install`: expected a channel"));
      return true;
    }
    // A rid that is missing, negative, fractional or text is treated like one that has been
    // dropped: the page is told to check again.
    auto update =
        rid != args.end() && rid->is_number_unsigned() ? pending_update(rid->get<std::uint64_t>()) : std::nullopt;
    if (!update) {
      respond(reject("The update is no longer known. Check for updates again."));
      return true;
    }
    runtime::spawn(executor, install_operation(app, std::move(*channel), std::move(*update), respond),
                   "updater install");
    return true;
  }
  if (name == "plugin:process|restart") {
    // Answered before the restart is posted, since afterwards there may be no page left to take
    // the answer.
    respond(answer("null"));
    app.post([&app] { app.restart(); });
    return true;
  }
  return false;
}

}  // namespace tessivar::main
