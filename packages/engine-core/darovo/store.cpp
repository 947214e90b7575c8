#include "darovo/store.hpp"

#include <algorithm>

namespace tessivar::darovo {

DarovoStore::DarovoStore(std::filesystem::path root_folder, std::shared_ptr<platform::CredentialStore> credentials)
    : root(std::move(root_folder)), vault(vault::open(root / "vault.json", std::move(credentials))) {}

namespace {

bool listens_for(const records::FlightPlan& plan, std::string_view source, std::string_view event) {
  return std::any_of(plan.triggers.begin(), plan.triggers.end(), [&](const records::Trigger& trigger) {
    const auto* bot_event = std::get_if<records::TriggerBotEvent>(&trigger);
    return bot_event && bot_event->event == event && (!bot_event->from || *bot_event->from == source);
  });
}

}  // namespace

std::vector<records::FlightPlan> bot_event_match(const Bots& bots, std::string_view source, std::string_view event) {
  std::vector<records::FlightPlan> plans;
  for (const auto& [id, entry] : bots) {
    if (!entry.state.launched || id == source) continue;
    if (listens_for(entry.plan, source, event)) plans.push_back(entry.plan);
  }
  return plans;
}

}  // namespace tessivar::darovo
