#include "library_sync/pass.hpp"

#include "account/account.hpp"
#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "base/saturating.hpp"
#include "files/log.hpp"
#include "json/members.hpp"
#include "library/listing.hpp"
#include "library/operations.hpp"
#include "library_sync/service.hpp"
#include "library_sync/settings.hpp"
#include "net/redact.hpp"
#include "packs/sha256_file.hpp"
#include "runtime/events.hpp"
#include "runtime/hop.hpp"
#include "runtime/lifecycle.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace tessivar::library_sync {

namespace asio = boost::asio;
using library::ItemKind;
using library::LibraryItem;

namespace {

constexpr std::string_view kFullText = "Your cloud backup is full. Free up space or upgrade your plan.";
// A preview is a picture for the cloud's listing, not a second copy.
constexpr std::size_t kPreviewLimit = 2'097'152;

using RemoteMap = std::unordered_map<std::string, std::string>;

std::uint64_t read_clock(const WallClock& unix_ms) { return unix_ms ? unix_ms() : clock::unix_ms(); }

// What the usage reply says; a member missing or of another type counts as
// 0, none or an empty list.
struct Usage {
  std::vector<std::string> kinds;
  std::uint64_t max_object_bytes = 0;
  std::uint64_t limit_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::optional<std::string> plan;
};

Usage usage_values(const nlohmann::json& body) {
  Usage u;
  if (const nlohmann::json* kinds = json::member(body, "kinds"); kinds && kinds->is_array()) {
    for (const nlohmann::json& k : *kinds) {
      if (k.is_string()) u.kinds.push_back(k.get<std::string>());
    }
  }
  u.max_object_bytes = json::unsigned_member(body, "maxObjectBytes").value_or(0);
  u.limit_bytes = json::unsigned_member(body, "limitBytes").value_or(0);
  u.used_bytes = json::unsigned_member(body, "usedBytes").value_or(0);
  if (const std::string* plan = json::string_member(body, "plan")) u.plan = *plan;
  return u;
}

// Item id to cloud object id; a later entry of the same item wins.
RemoteMap remote_map(const nlohmann::json& body) {
  RemoteMap out;
  const nlohmann::json* objects = json::member(body, "objects");
  if (!objects || !objects->is_array()) return out;
  for (const nlohmann::json& o : *objects) {
    const std::string* item = json::string_member(o, "itemKey");
    const std::string* id = json::string_member(o, "id");
    if (item && id) out[*item] = *id;
  }
  return out;
}

void set_condition(api::AppState& state, std::string_view condition, std::optional<std::string> message) {
  state.library_sync->with([&](BackupRecord& r) {
    r.state = std::string(condition);
    r.message = std::move(message);
  });
  publish_status(state);
}

// The plan's storage is full: the pass ends here, with no failure record,
// no log line and no finish.
void set_full(api::AppState& state) {
  state.library_sync->with([](BackupRecord& r) {
    r.state = "full";
    r.current.reset();
    r.message = std::string(kFullText);
  });
  publish_status(state);
}

bool is_candidate(const LibraryItem& item, const Usage& usage, const RemoteMap& remote, const BackupRecord& copy) {
  if (std::find(usage.kinds.begin(), usage.kinds.end(), plan_kind(item.kind)) == usage.kinds.end()) return false;
  if (remote.contains(item.id)) return false;
  if (copy.excluded.contains(item.id)) return false;
  if (item.size == 0 || item.size > usage.max_object_bytes) return false;
  auto facts = library::examine(item.disk_path);
  return facts && facts->regular;
}

asio::awaitable<std::optional<library::ItemBytes>> read_preview(api::AppState& state, const LibraryItem& item) {
  if (!sends_preview(item)) co_return std::nullopt;
  auto preview = co_await runtime::on_pool(
      *state.blocking, [library = state.library, id = item.id] { return library::read_item_file(*library, id); });
  if (preview && preview->bytes.size() > kPreviewLimit) co_return std::nullopt;
  co_return preview;
}

// The file's size and last write, to tell whether it changed under us.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const std::string& path) {
  auto facts = library::examine(path);
  if (!facts) return std::nullopt;
  return FileStamp{facts->size, facts->modified_ms};
}

asio::awaitable<Result<std::string, std::string>> hash_item(api::AppState& state, const LibraryItem& item) {
  try {
    co_return co_await packs::sha256_file(*state.blocking, item.disk_path);
  } catch (const std::exception& e) { co_return Err(std::string(e.what())); }
}

