// analytics/events: which usage events exist and what each may carry. Owns
// the event table with its property kinds, the family's app ids, the checks
// an event passes before it is queued (submit_event), and track, the entry
// for features that count something themselves.
#pragma once

#include "analytics/state.hpp"
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::analytics {

// Why an event was refused, in the order the checks run.
enum class RejectReason { kInvalidValue, kUnknownEvent, kEngineOnly, kTooManyProperties, kUnknownProperty };

// The text replies and log lines use.
std::string_view reason_text(RejectReason reason);

inline constexpr std::size_t kMaxProperties = 8;
inline constexpr std::size_t kMaxIdentifierLength = 80;

enum class PropertyKind {
  kOneOf,       // a string equal to one of the listed words
  kBoolean,     // true or false
  kIdentifier,  // 1 to 80 of a-z 0-9 - . / : _
};

struct PropertyRule {
  std::string_view key;
  PropertyKind kind;
  std::span<const std::string_view> words;  // kOneOf only
};

struct EventRule {
  std::string_view name;
  bool engine_only;  // the engine may queue it, an app may not
  std::span<const PropertyRule> properties;
};

std::span<const EventRule> event_table();

// hub, quodex, pallex, nimbrel, tinduro, darovo, shellet, shellet-plus, tavory.
std::span<const std::string_view> family_apps();

// A version that is kept: three parts of 1 to 5 ASCII digits each.
bool is_kept_version(std::string_view version);

// The validating way in for events from outside the store. `props` is null
// (no properties) or an object; `from_app` marks events an app posted.
// Returns whether the event was queued (false without consent), or why it
// was refused. A caller outside the family counts as app "other"; a version
// of another form is left out without refusing the event. Wakes the sender
// once kWakeAtEvents are waiting.
Result<bool, RejectReason> submit_event(UsageSharing& store, std::string_view app, std::string_view name,
                                        const nlohmann::json& props, std::optional<std::string> app_version,
                                        bool from_app);

// An event the engine counts itself (for the calling app); a refusal is
// logged, nothing is returned.
void track(UsageSharing& store, std::string_view app, std::string_view name, const nlohmann::json& props);

}  // namespace tessivar::analytics
