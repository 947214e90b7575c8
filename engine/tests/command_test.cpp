/*
 * Pins how parse_command turns argument words into a Command. A table checks the kind and the stay
 * flag, and two smaller tests check the app, rotate and unknown fields.
 */
#include "main/command.hpp"

#include <gtest/gtest.h>

namespace tessivar::main {
namespace {

using Kind = Command::Kind;

struct CommandCase {
  std::vector<std::string> args;
  Kind kind;
  bool stay;
};

TEST(CommandLine, PicksTheCommandFromTheFirstWord) {
  // Matching is case-sensitive, so "Serve" is Unknown. "--stay" works as a first word too, where
  // it selects Serve by itself.
  const CommandCase cases[] = {
      {{}, Kind::Serve, false},
      {{"serve"}, Kind::Serve, false},
      {{"serve", "--stay"}, Kind::Serve, true},
      {{"--stay"}, Kind::Serve, true},
      {{"--stay", "serve"}, Kind::Serve, true},
      {{"serve", "other", "--stay"}, Kind::Serve, true},
      {{"serve", "other"}, Kind::Serve, false},
      {{"--version"}, Kind::Version, false},
      {{"--version", "anything"}, Kind::Version, false},
      {{"register-client"}, Kind::RegisterUsage, false},
      {{"Serve"}, Kind::Unknown, false},
      {{"--help"}, Kind::Unknown, false},
      {{""}, Kind::Unknown, false},
      {{"stay"}, Kind::Unknown, false},
  };
  for (const auto& c : cases) {
    Command cmd = parse_command(c.args);
    // front() on an empty list is undefined, so the case without arguments gets a label of its
    // own.
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(cmd.kind, c.kind) << shown;
    EXPECT_EQ(cmd.stay, c.stay) << shown;
  }
}

TEST(CommandLine, RegisterClientTakesTheAppAndRotateAnywhere) {
  Command cmd = parse_command({"register-client", "hub"});
  EXPECT_EQ(cmd.kind, Kind::RegisterClient);
  EXPECT_EQ(cmd.app, "hub");
  EXPECT_FALSE(cmd.rotate);
  cmd = parse_command({"register-client", "hub", "x", "--rotate"});
  EXPECT_TRUE(cmd.rotate);
  // The word after register-client is taken as the app whatever it looks like, so "--rotate" fills
  // both fields here.
  cmd = parse_command({"register-client", "--rotate"});
  EXPECT_EQ(cmd.app, "--rotate");
  EXPECT_TRUE(cmd.rotate);
}

TEST(CommandLine, UnknownKeepsTheWordAsGiven) { EXPECT_EQ(parse_command({"Serve", "x"}).unknown, "Serve"); }

}  // namespace
}  // namespace tessivar::main
