/*
 * Keeps the set of running servers in step with the configuration file. An edit goes through
 * edit_file, which saves under the file lock and then hands over to apply and sync; sync compares
 * the file with the table of held records, stops what no longer matches and starts what is absent.
 * Until ensure_started has run once, edits only change the file and publish an event. The table is
 * reached through a HeldTable that carries its lock, while the live process ids sit under a mutex
 * of their own.
 */
#include "mcp/manager.hpp"

#include "mcp/link.hpp"
#include "mcp/registry.hpp"
#include "mcp/start.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/process.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/thread_pool.hpp>

#include <utility>

namespace tessivar::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTooManyServers =
    "64 MCP servers are running, the most that can run at once. Stop or disable one to start this one.";
// The message spells the number out, so changing the limit without the text breaks the build.
static_assert(kMaxRunningServers == 64, "kTooManyServers names the limit");

// Whether the held record may keep running for the file's entry of its name.
bool keeps_running(const std::string& name, const McpServer& record, const records::McpFile& file,
                   const std::optional<std::string>& forced) {
  // A forced name never keeps running, even with an unchanged entry: that is how a caller gets a
  // restart.
  if (forced && *forced == name) return false;
  auto entry = file.mcp_servers.find(name);
  if (entry == file.mcp_servers.end()) return false;
  if (entry->second.disabled || record.config.disabled) return false;
  return entry->second == record.config;
}

// true when the record's exit signal is raised within `limit`.
asio::awaitable<bool> exits_within(McpServer& record, std::chrono::milliseconds limit) {
  // There are two ways to miss: an empty result, or a wait that came back false. Both count as not
  // exited.
  auto raised = co_await runtime::before(std::chrono::steady_clock::now() + limit, record.exited.wait());
  co_return raised&&* raised;
}

Failure change_failed(FailureKind kind, std::string message) {
  return Failure{kind, std::string(kChangeFailed), std::move(message)};
}

}  // namespace

// Nothing is read or started here. The pool is held by reference, so it must outlive the manager.
McpManager::McpManager(std::filesystem::path config_path, std::string version, runtime::EventBus events,
                       asio::any_io_executor executor, asio::thread_pool& blocking, McpTiming timing)
    : version(std::move(version)),
      events(std::move(events)),
      executor(std::move(executor)),
      blocking(blocking),
      timing(timing),
      config_path_(std::move(config_path)) {}

asio::awaitable<Result<records::McpFile, std::string>> McpManager::read_file() {
  co_return co_await runtime::on_pool(blocking, [this] { return load_mcp_file(config_path_); });
}

// Load, change and save run as one step under the file lock, so two edits cannot overwrite each
// other. A change that answers kKeep ends here: no write, no synchronisation and no event, even
// when a name is forced. The inner block releases the lock before apply, so slow server stops do
// not hold up the next edit.
asio::awaitable<Status<Failure>> McpManager::edit_file(FileChange change, std::optional<std::string> forced) {
  {
    runtime::Permit held = co_await file_lock_.acquire();
    if (!held) co_return Err(runtime::cancelled_failure(std::string(kChangeFailed)));
    auto written = co_await runtime::on_pool(blocking, [&]() -> Result<Edited, Failure> {
      auto file = load_mcp_file(config_path_);
      if (!file) return Err(change_failed(FailureKind::io, std::move(file).error()));
      auto edited = change(*file);
      if (!edited) return Err(change_failed(FailureKind::invalid, std::move(edited).error()));
      if (*edited == Edited::kKeep) return Edited::kKeep;
      if (auto saved = save_mcp_file(config_path_, *file); !saved) {
        return Err(change_failed(FailureKind::io, std::move(saved).error()));
      }
      return Edited::kWrite;
    });
    if (!written) co_return Err(std::move(written).error());
    if (*written == Edited::kKeep) co_return Ok{};
  }
  co_return co_await apply(std::move(forced));
}

// The permit moves into the returned HeldTable, so the table stays locked for as long as that
// object lives. An empty one means the lock was not obtained and must be tested for before use.
asio::awaitable<McpManager::HeldTable> McpManager::lock_table() {
  runtime::Permit permit = co_await table_lock_.acquire();
  if (!permit) co_return HeldTable{};
  co_return HeldTable(std::move(permit), servers_);
}

McpManager::HeldTable McpManager::try_lock_table() {
  runtime::Permit permit = table_lock_.try_acquire();
  if (!permit) return HeldTable{};
  return HeldTable(std::move(permit), servers_);
}

void McpManager::publish_changed() const { runtime::publish(events, "mcp.changed", nlohmann::json::object()); }

asio::awaitable<void> McpManager::ensure_started() {
  // One exchange: exactly one caller runs the first synchronisation; the
  // others go on and meet it at the table's lock.
  if (started.exchange(true)) co_return;
  auto synced = co_await sync(std::nullopt);
  // There is no caller to return the failure to, so it goes to the log under the name "mcp".
  if (!synced) append_log("mcp", "system", std::move(synced).error().message);
}

