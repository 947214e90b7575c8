#include "main/command.hpp"

#include "main/serve.hpp"
#include "version.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tessivar::main {
namespace {

bool has_word(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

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
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Command cmd = parse_command(args);
  switch (cmd.kind) {
    case Command::Kind::Serve:
      return serve(cmd.stay);
    case Command::Kind::Version:
      std::cout << kEngineVersion << '\n' << std::flush;
      return 0;
    case Command::Kind::RegisterUsage:
      std::cerr << "usage: tessivar-engine register-client <app> [--rotate]\n";
      return 2;
    case Command::Kind::RegisterClient:
      std::cerr << "register-client is not built yet\n";
      return 1;
    case Command::Kind::Unknown:
      std::cerr << "unknown command: " << cmd.unknown << '\n';
      return 2;
  }
  return 2;
}

}  // namespace tessivar::main
