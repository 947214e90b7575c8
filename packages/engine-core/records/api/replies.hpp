// records/api/replies: the records that leave the engine as reply values
// and event data: creation jobs, handoffs, bot knowledge documents and the
// model use of one app run. Every key is always present; absent values are
// null. Jobs and handoffs also have a text form in declaration order.
#pragma once

#include "json/record.hpp"
#include "records/api/bodies.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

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

struct Handoff {
  std::string id;
  std::string source;
  std::string target;
  std::string action;
  std::vector<std::string> items;
  nlohmann::json context;  // null when none was given
  std::string status;      // "pending" when created
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> message;
  nlohmann::json result;  // null until completed
};

struct KnowledgeDoc {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chars = 0;
  std::uint64_t added_at = 0;
};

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

// ---- JSON shapes ----------------------------------------------------------------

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
constexpr auto json_shape(const Handoff*) {
  using T = Handoff;
  return json::record<T>(
      "Handoff", json::field("id", &T::id), json::field("source", &T::source), json::field("target", &T::target),
      json::field("action", &T::action), json::field("items", &T::items), json::field("context", &T::context),
      json::field("status", &T::status), json::field("createdAt", &T::created_at),
      json::field("expiresAt", &T::expires_at), json::field("message", &T::message), json::field("result", &T::result));
}
constexpr auto json_shape(const KnowledgeDoc*) {
  using T = KnowledgeDoc;
  return json::record<T>("KnowledgeDoc", json::field("name", &T::name), json::field("size", &T::size),
                         json::field("chars", &T::chars), json::field("addedAt", &T::added_at));
}
constexpr auto json_shape(const LlmSession*) {
  using T = LlmSession;
  return json::record<T>("LlmSession", json::field("app", &T::app), json::field("run", &T::run),
                         json::field("label", &T::label), json::field("choice", &T::choice),
                         json::field("model", &T::model), json::field("source", &T::source),
                         json::field("effort", &T::effort), json::field("lastSeen", &T::last_seen));
}

}  // namespace tessivar::records::api
