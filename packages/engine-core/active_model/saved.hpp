// active_model/saved: the record of llm.json (the user's model choice) and
// of model-info.json (facts of each local model), with their one JSON shape
// each. The nested choice records come from records/model_choice.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/model_choice.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::active_model {

using records::AppChoice;
using records::Choice;
using records::ExpertSettings;
using records::KvLayout;
using records::ModelSettings;
using records::ModelSource;
using records::Protocol;

// Applies to an endpoint read without contextLength: the member initialiser below uses it and the
// JSON field is marked has_default.
inline constexpr std::uint32_t kDefaultEndpointContext = 32768;

// Of the JSON fields only baseUrl and model lack has_default, so an entry missing either does not
// read, while one missing another field keeps the initial value below.
struct CustomEndpoint {
  std::string id;  // empty when read without one; normalisation gives a fresh id
  std::string base_url;
  std::string model;
  std::uint32_t context_length = kDefaultEndpointContext;
  Protocol protocol = Protocol::OpenAi;
  std::optional<std::string> effort;
  bool in_account = false;
  bool operator==(const CustomEndpoint&) const = default;
};

// Three members depend on each other: `customs` is the list, `active_custom` the id chosen from
// it, and `custom` a copy of that entry. normalize() brings them into agreement, so code that
// edits the list or the id must call it before commit. load_at_start begins with a default record
// when llm.json gives none.
struct Saved {
  std::optional<std::string> active;
  std::map<std::string, ModelSettings> settings;
  ModelSource source = ModelSource::Local;
  std::optional<CustomEndpoint> custom;
  std::vector<CustomEndpoint> customs;
  std::optional<std::string> active_custom;
  std::map<std::string, AppChoice> app_defaults;
  // set_source allows the custom source only while this is exactly "approved"; an absent value is
  // refused like any other text.
  std::optional<std::string> custom_access;
  std::vector<std::string> custom_origins;
  bool custom_any = false;
  ExpertSettings expert;
  bool operator==(const Saved&) const = default;
};

// Facts of one local model.
struct Info {
  bool can_think = false;
  std::optional<std::uint32_t> max_context;
  std::optional<KvLayout> layout;
  std::optional<std::uint64_t> weights;
  bool operator==(const Info&) const = default;
};

using InfoMap = std::map<std::string, Info>;

// The pointer parameter only selects the overload by type. In written text, effort is left out
// when absent and inAccount when false.
constexpr auto json_shape(const CustomEndpoint*) {
  return json::record<CustomEndpoint>(
      "CustomEndpoint", json::field("id", &CustomEndpoint::id, json::has_default),
      json::field("baseUrl", &CustomEndpoint::base_url), json::field("model", &CustomEndpoint::model),
      json::field("contextLength", &CustomEndpoint::context_length, json::has_default),
      json::field("protocol", &CustomEndpoint::protocol, json::has_default),
      json::field("effort", &CustomEndpoint::effort, json::has_default | json::omit_absent),
      json::field("inAccount", &CustomEndpoint::in_account, json::has_default | json::omit_default));
}

// With has_default on every field, an llm.json that lacks some of them still reads. A new field
// needs it too, or read_saved would reject existing files and load_at_start would begin with a
// default record.
constexpr auto json_shape(const Saved*) {
  return json::record<Saved>("Saved", json::field("active", &Saved::active, json::has_default),
                             json::field("settings", &Saved::settings, json::has_default),
                             json::field("source", &Saved::source, json::has_default),
                             json::field("custom", &Saved::custom, json::has_default),
                             json::field("customs", &Saved::customs, json::has_default),
                             json::field("activeCustom", &Saved::active_custom, json::has_default),
                             json::field("appDefaults", &Saved::app_defaults, json::has_default),
                             json::field("customAccess", &Saved::custom_access, json::has_default),
                             json::field("customOrigins", &Saved::custom_origins, json::has_default),
                             json::field("customAny", &Saved::custom_any, json::has_default),
                             json::field("expert", &Saved::expert, json::has_default));
}

// canThink is the one required field; an entry without it makes read_model_info return none, and
// the cache then starts empty.
constexpr auto json_shape(const Info*) {
  return json::record<Info>("Info", json::field("canThink", &Info::can_think),
                            json::field("maxContext", &Info::max_context, json::has_default),
                            json::field("layout", &Info::layout, json::has_default),
                            json::field("weights", &Info::weights, json::has_default));
}

}  // namespace tessivar::active_model

// Each declaration here pairs with a TESSIVAR_JSON_DEFINE at the end of state.cpp.
TESSIVAR_JSON_DECLARE(tessivar::active_model::CustomEndpoint);
TESSIVAR_JSON_DECLARE(tessivar::active_model::Saved);
TESSIVAR_JSON_DECLARE(tessivar::active_model::Info);
