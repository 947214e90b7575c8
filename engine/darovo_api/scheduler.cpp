// The scheduler task: passes on a fixed grid that queue the flights of due
// schedules and of new files in watched folders (each file copied into its
// bot's inbox first), keep every bot within its flights per day, prune the
// flight log hourly and start queued flights; between passes the starter
// wake-up runs the starter alone.
#include "darovo_api/darovo_api.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "darovo/flights.hpp"
#include "darovo/knowledge.hpp"
#include "darovo/matching.hpp"
#include "darovo/schedule.hpp"
#include "darovo/store.hpp"
#include "darovo_api/queue.hpp"
#include "files/log.hpp"
#include "files/state_file.hpp"
#include "runtime/hop.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tessivar::darovo_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInboxKept = " ._-()";

void scheduled_flights(api::AppState& state, std::uint64_t now) {
  darovo::DarovoStore& store = *state.darovo;
  for (darovo::schedule::DueFlight& due : darovo::schedule::due_flights(store, now)) {
    auto plan = darovo::plan_of(store, due.bot_id);
    if (!plan) continue;
    if (darovo::is_in_flight(store, due.bot_id)) {
      main::log("darovo: " + due.bot_id + " skipped a scheduled flight, the previous one is still flying");
      continue;
    }
    if (darovo::flights::count_today(store, due.bot_id, now) >= plan->limits.flights_per_day) {
      main::log("darovo: " + due.bot_id + " reached its flights-per-day limit");
      publish_limit(state, *plan);
      continue;
    }
    records::FlightTrigger trigger{.type = std::move(due.kind), .data = {{"scheduledAt", due.at}}, .by = {}};
    auto queued = queue_flight(state, *plan, records::FlightMode::Live, std::move(trigger));
    if (!queued) main::log("darovo: could not queue a flight for " + due.bot_id + ": " + queued.error());
  }
}

struct InboxEntry {
  fs::file_time_type written;
  fs::path path;
};

// Down to kInboxEntries, the oldest first (equal times by path), deleted as
// files; `keep` is never deleted: the copy just made may be the oldest.
void trim_inbox(const fs::path& inbox, const std::optional<std::string>& keep) {
  std::vector<InboxEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (!time_ec) entries.push_back({written, it->path()});
  }
  if (entries.size() <= kInboxEntries) return;
  std::size_t surplus = entries.size() - kInboxEntries;
  std::sort(entries.begin(), entries.end(), [](const InboxEntry& a, const InboxEntry& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  for (const InboxEntry& entry : entries) {
    if (surplus == 0) break;
    if (keep && entry.path.filename() == *keep) continue;
    --surplus;
    (void)::unlink(entry.path.c_str());  // a sub-folder stays
  }
}

// The copy's name in the inbox when it was made; then the trim.
std::optional<std::string> copy_into_inbox(const fs::path& inbox, const fs::path& source, const std::string& name,
                                           std::uint64_t size) {
  std::optional<std::string> copied;
  if (size <= kMaxInboxCopy && files::create_folders(inbox)) {
    std::error_code ec;
    const fs::path target = inbox / name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
      copied = name;
    }
  }
  trim_inbox(inbox, copied);
  return copied;
}

asio::awaitable<void> folder_flight(api::AppState& state, const darovo::FolderFlight& found, std::uint64_t now) {
  darovo::DarovoStore& store = *state.darovo;
  auto plan = darovo::plan_of(store, found.bot_id);
  if (!plan) co_return;
  // The scan has marked the file seen: at the limit it never flies.
  if (darovo::flights::count_today(store, found.bot_id, now) >= plan->limits.flights_per_day) {
    publish_limit(state, *plan);
    co_return;
  }
  std::string path = found.folder;
  if (!path.ends_with('/')) path += '/';
  path += found.name;
  const fs::path inbox = darovo::bot_files_dir(store, found.bot_id) / "inbox";
  std::optional<std::string> copied = co_await runtime::on_pool(
      *state.blocking, [&] { return copy_into_inbox(inbox, fs::path(path), inbox_name(found.name), found.size); });
  nlohmann::json data{{"folder", found.folder},
                      {"name", found.name},
                      {"path", path},
                      {"size", found.size},
                      {"file", copied ? nlohmann::json("inbox/" + *copied) : nlohmann::json(nullptr)}};
  records::FlightTrigger trigger{.type = "folder", .data = std::move(data), .by = {}};
  auto queued = queue_flight(state, *plan, records::FlightMode::Live, std::move(trigger));
  if (!queued) main::log("darovo: could not queue a folder flight for " + found.bot_id + ": " + queued.error());
}

asio::awaitable<std::vector<darovo::FolderFlight>> scan_folders(api::AppState& state) {
  try {
    co_return co_await runtime::on_pool(*state.blocking, [&] { return darovo::scan_watched_folders(*state.darovo); });
  } catch (const std::exception&) {
    // That pass goes without folder flights; the next scans again.
    co_return std::vector<darovo::FolderFlight>{};
  }
}

struct SchedulerRun {
  std::shared_ptr<api::AppState> state;
  SchedulerTiming timing;
  SteadyClock::time_point last_prune = SteadyClock::now();
};

asio::awaitable<void> full_pass(SchedulerRun& run, const asio::any_io_executor& ex) {
  api::AppState& state = *run.state;
  const std::uint64_t now = clock::unix_ms();
  scheduled_flights(state, now);
  for (const darovo::FolderFlight& found : co_await scan_folders(state)) co_await folder_flight(state, found, now);
  if (SteadyClock::now() - run.last_prune >= run.timing.prune_every) {
    run.last_prune = SteadyClock::now();
    co_await runtime::on_pool(*state.blocking, [&] { darovo::flights::prune(*state.darovo, now); });
  }
  start_queued_flights(run.state, ex);
}

// On a strand of its own: the wake-up's wait is cancelled where it runs.
asio::awaitable<void> scheduler_loop(SchedulerRun run) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  FlightQueue& flights = *run.state->flights;
  // The grid counts from the start; a tick that fell due during a pass is
  // served at once, so an overrun is caught up pass after pass.
  SteadyClock::time_point next_tick = SteadyClock::now();
  // Nothing starts once the engine stops.
  while (!flights.stopping()) {
    if (SteadyClock::now() >= next_tick) {
      next_tick += run.timing.period;
      co_await full_pass(run, ex);
      continue;
    }
    asio::steady_timer timer(ex, next_tick);
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || flights.starter.wait());
    if (woke.index() == 1) start_queued_flights(run.state, ex);
  }
}

}  // namespace

std::string inbox_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    std::size_t len = utf8::decode(name, i, cp);
    if (len == 0) len = 1;
    if (unicode::is_alnum(cp) || (cp < 0x80 && kInboxKept.find(static_cast<char>(cp)) != std::string_view::npos)) {
      out.append(name.substr(i, len));
    } else {
      out += '_';
    }
    i += len;
  }
  return out;
}

asio::awaitable<void> run_scheduler(std::shared_ptr<api::AppState> state, SchedulerTiming timing) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await runtime::run_on(strand, scheduler_loop(SchedulerRun{std::move(state), timing}));
}

}  // namespace tessivar::darovo_api
