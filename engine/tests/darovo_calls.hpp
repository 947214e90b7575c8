// Calls of the automation routes for engine tests: the callers every table
// uses, a JSON body sent with its content type, and the error bodies the
// routes answer with.
#pragma once

#include "json/value.hpp"
#include "support/test_engine.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace tessivar::testing {

// Darovo, the hub and an app that may only read.
struct DarovoCallers {
  explicit DarovoCallers(TestEngine& engine)
      : darovo(engine.add_client("darovo")), hub(engine.add_client("hub")), other(engine.add_client("quodex")) {}
  std::string darovo, hub, other;
};

inline HttpReply darovo_call(TestEngine& engine, std::string method, std::string target, const std::string& secret,
                             std::optional<std::string> json_body = std::nullopt) {
  RequestSpec spec{std::move(method), std::move(target), secret, {}, json_body.value_or(""), {}};
  if (json_body) spec.headers.emplace_back("Content-Type", "application/json");
  return engine.call(std::move(spec));
}

inline std::string error_body(const std::string& code, const std::string& message) {
  return ::tessivar::json::write_compact(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

inline const std::string kNoBotBody = error_body("not_found", "There is no bot with this id.");
inline const std::string kDarovoOnlyBody =
    R"({"error":{"code":"darovo_only","message":"Only Tessivar Darovo and the Hub can do this."}})";

}  // namespace tessivar::testing
