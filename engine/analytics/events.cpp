/*
 * Checks usage events against constant tables and passes the accepted ones to the store's queue.
 * An entry of kEvents names an event, says whether an app may post it, and points to its property
 * rules, which in turn point to word lists. submit_event runs the checks first, then builds the
 * origin, copies the properties and queues them inside the store's with; track takes the same path
 * for the engine's own events. The tables live as long as the program, so spans and pointers into
 * them stay valid.
 */
#include "analytics/events.hpp"

#include "base/ascii.hpp"
#include "base/programs.hpp"
#include "files/log.hpp"
#include "runtime/notify.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace tessivar::analytics {

namespace {

using K = PropertyKind;

// The hub, the family apps and Tavory, which the hub does not install.
constexpr auto kFamilyApps = [] {
  // Two slots more than the programs list: hub takes slot 0, program i takes slot i + 1 and tavory
  // the last one. Seven programs give nine entries, with the programs in slots 1 to 7.
  std::array<std::string_view, programs::kFamilyApps.size() + 2> ids{};
  ids.front() = "hub";
  for (std::size_t i = 0; i < programs::kFamilyApps.size(); ++i) ids[i + 1] = programs::kFamilyApps[i].id;
  ids.back() = "tavory";
  return ids;
}();

// The word lists need static storage, because the rules below hold spans of them and not copies.
constexpr std::array<std::string_view, 2> kLaunch = {"first", "returning"};
constexpr std::array<std::string_view, 2> kSource = {"onboarding", "settings"};
constexpr std::array<std::string_view, 2> kOnboardingOutcome = {"completed", "skipped"};
constexpr std::array<std::string_view, 3> kOnboardingModel = {"started", "existing", "none"};
constexpr std::array<std::string_view, 3> kDownloadOutcome = {"done", "error", "paused"};
constexpr std::array<std::string_view, 2> kInstallKind = {"install", "update"};
constexpr std::array<std::string_view, 2> kInstallOutcome = {"done", "error"};

constexpr std::array<PropertyRule, 1> kHubOpened = {{{"launch", K::kOneOf, kLaunch}}};
constexpr std::array<PropertyRule, 1> kOptedIn = {{{"source", K::kOneOf, kSource}}};
constexpr std::array<PropertyRule, 4> kOnboardingFinished = {{
    {"outcome", K::kOneOf, kOnboardingOutcome},
    {"model", K::kOneOf, kOnboardingModel},
    {"signed_in", K::kBoolean, {}},
    {"tour", K::kBoolean, {}},
}};
constexpr std::array<PropertyRule, 1> kDownloadStarted = {{{"model", K::kIdentifier, {}}}};
constexpr std::array<PropertyRule, 2> kDownloadFinished = {{
    {"model", K::kIdentifier, {}},
    {"outcome", K::kOneOf, kDownloadOutcome},
}};
constexpr std::array<PropertyRule, 3> kInstallFinished = {{
    {"target", K::kOneOf, kFamilyApps},
    {"kind", K::kOneOf, kInstallKind},
    {"outcome", K::kOneOf, kInstallOutcome},
}};
constexpr std::array<PropertyRule, 1> kAppOpened = {{{"target", K::kOneOf, kFamilyApps}}};

// The array size must match the number of entries. A spare slot would be an event with an empty
// name, open to apps, and an empty event name would then find it.
constexpr std::array<EventRule, 8> kEvents = {{
    {"hub_opened", false, kHubOpened},
    {"analytics_opted_in", true, kOptedIn},
    {"onboarding_finished", false, kOnboardingFinished},
    {"signed_in", true, {}},
    {"model_download_started", true, kDownloadStarted},
    {"model_download_finished", true, kDownloadFinished},
    {"app_install_finished", false, kInstallFinished},
    {"app_opened", false, kAppOpened},
}};

// The member pointer picks the string to compare, so one search serves both events by name and
// properties by key. The result points into the given rules, or is null when none matches.
template <class T>
const T* find_named(std::span<const T> rules, std::string_view name, std::string_view T::*field) {
  auto it = std::find_if(rules.begin(), rules.end(), [&](const T& r) { return r.*field == name; });
  return it == rules.end() ? nullptr : &*it;
}

bool is_identifier(std::string_view text) {
  // The empty test is needed because all_of holds for an empty text. Capitals and spaces fail
  // below: "llama-3.2:3b" passes, "Llama 3" does not.
  if (text.empty() || text.size() > kMaxIdentifierLength) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii::is_lower(c) || ascii::is_digit(c) || std::string_view("-./:_").find(c) != std::string_view::npos;
  });
}

