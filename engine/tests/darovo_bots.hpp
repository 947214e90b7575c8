// Bots for the automation's engine tests: saved through the store, each
// grounded as every new bot is, with one step unless the members say.
#pragma once

#include "api/app_state.hpp"
#include "darovo/lifecycle.hpp"
#include "darovo/store.hpp"
#include "json/instances.hpp"
#include "records/flight_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessivar::testing {

inline records::FlightPlan add_bot(api::AppState& state, const std::string& id, const std::string& members = "") {
  std::string body = R"({"id":")" + id + R"(","name":"Bot )" + id + "\"";
  if (members.find("\"steps\"") == std::string::npos) body += R"(,"steps":[{"id":"s1","type":"notify","text":"hi"}])";
  if (!members.empty()) body += "," + members;
  auto plan = json::read<records::FlightPlan>(body + "}");
  if (!plan) {
    ADD_FAILURE() << body << ": " << plan.error().message;
    return {};
  }
  auto saved = darovo::save_plan(*state.darovo, *plan);
  if (!saved) ADD_FAILURE() << id << ": " << saved.error();
  return saved ? *saved : records::FlightPlan{};
}

}  // namespace tessivar::testing
