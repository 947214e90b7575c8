/*
 * Judges a caller by its app name, compared exactly and case-sensitively, and turns a failed
 * access rule into that rule's own error.
 */
#include "api/http/access.hpp"

namespace tessivar::api {

bool is_hub(const Caller& caller) { return caller.app == "hub"; }

bool is_darovo_or_hub(const Caller& caller) { return caller.app == "hub" || caller.app == "darovo"; }

std::optional<ErrorReply> refusal(const AccessRule* rule, const Caller& caller) {
  if (rule == nullptr || rule->allows(caller)) return std::nullopt;
  return error(rule->status, rule->code, rule->message);
}

}  // namespace tessivar::api
