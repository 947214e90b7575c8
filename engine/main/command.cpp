/*
 * Turns the argument list into a Command and then carries it out. The main function sets the log
 * folder first, drops the program name and passes the rest to parse_command, which only chooses
 * and has no side effects. The switch then starts the engine, registers a client, or prints a
 * version or an error. Misuse is reported on stderr with status 2, a failed registration returns
 * 1, and serve supplies its own status.
 */
#include "main/command.hpp"

#include "base/version.hpp"
#include "clients/clients.hpp"
#include "files/log.hpp"
#include "main/serve.hpp"
#include "paths/paths.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tessivar::main {
namespace {

bool has_word(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// Writes or keeps the app's client record; the secret stays in the file and
// is never printed.
int register_client(const std::string& app, bool rotate) {
  clients::ClientRegistry registry(paths::clients_dir());
  registry.reload();
  auto client = registry.register_app(app, rotate);
  if (!client) {
    std::cerr << client.error() << '\n' << std::flush;
    return 1;
  }
  std::cout << (registry.folder() / (app + ".json")).string() << '\n' << std::flush;
  return 0;
}

}  // namespace

// The first argument alone picks the command, and an empty list keeps Command's default kind,
// Serve. So {"--stay"} serves with stay set, while {"--version", "--stay"} is still Version.
Command parse_command(const std::vector<std::string>& args) {
  Command cmd;
  if (args.empty()) return cmd;
  const std::string& first = args.front();
  if (first == "serve" || first == "--stay") {
    cmd.stay = has_word(args, "--stay");
    return cmd;
  }
  if (first == "--version") {
    cmd.kind = Command::Kind::Version;
    return cmd;
  }
  if (first == "register-client") {
    if (args.size() < 2) {
      cmd.kind = Command::Kind::RegisterUsage;
      return cmd;
    }
    cmd.kind = Command::Kind::RegisterClient;
    cmd.app = args[1];
    cmd.rotate = has_word(args, "--rotate");
    return cmd;
  }
  cmd.kind = Command::Kind::Unknown;
  cmd.unknown = first;
  return cmd;
}

int main(int argc, char** argv) {
  set_log_folder(paths::logs_dir());
  // With argc 0 there is no program name to skip: starting at argv + 1 would put the range's begin
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Command cmd = parse_command(args);
  switch (cmd.kind) {
    case Command::Kind::Serve: return serve(cmd.stay);
    case Command::Kind::Version: std::cout << kEngineVersion << '\n' << std::flush; return 0;
    case Command::Kind::RegisterUsage:
      std::cerr << "usage: tessivar-engine register-client <app> [--rotate]\n";
      return 2;
    case Command::Kind::RegisterClient: return register_client(cmd.app, cmd.rotate);
    case Command::Kind::Unknown: std::cerr << "unknown command: " << cmd.unknown << '\n'; return 2;
  }
  return 2;
}

}  // namespace tessivar::main
