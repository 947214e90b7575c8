/*
 * Runs the engine program's register-client command as a separate process and checks its exit
 * status, both output streams and the files it leaves. Each test gets its own temporary home
 * folder, so no record carries over from one test to the next. A run that succeeds prints the
 * record's path alone; the secret is read from the file, where secret_in checks the layout as it
 * extracts it.
 */
#include "support/engine_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <regex>
#include <sstream>

namespace tessivar::testing {
namespace {

// The five-line record; returns the secret, or "" when the layout is off.
std::string secret_in(const std::string& record) {
  // The secret is the prefix and two version 4 UUIDs without dashes, 64 hex digits in all: the
  // fixed 4 and the [89ab] are the version and variant digits. regex_match needs the whole text to
  // fit, so even a line feed after the closing brace gives "".
  static const std::regex layout(
      "\\{\n  \"app\": \"hub\",\n  \"secret\": \"(tsv-cli-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"
      "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})\",\n  \"createdAt\": [1-9][0-9]*\n\\}");
  std::smatch m;
  return std::regex_match(record, m, layout) ? m[1].str() : "";
}

class RegisterClient : public ::testing::Test {
 protected:
  std::filesystem::path clients() const { return home_.path() / ".tessivar/engine/clients"; }
  // Ends in a line feed because it is compared with the program's whole standard output.
  std::string hub_path() const { return (clients() / "hub.json").string() + "\n"; }

  TempDir home_;
};

TEST_F(RegisterClient, WritesTheRecordAndPrintsItsPath) {
  auto run = run_engine({"register-client", "hub"}, home_.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, hub_path());
  EXPECT_EQ(run.err, "");

  std::string record = slurp(clients() / "hub.json");
  std::string secret = secret_in(record);
  ASSERT_FALSE(secret.empty()) << record;
  EXPECT_EQ(mode_of(clients() / "hub.json"), 0600u);
  // Each folder on the way is checked, not just the last, since the command has to create all
  // three in an empty home.
  for (const char* folder : {".tessivar", ".tessivar/engine", ".tessivar/engine/clients"})
    EXPECT_EQ(mode_of(home_.path() / folder), 0700u) << folder;
  EXPECT_FALSE(std::filesystem::exists(clients() / "hub.json.tmp"));
}

TEST_F(RegisterClient, KeepsTheSecretUnlessRotated) {
  ASSERT_EQ(run_engine({"register-client", "hub"}, home_.path()).status, 0);
  std::string first = slurp(clients() / "hub.json");

  auto again = run_engine({"register-client", "hub"}, home_.path());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, hub_path());
  // Comparing the whole file also shows that createdAt stays as it was.
  EXPECT_EQ(slurp(clients() / "hub.json"), first);

  auto rotated = run_engine({"register-client", "hub", "--rotate"}, home_.path());
  EXPECT_EQ(rotated.status, 0);
  EXPECT_EQ(rotated.out, hub_path());
  EXPECT_EQ(rotated.err, "");
  std::string second = slurp(clients() / "hub.json");
  // Without this check a malformed second record would yield "", which also differs from the first
  // secret.
  ASSERT_FALSE(secret_in(second).empty()) << second;
  EXPECT_NE(secret_in(second), secret_in(first));
  EXPECT_EQ(rotated.out.find("tsv-cli-"), std::string::npos);
}

TEST_F(RegisterClient, RefusalsHaveTheirTextAndStatus) {
  // A missing argument is a usage error with status 2; an id that is refused gives 1. Capitals,
  // underscores and the empty id are refused, with or without --rotate.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"register-client"}, 2, "usage: tessivar-engine register-client <app> [--rotate]\n"},
      {{"register-client", "Hub"}, 1, "Invalid app id: Hub\n"},
      {{"register-client", "hub_app", "--rotate"}, 1, "Invalid app id: hub_app\n"},
      {{"register-client", ""}, 1, "Invalid app id: \n"},
  };
  for (const auto& c : cases) {
    auto run = run_engine(c.args, home_.path());
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // All the cases share one home, so this shows that none of them created the folder before
  // refusing.
  EXPECT_FALSE(std::filesystem::exists(clients()));
}

TEST_F(RegisterClient, FolderThatCannotBeCreated) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // engine starts.
  std::ofstream(home_.path() / ".tessivar") << "a file where the data folder would go";
  auto run = run_engine({"register-client", "hub"}, home_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Could not create the clients folder: Not a directory (os error 20)\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(RegisterClient, FileThatCannotBeWritten) {
  // A folder with something in it stands where the record belongs, so a file can be neither
  // written there nor renamed over it.
  std::filesystem::create_directories(clients() / "hub.json/inside");
  auto run = run_engine({"register-client", "hub", "--rotate"}, home_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Could not write the client file: Is a directory (os error 21)\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tessivar::testing
