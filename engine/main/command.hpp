// main: the engine's command line. Picks one of serve, --version or
// register-client from the arguments and runs it.
#pragma once

#include <string>
#include <vector>

namespace tessivar::main {

// What the command line asks for; parsed apart from running it so the choice
// can be tested without starting anything.
struct Command {
  enum class Kind { Serve, Version, RegisterClient, RegisterUsage, Unknown };
  Kind kind = Kind::Serve;
  bool stay = false;        // Serve: never exit when idle
  std::string app;          // RegisterClient
  bool rotate = false;      // RegisterClient
  std::string unknown;      // Unknown: the first argument as given
};

Command parse_command(const std::vector<std::string>& args);

// Runs the engine process; returns its exit status.
int main(int argc, char** argv);

}  // namespace tessivar::main