nlohmann::json upload_body(const LibraryItem& item, const std::string& sha256,
                           const std::optional<library::ItemBytes>& preview) {
  nlohmann::json body = {
      {"itemKey", item.id},
      {"meta", {{"createdAt", item.created_at}, {"sourceApp", item.source_app}}},
      {"mime", item.mime ? nlohmann::json(*item.mime) : nlohmann::json()},
      {"preview", preview ? nlohmann::json{{"size", preview->bytes.size()}} : nlohmann::json()},
      {"sha256", sha256},
      {"size", item.size},
      {"title", item.title},
  };
  return body;
}

// Hash, upload request, file, preview, commit; the error is the item's.
asio::awaitable<Status<std::string>> upload_item(api::AppState& state, const LibraryItem& item) {
  // The cloud copy is recorded with this hash and never sent again, so a
  // file that changes between hashing and the end of its upload must not
  // be committed: it would stay in the cloud under a digest it does not have.
  auto before = stamp(item.disk_path);
  auto sha256 = co_await hash_item(state, item);
  if (!sha256) co_return Err(std::move(sha256).error());
  auto preview = co_await read_preview(state, item);

  auto answer = co_await service_request(state, "POST", std::string(kStoragePrefix) + "/uploads",
                                         upload_body(item, *sha256, preview));
  if (!answer) co_return Err(std::move(answer).error());
  if (answer->status != 200 && answer->status != 201) co_return Err(upload_error_code(answer->body));
  const std::string* object_id = json::string_member(json::member_or_null(answer->body, "object"), "id");
  const nlohmann::json& upload = json::member_or_null(answer->body, "upload");
  const std::string* file_url = json::string_member(upload, "fileUrl");
  if (!object_id || !file_url) co_return Err(std::string("upload_refused"));
  // An id that cannot be one path segment cannot be committed either.
  auto commit = commit_path(*object_id);
  if (!commit) co_return Err(std::string("upload_refused"));

  const std::chrono::milliseconds stall = state.library_sync->upload_stall();
  auto sent = co_await upload_object(std::nullopt, *file_url, item.mime.value_or("application/octet-stream"),
                                     std::filesystem::path(item.disk_path), stall);
  if (!sent) co_return sent;
  if (!before || stamp(item.disk_path) != before) co_return Err(std::string("upload_incomplete"));
  const std::string* preview_url = json::string_member(upload, "previewUrl");
  if (preview_url && preview) {
    auto shown = co_await upload_object(std::move(preview->bytes), *preview_url, preview->mime, std::nullopt, stall);
    if (!shown) co_return shown;
  }

  auto committed = co_await service_request(state, "POST", *commit, std::nullopt);
  if (!committed) co_return Err(std::move(committed).error());
  if (committed->status != 200 && committed->status != 201) co_return Err(commit_error_code(committed->body));
  state.library_sync->with([&](BackupRecord& r) { r.object_ids[item.id] = *object_id; });
  co_return Ok{};
}

