#include "gateway/state.hpp"

#include "json/file.hpp"

namespace tessivar::gateway {

std::filesystem::path folder(const std::filesystem::path& home_root) { return home_root / "apps"; }

Loaded load_at_start(const std::filesystem::path& home_root, Publish publish,
                     const std::optional<std::string>& key) {
  auto state = std::make_shared<GatewayState>(folder(home_root), std::move(publish));
  const std::filesystem::path& dir = *state->dir;

  // Nobody else holds the state yet; inner is still only touched under its lock.
  std::lock_guard lock(state->mutex);
  GatewayInner& inner = state->inner;
  if (auto settings = json::read_file<SettingsFile>(dir / kSettingsFile)) inner.enabled = settings->enabled;
  if (auto grants = json::read_file<GrantsFile>(dir / kGrantsFile)) inner.grants = std::move(grants->users);
  if (auto stored = json::read_file<SignedRegistry>(dir / kRegistryFile, json::FileForm::kText)) {
    // A refusal's reason is dropped: start-up reports nothing.
    if (auto registry = load_registry(*stored, key)) inner.registry = std::move(*registry);
  }
  return {state, inner.enabled};
}

}  // namespace tessivar::gateway
