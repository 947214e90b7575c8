// records/api/creation: the creation routes' request bodies and the creation
// job, which leaves as reply value, text and event data, with the request it
// carries again. Every key of a job is always present; absent values are null.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct AgentImageBody {
  std::string prompt;
  std::optional<std::string> quality;
  std::optional<std::string> aspect;
  std::optional<std::string> save_to;
};
constexpr auto json_shape(const AgentImageBody*) {
  using T = AgentImageBody;
  // The array form may stop after the prompt.
  constexpr unsigned d = json::has_default;
  return json::record<T>("AgentImageBody", json::field("prompt", &T::prompt), json::field("quality", &T::quality, d),
                         json::field("aspect", &T::aspect, d), json::field("saveTo", &T::save_to, d));
}

struct SpeechBody {
  std::string text;
  std::string voice;
};
constexpr auto json_shape(const SpeechBody*) {
  using T = SpeechBody;
  return json::record<T>("SpeechBody", json::field("text", &T::text), json::field("voice", &T::voice));
}

// Carried again under `request` in every creation job.
struct JobRequest {
  std::string kind;
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> count;
  std::optional<std::int64_t> seed;
  std::vector<std::string> refs;
  std::optional<std::string> model;
  std::optional<std::string> aspect;
  std::optional<std::uint32_t> duration;
  std::optional<std::string> source;
  std::optional<std::string> message;
  std::optional<std::string> brand;
  std::optional<std::string> project;
  std::optional<std::string> version;
  bool operator==(const JobRequest&) const = default;
};
constexpr auto json_shape(const JobRequest*) {
  using T = JobRequest;
  // Only the first two are required, also in the array form.
  constexpr unsigned d = json::has_default;
  return json::record<T>(
      "JobRequest", json::field("kind", &T::kind), json::field("prompt", &T::prompt),
      json::field("width", &T::width, d), json::field("height", &T::height, d), json::field("count", &T::count, d),
      json::field("seed", &T::seed, d), json::field("refs", &T::refs, d), json::field("model", &T::model, d),
      json::field("aspect", &T::aspect, d), json::field("duration", &T::duration, d),
      json::field("source", &T::source, d), json::field("message", &T::message, d), json::field("brand", &T::brand, d),
      json::field("project", &T::project, d), json::field("version", &T::version, d));
}

struct AssetBody {
  std::string data_url;
};
constexpr auto json_shape(const AssetBody*) {
  using T = AssetBody;
  return json::record<T>("AssetBody", json::field("dataUrl", &T::data_url));
}

struct CreationJob {
  std::string id;
  std::string app;
  std::string kind;
  std::string prompt;
  std::string state;
  std::optional<std::uint64_t> position;
  std::uint32_t step = 0;
  std::uint32_t total = 0;
  std::optional<std::string> preview;
  std::vector<std::string> items;
  std::optional<std::string> error;
  std::optional<std::string> code;
  nlohmann::json detail;  // null when none
  std::optional<std::string> model;
  std::optional<double> credits;  // null unless finite
  std::optional<std::string> billed;
  std::uint64_t created_at = 0;
  JobRequest request;
};
// The value form (json::to_value) is the event and listing form; the text
// form (json::write_compact) the reply of the create routes.
constexpr auto json_shape(const CreationJob*) {
  using T = CreationJob;
  return json::record<T>(
      "CreationJob", json::field("id", &T::id), json::field("app", &T::app), json::field("kind", &T::kind),
      json::field("prompt", &T::prompt), json::field("state", &T::state), json::field("position", &T::position),
      json::field("step", &T::step), json::field("total", &T::total), json::field("preview", &T::preview),
      json::field("items", &T::items), json::field("error", &T::error), json::field("code", &T::code),
      json::field("detail", &T::detail), json::field("model", &T::model), json::field("credits", &T::credits),
      json::field("billed", &T::billed), json::field("createdAt", &T::created_at), json::field("request", &T::request));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::AgentImageBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SpeechBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::JobRequest);
TESSIVAR_JSON_DECLARE(tessivar::records::api::AssetBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::CreationJob);