// The uploads, one item at a time, then the finish.
asio::awaitable<void> upload_queue(api::AppState& state, const library::Items& queue, const BackupRecord& copy,
                                   std::uint64_t used_bytes, std::uint64_t limit_bytes, const WallClock& unix_ms) {
  runtime::ActivityGuard busy(state.lifecycle, runtime::ActivityGuard::Kind::Job);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const LibraryItem& item = queue[i];
    const std::uint64_t left = queue.size() - i - 1;
    if (!state.library_sync->with([](const BackupRecord& r) { return r.enabled; })) break;
    if (saturating::add(used_bytes, item.size) > limit_bytes) {
      set_full(state);
      co_return;
    }
    state.library_sync->with([&](BackupRecord& r) { r.current = item.title; });
    publish_status(state);

    auto uploaded = co_await upload_item(state, item);
    if (uploaded) {
      used_bytes = saturating::add(used_bytes, item.size);
      state.library_sync->with([&](BackupRecord& r) {
        r.used_bytes = used_bytes;
        ++r.backed_up;
        r.waiting = left;
        r.failures.erase(item.id);
        r.failed = r.failures.size();
      });
      publish_status(state);
      continue;
    }
    const std::string& error = uploaded.error();
    if (error == "quota_exceeded") {
      set_full(state);
      co_return;
    }
    auto earlier = copy.failures.find(item.id);
    std::uint32_t attempts = 1;
    if (earlier != copy.failures.end())
      attempts = earlier->second.attempts == UINT32_MAX ? UINT32_MAX : earlier->second.attempts + 1;
    const std::uint64_t minutes = retry_delay_minutes(attempts);
    main::log(failure_log_line(item.id, error, attempts, minutes));
    BackupFailure failure{failure_message(error), saturating::add(read_clock(unix_ms), minutes * 60'000), attempts};
    state.library_sync->with([&](BackupRecord& r) {
      r.failures[item.id] = std::move(failure);
      r.failed = r.failures.size();
      r.waiting = left;
    });
    publish_status(state);
  }
  state.library_sync->with([&](BackupRecord& r) {
    r.current.reset();
    r.state = "idle";
    r.message.reset();
    r.last_sync_at = read_clock(unix_ms);
  });
  publish_status(state);
  co_await refresh_usage(state);
}

// What ended one wait between passes. Every source's outcome is kept, not
// only the first's: a wake-up or an event that completed while the first
// was being taken would otherwise be dropped, and lost for good.
struct Woken {
  bool deadline = false;
  bool wake = false;
  std::optional<runtime::ReadResult> read;
};

asio::awaitable<Woken> first_of(asio::steady_timer& timer, runtime::Notify& wake, runtime::EventSubscription& sub) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, timer_error, wake_error, woken, read_error, read] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       asio::co_spawn(ex, wake.wait(), asio::deferred),
                                                       asio::co_spawn(ex, sub.read(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  Woken w;
  w.deadline = !timer_error;
  w.wake = !wake_error && woken;
  if (!read_error) w.read = std::move(read);
  co_return w;
}

// Between passes the task holds the state only weakly. Its waits are kept by
// the state's own bus and wake signal, so a strong hold would keep the state
// and the waits alive for each other once the runtime has stopped; held
// weakly, the state's end closes the bus and ends the task. The state is
// dropped only after the runtime's threads have stopped, so the wake signal
// found before a wait outlives the wait.
asio::awaitable<void> task_loop(std::weak_ptr<api::AppState> weak, runtime::EventSubscription sub, TaskTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto state = weak.lock();
      if (!state || state->library_sync->task_stop_asked()) co_return;
      co_await run_pass(*state, timing.unix_ms);
    }
    // From the end of the pass, whatever started it; events that are no
    // library change leave it where it is.
    timer.expires_after(timing.every);
    for (bool next = false; !next;) {
      runtime::Notify* wake = nullptr;
      if (auto state = weak.lock(); state && !state->library_sync->task_stop_asked()) {
        wake = &state->library_sync->wake();
      } else {
        co_return;
      }
      Woken w = co_await first_of(timer, *wake, sub);
      if (!w.deadline && !w.wake && !w.read) co_return;  // cancelled from outside
      if (w.read && std::holds_alternative<runtime::Closed>(*w.read)) co_return;
      const auto* event = w.read ? std::get_if<runtime::EngineEvent>(&*w.read) : nullptr;
      if (!event || event->kind != "library.changed") {
        next = w.wake || w.deadline;
        continue;
      }
      // A wake-up taken together with the event stays stored for the next
      // wait. The changes of one burst land before the pass looks;
      // meanwhile events queue in the subscription.
      if (w.wake) wake->notify_one();
      timer.expires_after(timing.after_change);
      co_await timer.async_wait(asio::use_awaitable);
      next = true;
    }
  }
}

}  // namespace

asio::awaitable<void> run_task(std::shared_ptr<api::AppState> state, TaskTiming timing) {
  if (state->library_sync->task_stop_asked()) co_return;
  state->library_sync->set_task_running(true);
  auto sub = runtime::subscribe(state->events);
  std::weak_ptr<api::AppState> weak = state;
  state.reset();
  // The three waits cancel one another: on a strand, so a cancellation is
  // never emitted on one thread while a branch installs it on another.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await runtime::run_on(strand, task_loop(weak, std::move(sub), std::move(timing)));
  if (auto ended = weak.lock()) ended->library_sync->set_task_running(false);
}