bool matches(const PropertyRule& rule, const nlohmann::json& value) {
  switch (rule.kind) {
    case K::kBoolean: return value.is_boolean();
    // The type test must come first, as get_ref throws when the value is not a string.
    case K::kIdentifier: return value.is_string() && is_identifier(value.get_ref<const std::string&>());
    case K::kOneOf:
      return value.is_string() &&
             std::find(rule.words.begin(), rule.words.end(), value.get_ref<const std::string&>()) != rule.words.end();
  }
  // Reached only when kind holds none of the listed enumerators; such a rule accepts nothing.
  return false;
}

// The checks in their fixed order: only the first failing one is reported.
std::optional<RejectReason> check(std::string_view name, const nlohmann::json& props, bool from_app) {
  // Tested before the name is looked up, so a list or a number as props gives kInvalidValue even
  // if the event is unknown as well.
  if (!props.is_null() && !props.is_object()) return RejectReason::kInvalidValue;
  const EventRule* rule = find_named(event_table(), name, &EventRule::name);
  if (rule == nullptr) return RejectReason::kUnknownEvent;
  if (from_app && rule->engine_only) return RejectReason::kEngineOnly;
  // No property is mandatory: onboarding_finished passes with null, with an empty object, or with
  // just some of its four keys.
  if (props.is_null()) return std::nullopt;
  if (props.size() > kMaxProperties) return RejectReason::kTooManyProperties;
  // nlohmann's objects iterate in sorted key order.
  for (const auto& [key, value] : props.items()) {
    const PropertyRule* allowed = find_named(rule->properties, key, &PropertyRule::key);
    // For onboarding_finished with "tour" set to 1 and "extra" set to true, "extra" sorts first,
    // so the answer is kUnknownProperty and the wrong type of "tour" is not reported.
    if (allowed == nullptr) return RejectReason::kUnknownProperty;
    if (!matches(*allowed, value)) return RejectReason::kInvalidValue;
  }
  return std::nullopt;
}

bool is_family_app(std::string_view app) {
  return std::find(kFamilyApps.begin(), kFamilyApps.end(), app) != kFamilyApps.end();
}

}  // namespace

std::string_view reason_text(RejectReason reason) {
  switch (reason) {
    case RejectReason::kInvalidValue: return "invalid property value";
    case RejectReason::kUnknownEvent: return "unknown event";
    case RejectReason::kEngineOnly: return "only the Engine sends this event";
    case RejectReason::kTooManyProperties: return "too many properties";
    case RejectReason::kUnknownProperty: return "unknown property";
  }
  return "invalid property value";
}

std::span<const EventRule> event_table() { return kEvents; }

std::span<const std::string_view> family_apps() { return kFamilyApps; }

bool is_kept_version(std::string_view version) {
  int parts = 0;
  while (true) {
    std::size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    if (part.empty() || part.size() > 5) return false;
    if (!std::all_of(part.begin(), part.end(), ascii::is_digit)) return false;
    ++parts;
    if (dot == std::string_view::npos) return parts == 3;
    version.remove_prefix(dot + 1);
  }
}

Result<bool, RejectReason> submit_event(UsageSharing& store, std::string_view app, std::string_view name,
                                        const nlohmann::json& props, std::optional<std::string> app_version,
                                        bool from_app) {
  // Nothing is built or queued before the checks pass, so a refused event leaves the store
  // untouched.
  if (auto refused = check(name, props, from_app)) return Err(*refused);

  EventOrigin origin{is_family_app(app) ? std::string(app) : "other", std::nullopt};
  if (app_version && is_kept_version(*app_version)) origin.app_version = std::move(app_version);
  Properties properties;
  if (props.is_object()) {
    for (const auto& [key, value] : props.items()) properties.emplace(key, value);
  }

  // Set under the store's lock and read after it is released. It stays 0 when enqueue declines for
  // lack of consent, so that case does not count as a full queue.
  std::size_t waiting = 0;
  bool queued = store.with([&](SharingState& s) {
    if (!enqueue(s, name, std::move(properties), origin)) return false;
    waiting = s.queue.size();
    return true;
  });
  // The comparison is not an equality, so while the queue stays at or above the threshold, each
  // further queued event signals the sender again.
  if (waiting >= kWakeAtEvents) store.wake().notify_one();
  return queued;
}

void track(UsageSharing& store, std::string_view app, std::string_view name, const nlohmann::json& props) {
  auto done = submit_event(store, app, name, props, std::nullopt, false);
  // A result counts as success even when it holds false, so an event left out for lack of consent
  // ends here without a log line.
  if (done) return;
  main::log("analytics: " + std::string(name) + " rejected: " + std::string(reason_text(done.error())));
}

}  // namespace tessivar::analytics
