/*
 * Starts one configured server and returns its record whether or not a process came up.
 * start_server opens the record, resolves the command, fills in the spawn options and spawns; a
 * step that cannot go on ends in fail, which leaves the record in Error. After a spawn the pid is
 * tracked and stored, then the link is opened, and only then are the four companion tasks
 * launched, since they work on what those steps set.
 */
#include "mcp/start.hpp"

#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "mcp/companions.hpp"
#include "mcp/intake.hpp"
#include "mcp/link.hpp"
#include "mcp/manager.hpp"
#include "mcp/server.hpp"
#include "paths/paths.hpp"
#include "platform/helper_groups.hpp"
#include "platform/pipe_stream.hpp"
#include "platform/run_mark.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <utility>

namespace tessivar::mcp {

namespace {

// What spawn would otherwise do with a NUL: cut the text there, silently.
constexpr std::string_view kNulText = "nul byte found in provided data";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Links count by their target.
bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  // Anything but a folder passes, devices and sockets included; a dangling link fails the stat.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The execute bit of a folder means it can be entered, so access alone would accept a folder named
// like the command.
bool is_program(const std::filesystem::path& path) { return is_file(path) && ::access(path.c_str(), X_OK) == 0; }

bool passes_nul_free(const records::McpServerConfig& config, const std::filesystem::path& folder) {
  for (const std::string& arg : config.args) {
    if (has_nul(arg)) return false;
  }
  for (const auto& [name, value] : config.env) {
    if (has_nul(name) || has_nul(value)) return false;
  }
  return !has_nul(folder.native());
}

// A start that cannot go on: the sentence in the log and in the record, and
// the exit signal raised, since no process will ever run for it.
std::shared_ptr<McpServer> fail(McpManager& manager, const std::string& name, std::shared_ptr<McpServer> record,
                                std::string sentence) {
  // Logged first, because the sentence is moved into the record below.
  manager.append_log(name, "system", sentence);
  record->update([&](McpServer::State& s) {
    s.status = McpServerState::Error;
    s.error = std::move(sentence);
  });
  // Raised after the state is set, so whoever wakes on it finds Error and its sentence.
  record->exited.raise();
  return record;
}

// A new record for one start, announced in the log.
std::shared_ptr<McpServer> open_record(McpManager& manager, const std::string& name,
                                       const records::McpServerConfig& config) {
  manager.append_log(name, "system", "Starting: " + display_line(config));
  return std::make_shared<McpServer>(config);
}

std::string cannot_start(const std::filesystem::path& program, std::string_view reason) {
  return "Could not start '" + utf8::path_text(program) + "': " + std::string(reason);
}

}  // namespace

// Env entries are shown by name only, since their values can be keys. The quotes help a reader and
// are not shell quoting: a quote inside an argument is not escaped. Command npx with arguments -y
// and my dir and env KEY gives: npx -y "my dir"  (env: KEY).
std::string display_line(const records::McpServerConfig& config) {
  std::string line = config.command;
  for (const std::string& arg : config.args) {
    line += ' ';
    if (arg.find(' ') == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    line += arg;
    line += '"';
  }
  if (config.env.empty()) return line;
  line += "  (env: ";
  bool first = true;
  for (const auto& [name, value] : config.env) {
    if (!first) line += ", ";
    first = false;
    line += name;
  }
  line += ')';
  return line;
}

// A command with a slash is taken as a path and skips the search; a bare name is tried folder by
// folder and the first match wins. With PATH set to /usr/bin::bin:/opt/bin, only /usr/bin and
// /opt/bin are tried.
Result<std::filesystem::path, std::string> resolve_command(std::string_view command,
                                                           const std::map<std::string, std::string>& env) {
  const std::string text(command);
  if (text.find('/') != std::string::npos) {
    std::filesystem::path path(text);
    // Execute permission is not tested for a path, so a file that lacks it gets past here and
    // fails at the spawn, with the system's reason.
    if (!is_file(path)) return Err("'" + text + "' was not found.");
    // Made absolute before the child changes folder.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
  }
  std::string search;
  // The server's own PATH replaces the engine's even when it is empty; then no folder is searched
  // and a bare name is not found.
  if (auto own = env.find("PATH"); own != env.end()) {
    search = own->second;
  } else if (const char* engine = std::getenv("PATH")) {
    search = engine;
  }
  std::string_view rest = search;
  while (true) {
    const std::size_t cut = rest.find(':');
    // When no colon is left, cut is npos and substr takes the whole rest, so the last folder is
    // searched too.
    std::string_view folder = rest.substr(0, cut);
    // Empty and relative entries would stand for whatever folder the engine
    // runs in, where a planted program would run: they are skipped.
    if (!folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / text;
      if (is_program(candidate)) return candidate;
    }
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and loop for
    // ever.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return Err("'" + text + "' was not found on PATH. Install it or enter the full path.");
}

// A cwd of only white space counts as unset. Whether the folder exists is not checked here.
std::filesystem::path working_folder(const records::McpServerConfig& config) {
  if (config.cwd) {
    std::string_view trimmed = utf8::trim_space(*config.cwd);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return paths::profile_dir();
}

// Leaves the same traces as a start that failed: the Starting line, then the sentence, and a
// record whose exit signal is already raised.
std::shared_ptr<McpServer> refuse_start(McpManager& manager, const std::string& name, records::McpServerConfig config,
                                        std::string sentence) {
  return fail(manager, name, open_record(manager, name, config), std::move(sentence));
}

std::shared_ptr<McpServer> start_server(const std::shared_ptr<McpManager>& manager, const std::string& name,
                                        records::McpServerConfig config) {
  auto record = open_record(*manager, name, config);

  // A view into config, so config must stay in place while it is used; the record keeps its own
  // untrimmed copy.
  std::string_view command = utf8::trim_space(config.command);
  if (command.empty()) {
    // Looked at only when there is no command, so an entry with both a command and a url runs the
    // command.
    if (config.other.contains("url")) {
      return fail(*manager, name, std::move(record),
                  "Remote (URL) MCP servers are not supported yet. Only local command servers can run.");
    }
    return fail(*manager, name, std::move(record), "Command is empty.");
  }
  auto program = resolve_command(command, config.env);
  if (!program) return fail(*manager, name, std::move(record), std::move(program).error());

  process::SpawnOptions options;
  options.program = *program;
  options.args = config.args;
  for (const auto& [var, value] : config.env) options.env.emplace_back(var, value);
  // After the server's own settings, so no setting drops the mark.
  options.env.push_back(process::run_mark::helper_env());
  options.cwd = working_folder(config);
  options.in = process::Stdio::pipe();
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  // The group's id is then the child's pid, which is why the pid alone is enough for
  // helper_groups::add below.
  options.grouping = process::Grouping::OwnGroup;
  options.die_with_parent = true;
  if (!passes_nul_free(config, *options.cwd)) {
    return fail(*manager, name, std::move(record), cannot_start(*program, kNulText));
  }
  auto child = process::spawn(options);
  if (!child) {
    return fail(*manager, name, std::move(record), cannot_start(*program, os_error::text(child.error().os_error)));
  }

  const std::uint32_t pid = child->pid();
  // Tracked before any companion runs, so an engine exit at this point can already kill the child.
  manager->track_child(pid);
  // Its group outlives an engine killed outright; the next start ends it.
  process::helper_groups::add(pid);
  // Plain with rather than update: the status does not change, so there is no waiter to wake.
  record->state.with([&](McpServer::State& s) {
    s.pid = pid;
    s.started_at = clock::unix_ms();
  });
  // Sets the connection's strand and output, so it must precede the spawn of read_stdout, which
  // runs on that strand.
  open_link(record->connection, manager->executor,
            std::make_unique<process::PipeWriter>(manager->executor, std::move(child->stdin_pipe)),
            manager->timing.write_limit);
  auto out = std::make_unique<process::PipeLineReader>(manager->executor, std::move(child->stdout_pipe),
                                                       process::kStdoutLineCap);
  auto err = std::make_unique<process::PipeLineReader>(manager->executor, std::move(child->stderr_pipe),
                                                       process::kStderrLineCap);
  // One instance for both readers, not one each; shared ownership keeps it alive until the later
  // of them is done.
  auto budget = std::make_shared<LineBudget>();
  runtime::spawn(record->connection.strand, read_stdout(manager, name, std::move(out), record, budget),
                 "mcp stdout of " + name);
  runtime::spawn(manager->executor, read_stderr(manager, name, std::move(err), budget), "mcp stderr of " + name);
  // The child handle moves into the watcher, so the pid and the three pipes had to be taken from
  // it before this line.
  runtime::spawn(manager->executor, watch_exit(std::move(*child), name, record, manager), "mcp exit of " + name);
  runtime::spawn(manager->executor, handshake(manager, name, record), "mcp handshake of " + name);
  // The handshake is not awaited, so the caller may receive a record that is still Starting or one
  // that has already failed.
  return record;
}

}  // namespace tessivar::mcp