asio::awaitable<Status<Failure>> McpManager::apply(std::optional<std::string> name) {
  if (!started.load()) {
    publish_changed();
    co_return Ok{};
  }
  co_return co_await sync(std::move(name));
}

asio::awaitable<Status<Failure>> McpManager::sync(std::optional<std::string> forced) {
  auto file = co_await read_file();
  if (!file) co_return Err(change_failed(FailureKind::io, std::move(file).error()));

  HeldTable table = co_await lock_table();
  if (!table) co_return Err(runtime::cancelled_failure(std::string(kChangeFailed)));

  // The names are copied first because the loop erases entries, which would invalidate an iterator
  // walking the table itself.
  std::vector<std::string> names;
  names.reserve(table->size());
  for (const auto& [name, record] : *table) names.push_back(name);
  for (const std::string& name : names) {
    auto held = table->find(name);
    if (keeps_running(name, *held->second, *file, forced)) continue;
    // The record leaves the table before its stop is awaited, and the lock is kept meanwhile. A
    // changed server is therefore absent when the second loop runs, which starts it again from its
    // new entry.
    std::shared_ptr<McpServer> record = std::move(held->second);
    table->erase(held);
    co_await stop_server(name, std::move(record));
  }

  auto self = shared_from_this();
  for (const auto& [name, entry] : file->mcp_servers) {
    if (entry.disabled || table->contains(name)) continue;
    // Counts live processes rather than table entries, so a record without a process takes no
    // place. With 64 alive the next entry gets a refused record, and the loop goes on.
    if (live_child_count() >= kMaxRunningServers) {
      table->emplace(name, refuse_start(*this, name, entry, std::string(kTooManyServers)));
      continue;
    }
    table->emplace(name, start_server(self, name, entry));
  }

  // Lets go of the table before the event goes out, so that a listener reacting to it does not
  // find the lock still held here.
  table = HeldTable{};
  publish_changed();
  co_return Ok{};
}

// Stops in stages: close the input, wait up to stop_wait, kill the process tree, then wait up to
// kill_wait. It returns after that last wait even if no exit was signalled.
asio::awaitable<void> McpManager::stop_server(const std::string& name, std::shared_ptr<McpServer> record) {
  record->stopping.store(true);
  // Ended already, or never ran: nothing to stop, nothing to wait for.
  if (record->exited.raised()) co_return;
  append_log(name, "system", "Stopping\u2026");
  // A server that reads its input to the end takes this as its cue.
  co_await close_input(record->connection);
  if (co_await exits_within(*record, timing.stop_wait)) co_return;
  std::optional<std::uint32_t> pid = record->state.with([](const McpServer::State& s) { return s.pid; });
  if (pid) co_await runtime::on_pool(blocking, [pid = *pid] { process::kill_tree(pid); });
  co_await exits_within(*record, timing.kill_wait);
}

// The set has its own mutex so that it can be read while a synchronisation holds the table, which
// stop_all relies on.
void McpManager::track_child(std::uint32_t pid) {
  std::lock_guard lock(children_mu_);
  children_.insert(pid);
}

void McpManager::untrack_child(std::uint32_t pid) {
  std::lock_guard lock(children_mu_);
  children_.erase(pid);
}

std::vector<std::uint32_t> McpManager::live_children() const {
  std::lock_guard lock(children_mu_);
  return {children_.begin(), children_.end()};
}

std::size_t McpManager::live_child_count() const {
  std::lock_guard lock(children_mu_);
  return children_.size();
}

// The manager has to be owned by a shared_ptr: sync calls shared_from_this and the log queue takes
// weak pointers to it.
std::shared_ptr<McpManager> open_manager(runtime::EventBus events, std::string_view version,
                                         asio::any_io_executor executor, asio::thread_pool& blocking,
                                         McpTiming timing) {
  return std::make_shared<McpManager>(registry_path(), std::string(version), std::move(events), std::move(executor),
                                      blocking, timing);
}

// Goes straight to the kill on the calling thread, without closing inputs or waiting for exits. It
// only tries the table's lock, so a synchronisation in progress cannot block it.
void stop_all(McpManager& manager) {
  if (McpManager::HeldTable table = manager.try_lock_table()) {
    for (auto& [name, record] : *table) {
      record->stopping.store(true);
      record->state.with([](const McpServer::State& s) {
        if (s.pid) process::kill_tree(*s.pid);
      });
    }
  }
  // A synchronisation may hold the table, with records out of it being
  // stopped and new ones not yet in: the live set has every child.
  for (std::uint32_t pid : manager.live_children()) process::kill_tree(pid);
}

}  // namespace tessivar::mcp
