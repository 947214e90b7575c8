// The manager's one way to change mcp.json: overlapping edits keep one
// another's changes, the file work runs on the blocking pool, and a refused,
// unchanged or unreadable file is neither written nor applied.
#include "mcp/manager.hpp"

#include "mcp/edits.hpp"
#include "mcp/registry.hpp"
#include "mcp_rig.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::mcp {
namespace {

using testing::McpRig;

// A disabled entry: nothing starts when an edit of it is applied.
records::McpServerConfig idle_entry() { return records::McpServerConfig{.command = "idle", .disabled = true}; }

// Each edit reads the whole file, changes it and writes it back. If two worked from the same
// contents, the later write would drop the earlier entry and fewer than 12 would remain.
TEST(McpEdit, OverlappingEditsKeepEveryChange) {
  McpRig rig;
  rig.manager->started.store(true);
  std::vector<std::future<std::optional<Status<Failure>>>> edits;
  // All edits are started before the first result is awaited, and the names s0 to s11 differ, so
  // no edit replaces another's entry.
  for (int i = 0; i < 12; ++i) {
    std::string name = "s" + std::to_string(i);
    edits.push_back(rig.start(rig.manager->edit_file(save_entry(*rig.manager, name, std::nullopt, idle_entry()))));
  }
  for (auto& edit : edits) EXPECT_TRUE(*edit.get());
  // Reads the file from disk, so the count shows what was written and not what the manager holds
  // in memory.
  auto file = load_mcp_file(rig.dir / "mcp.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mcp_servers.size(), 12u);
}

TEST(McpEdit, TheFileWorkRunsOnTheBlockingPool) {
  McpRig rig;
  // Starts empty, so a change that was never called fails the last check just as one on the wrong
  // thread does. The pool's thread sets it through the reference, and it is read only after run
  // has returned.
  std::optional<bool> on_pool;
  auto edited = rig.run(rig.manager->edit_file([&](records::McpFile&) -> Result<Edited, std::string> {
    on_pool = rig.manager->blocking.get_executor().running_in_this_thread();
    return Edited::kKeep;
  }));
  ASSERT_TRUE(edited);
  EXPECT_EQ(on_pool, true);
}

TEST(McpEdit, WhatIsNotWrittenIsNotApplied) {
  // The uneven spacing matters: the byte comparison below would also catch a rewrite that kept the
  // meaning but not the layout.
  const std::string kept = R"({ "mcpServers" : { } })";
  const struct {
    const char* name;
    std::string file;
    FileChange change;
    std::optional<std::string> error;  // how the sentence starts; none: a success
  } cases[] = {
      {"refused", kept, switch_entry("nope", true), "Server not found."},
      {"unchanged", kept, [](records::McpFile&) -> Result<Edited, std::string> { return Edited::kKeep; }, {}},
      {"unreadable", "[",
       [](records::McpFile&) -> Result<Edited, std::string> {
         // The text "[" is no complete JSON, so the edit must fail while reading, before the
         // change is called.
         ADD_FAILURE() << "changed a file that did not read";
         return Edited::kWrite;
       },
       "mcp.json could not be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpRig rig;
    rig.manager->started.store(true);
    rig.write_file(c.file);
    auto edited = rig.run(rig.manager->edit_file(c.change));
    if (c.error) {
      ASSERT_FALSE(edited);
      EXPECT_TRUE(edited.error().message.starts_with(*c.error)) << edited.error().message;
    } else {
      EXPECT_TRUE(edited);
    }
    // Compared after success and refusal alike, because a kept file is a success that must still
    // leave the bytes alone.
    EXPECT_EQ(testing::slurp(rig.dir / "mcp.json"), c.file);
    // An applied edit sends "mcp.changed", as the next test shows, so an empty list means that
    // nothing was applied.
    EXPECT_TRUE(rig.event_kinds().empty()) << "no apply";
  }
}

TEST(McpEdit, AWrittenFileIsApplied) {
  McpRig rig;
  auto edited = rig.run(rig.manager->edit_file(save_entry(*rig.manager, "a", std::nullopt, idle_entry())));
  ASSERT_TRUE(edited);
  // The whole list is compared, so a second event from one edit would fail too.
  EXPECT_EQ(rig.event_kinds(), std::vector<std::string>{"mcp.changed"});
  EXPECT_EQ(load_mcp_file(rig.dir / "mcp.json")->mcp_servers.at("a"), idle_entry());
}

}  // namespace
}  // namespace tessivar::mcp
