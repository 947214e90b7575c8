// The four loaders together on a home root where nothing exists yet.
#include "analytics/state.hpp"
#include "gateway/state.hpp"
#include "library_sync/state.hpp"
#include "phone_link/state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace tessivar {
namespace {

// Runs the four loaders in turn on one empty temporary home, checks the defaults each gives back,
// then lists the disk to see what loading left behind.
TEST(StartupFiles, NothingPresentGivesDefaultsAndOnlyTheAnalyticsFolder) {
  testing::TempDir home;
  std::filesystem::path engine_dir = home.path() / "engine";

  auto loaded_sync = library_sync::load_at_start(engine_dir);
  // A fixed clock keeps the result independent of the day the test runs.
  auto loaded_analytics = analytics::load_at_start(engine_dir, [] { return std::uint64_t{1'800'000'000'000}; });
  auto loaded_phone = phone_link::load_at_start(engine_dir);
  const library_sync::BackupRecord sync = loaded_sync->copy();
  analytics::UsageSharing& store = *loaded_analytics;
  // The callback returns its own copies, so the checks below hold no reference into the store.
  auto sharing = store.with([](const analytics::SharingState& s) {
    struct {
      analytics::StateFile record;
      bool queue_empty;
      std::filesystem::path folder;
    } copy{s.record, s.queue.empty(), s.folder};
    return copy;
  });
  const phone_link::Settings phone = loaded_phone->settings.copy();
  // This loader takes the home root itself, where the other three take the engine folder under it.
  gateway::Loaded gateway = gateway::load_at_start(home.path(), nullptr, std::nullopt);

  EXPECT_FALSE(sync.enabled);
  EXPECT_EQ(sync.state, "");
  EXPECT_EQ(sharing.record, analytics::StateFile{});
  // The comparison above would still pass if a default in StateFile changed, so the values are
  // also spelled out.
  EXPECT_EQ(sharing.record.consent, "unset");
  EXPECT_EQ(sharing.record.consent_version, 1u);
  EXPECT_EQ(sharing.record.device_id, "");
  EXPECT_TRUE(sharing.queue_empty);
  EXPECT_EQ(sharing.folder, engine_dir / "analytics");
  EXPECT_FALSE(phone.enabled);
  // Only the form of the id is checked: "link-" and exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(phone.link_id, std::regex("link-[0-9a-f]{32}")));
  EXPECT_FALSE(gateway.enabled);
  EXPECT_FALSE(gateway.store->copy().registry);
  EXPECT_TRUE(gateway.store->copy().grants.empty());

  std::set<std::filesystem::path> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    on_disk.insert(std::filesystem::relative(entry.path(), home.path()));
  // Equality of whole sets makes one extra file or folder from a loader fail here.
  EXPECT_EQ(on_disk, (std::set<std::filesystem::path>{"engine", "engine/analytics"}));
  EXPECT_TRUE(std::filesystem::is_directory(engine_dir / "analytics"));
}

}  // namespace
}  // namespace tessivar
