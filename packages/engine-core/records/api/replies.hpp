// records/api/replies: the records that leave the engine as reply values
// and event data: creation jobs, handoffs, bot knowledge documents and the
// model use of one app run. Every key is always present; absent values are
// null. Jobs and handoffs also have a text form in declaration order.
#pragma once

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

}  // namespace tessivar::records::api
