// records/api/llm: the model settings' request bodies (active model, app
// defaults, custom endpoints, experts, the runtime's pull) and the model use
// of one app run, as its reply value.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/model_choice.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tessivar::records::api {

// A plain bool, so code that receives the struct cannot tell a body that said false from a
// default-built one. LlmSettingsBody keeps that difference with std::optional<bool>.
struct AccountBody {
  bool on = false;
};
// The pointer parameter has no name and is never read: it only selects the overload, so a null
// const AccountBody* is enough and no object is built. Argument-dependent lookup can find the
// function because it sits in the type's own namespace. Its return type is deduced from the body,
// so the definition has to be visible before any use. The other shapes here follow the same
// pattern.
constexpr auto json_shape(const AccountBody*) {
  using T = AccountBody;
  return json::record<T>("AccountBody", json::field("on", &T::on));
}

// No value and an empty string are two different states of model, and the type allows both.
struct ActiveBody {
  std::optional<std::string> model;
};
constexpr auto json_shape(const ActiveBody*) {
  using T = ActiveBody;
  return json::record<T>("ActiveBody", json::field("model", &T::model));
}

// All three members are optional, app included, so the struct itself does not guarantee that an
// app is named.
struct AppDefaultBody {
  std::optional<std::string> app;
  std::optional<std::string> choice;  // a choice text
  std::optional<std::string> effort;  // an effort word
};
constexpr auto json_shape(const AppDefaultBody*) {
  using T = AppDefaultBody;
  return json::record<T>("AppDefaultBody", json::field("app", &T::app), json::field("choice", &T::choice),
                         json::field("effort", &T::effort));
}

// base_url and model are plain strings that are at worst empty; the others, apart from add, may
// hold no value.
struct CustomBody {
  std::string base_url;
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<std::string> api_key;
  std::optional<Protocol> protocol;
  std::optional<std::string> effort;
  std::optional<std::string> id;
  bool add = false;
};
constexpr auto json_shape(const CustomBody*) {
  using T = CustomBody;
  // The quoted keys are the JSON names, the member pointers the C++ side: base_url travels as
  // baseUrl. Renaming a member leaves the format alone, changing a string does not. Only add is
  // flagged json::has_default, and its initializer is false.
  return json::record<T>("CustomBody", json::field("baseUrl", &T::base_url), json::field("model", &T::model),
                         json::field("contextLength", &T::context_length), json::field("apiKey", &T::api_key),
                         json::field("protocol", &T::protocol), json::field("effort", &T::effort),
                         json::field("id", &T::id), json::field("add", &T::add, json::has_default));
}

// Every member is optional, so a patch can carry one setting alone: enabled holding false is a
// value, enabled holding nothing is not. In the same way a max_calls of 0 differs from none.
struct ExpertPatch {
  std::optional<std::string> choice;  // a choice text
  std::optional<bool> enabled;
  std::optional<std::uint32_t> max_calls;
  // A double, unlike max_calls, so a fraction such as 0.5 fits.
  std::optional<double> max_credits;
  std::optional<bool> offered;
  std::optional<std::string> effort;
};
constexpr auto json_shape(const ExpertPatch*) {
  using T = ExpertPatch;
  return json::record<T>("ExpertPatch", json::field("choice", &T::choice), json::field("enabled", &T::enabled),
                         json::field("maxCalls", &T::max_calls), json::field("maxCredits", &T::max_credits),
                         json::field("offered", &T::offered), json::field("effort", &T::effort));
}

// thinking and allow_over_limit have three states: true, false and no value. Testing the optional
// itself only asks whether a value is there, so it is also true when that value is false.
struct LlmSettingsBody {
  std::optional<std::uint32_t> context_length;
  std::optional<bool> thinking;
  std::optional<bool> allow_over_limit;
};
constexpr auto json_shape(const LlmSettingsBody*) {
  using T = LlmSettingsBody;
  return json::record<T>("LlmSettingsBody", json::field("contextLength", &T::context_length),
                         json::field("thinking", &T::thinking), json::field("allowOverLimit", &T::allow_over_limit));
}

struct ModelsBody {
  std::optional<std::string> base_url;
  std::optional<Protocol> protocol;
  std::optional<std::string> api_key;
};
constexpr auto json_shape(const ModelsBody*) {
  using T = ModelsBody;
  return json::record<T>("ModelsBody", json::field("baseUrl", &T::base_url), json::field("protocol", &T::protocol),
                         json::field("apiKey", &T::api_key));
}

// The initializer matters: without it the enum would be indeterminate in a default-initialized
// body.
struct SourceBody {
  ModelSource source = ModelSource::Local;
};
constexpr auto json_shape(const SourceBody*) {
  using T = SourceBody;
  return json::record<T>("SourceBody", json::field("source", &T::source));
}

struct UsePurchasedBody {
  std::optional<bool> use_purchased;
};
constexpr auto json_shape(const UsePurchasedBody*) {
  using T = UsePurchasedBody;
  return json::record<T>("UsePurchasedBody", json::field("usePurchased", &T::use_purchased));
}

struct PullBody {
  std::string name;
};
constexpr auto json_shape(const PullBody*) {
  using T = PullBody;
  return json::record<T>("PullBody", json::field("name", &T::name));
}

// model and source are plain strings, possibly empty but never without a value. source is text
// here, not the ModelSource that SourceBody carries.
struct LlmSession {
  std::string app;
  std::string run;
  std::optional<std::string> label;
  std::optional<std::string> choice;  // a choice text
  std::string model;
  std::string source;
  std::optional<std::string> effort;
  std::uint64_t last_seen = 0;
};
constexpr auto json_shape(const LlmSession*) {
  using T = LlmSession;
  return json::record<T>("LlmSession", json::field("app", &T::app), json::field("run", &T::run),
                         json::field("label", &T::label), json::field("choice", &T::choice),
                         json::field("model", &T::model), json::field("source", &T::source),
                         json::field("effort", &T::effort), json::field("lastSeen", &T::last_seen));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::AccountBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ActiveBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::AppDefaultBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::CustomBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ExpertPatch);
TESSIVAR_JSON_DECLARE(tessivar::records::api::LlmSettingsBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ModelsBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SourceBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::UsePurchasedBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::PullBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::LlmSession);
