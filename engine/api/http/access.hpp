// access: the rules a route states about who may call it (hub only, Darovo
// or hub), each with the refusal everyone else gets. A route takes its rule
// where it is added, so the route table shows every rule.
#pragma once

#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessivar::api {

struct AccessRule {
  bool (*allows)(const Caller&);
  std::uint16_t status;
  std::string_view code;
  std::string_view message;
};

bool is_hub(const Caller& caller);
bool is_darovo_or_hub(const Caller& caller);

// A route may give its own message: the code stays `hub_only`.
constexpr AccessRule hub_only(std::string_view message = "Only Tessivar Hub can do this.") {
  return AccessRule{is_hub, 403, "hub_only", message};
}

constexpr AccessRule darovo_or_hub() {
  return AccessRule{is_darovo_or_hub, 403, "darovo_only", "Only Tessivar Darovo and the Hub can do this."};
}

// nullopt when there is no rule or the caller may go on.
std::optional<ErrorReply> refusal(const AccessRule* rule, const Caller& caller);

}  // namespace tessivar::api