void stop_task(api::AppState& state, std::chrono::milliseconds limit) {
  BackupStore& store = *state.library_sync;
  store.ask_task_to_stop();
  auto end = std::chrono::steady_clock::now() + limit;
  while (store.task_running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

asio::awaitable<void> run_pass(api::AppState& state, const WallClock& unix_ms) {
  if (!state.library_sync->with([](const BackupRecord& r) { return r.enabled; })) co_return;
  if (!account::user_sub(*state.account)) {
    set_condition(state, "signed_out", std::string(kSignedOutText));
    co_return;
  }

  auto usage_answer = co_await service_request(state, "GET", std::string(kStoragePrefix) + "/usage", std::nullopt);
  if (!usage_answer) {
    const std::string& text = usage_answer.error();
    if (text == kSignedOut) {
      set_condition(state, "signed_out", std::string(kSignedOutText));
    } else {
      set_condition(state, "error", text);
    }
    co_return;
  }
  if (usage_answer->status == 503) {
    set_unavailable(state);
    co_return;
  }
  if (usage_answer->status != 200) {
    set_error(state, static_cast<std::uint16_t>(usage_answer->status));
    co_return;
  }
  // A failed object list says nothing about the backup: the next pass asks again.
  auto objects = co_await service_request(state, "GET", std::string(kStoragePrefix) + "/objects", std::nullopt);
  if (!objects || objects->status != 200) co_return;
  RemoteMap remote = remote_map(objects->body);
  Usage usage = usage_values(usage_answer->body);

  library::Items listing;
  try {
    listing = co_await list_library(*state.blocking, state.library);
  } catch (const std::exception&) {
    // A listing that failed counts as an empty library.
  }
  BackupRecord copy = state.library_sync->copy();
  const std::uint64_t now = read_clock(unix_ms);

  library::Items candidates;
  for (LibraryItem& item : listing) {
    if (is_candidate(item, usage, remote, copy)) candidates.push_back(std::move(item));
  }
  library::Items queue = due_items(candidates, copy.failures, now);

  std::unordered_set<std::string_view> candidate_ids;
  for (const LibraryItem& c : candidates) candidate_ids.insert(c.id);
  state.library_sync->with([&](BackupRecord& r) {
    // A record of an item that is no longer a candidate has nothing to wait for.
    std::erase_if(r.failures, [&](const auto& entry) { return !candidate_ids.contains(entry.first); });
    r.failed = r.failures.size();
    r.plan = usage.plan;
    r.used_bytes = usage.used_bytes;
    r.limit_bytes = usage.limit_bytes;
    r.kinds = usage.kinds;
    r.max_object_bytes = usage.max_object_bytes;
    r.backed_up = remote.size();
    r.object_ids = std::move(remote);
    r.waiting = queue.size();
    r.state = queue.empty() ? "idle" : "syncing";
    r.message.reset();
  });
  publish_status(state);

  if (queue.empty()) {
    state.library_sync->with([&](BackupRecord& r) { r.last_sync_at = read_clock(unix_ms); });
    publish_status(state);
    co_return;
  }
  co_await upload_queue(state, queue, copy, usage.used_bytes, usage.limit_bytes, unix_ms);
}

asio::awaitable<library::Items> list_library(asio::thread_pool& pool, std::shared_ptr<library::Library> library) {
  co_return co_await runtime::on_pool(pool, [library = std::move(library)] { return library::list_items(*library); });
}

library::Items due_items(const library::Items& candidates,
                         const std::unordered_map<std::string, BackupFailure>& failures, std::uint64_t now) {
  library::Items out;
  for (const LibraryItem& item : candidates) {
    auto failure = failures.find(item.id);
    if (failure == failures.end() || failure->second.retry_at <= now) out.push_back(item);
  }
  return out;
}

bool sends_preview(const LibraryItem& item) {
  if (item.kind == ItemKind::Video) return std::holds_alternative<library::FilePreview>(item.preview);
  if (item.kind == ItemKind::Brand) return !std::holds_alternative<std::monostate>(item.preview);
  return false;
}

std::string_view plan_kind(ItemKind kind) {
  switch (kind) {
    case ItemKind::Motion: return "video";
    case ItemKind::Voice: return "file";
    default: return library::kind_name(kind);
  }
}

std::string failure_message(std::string_view error) {
  struct Known {
    std::string_view error;
    std::string_view message;
  };
  static constexpr Known kKnown[] = {
      {"invalid_item", "Tessivar did not accept this item. It is tried again later."},
      {"upload_incomplete", "The file did not finish uploading. It is tried again later."},
      {"kind_not_in_plan", "Your plan does not back up this kind of item."},
      {"object_too_large", "This file is larger than your plan allows for one item."},
      {"storage_unavailable", "Cloud backup is not available right now. It is tried again later."},
  };
  for (const Known& k : kKnown) {
    if (k.error == error) return std::string(k.message);
  }
  // A sentence is shown as it is; a bare code is wrapped in one.
  if (error.find(' ') != std::string_view::npos) return std::string(error);
  return "The upload failed (" + std::string(error) + "). It is tried again later.";
}

std::string failure_log_line(std::string_view id, std::string_view error, std::uint32_t attempts,
                             std::uint64_t minutes) {
  // Ids come from any app and errors from outside: neither may carry a
  // secret or a line break into the log.
  std::string line = "library backup: " + std::string(id) + " failed: " + std::string(error) + " (attempt " +
                     std::to_string(attempts) + ", next in " + std::to_string(minutes) + " min)";
  return net::escape_controls(net::redact(line));
}

std::uint64_t retry_delay_minutes(std::uint32_t attempts) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 9);
  return std::min<std::uint64_t>(std::uint64_t{1} << doublings, 360);
}

}  // namespace tessivar::library_sync
