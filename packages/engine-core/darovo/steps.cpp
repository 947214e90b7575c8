/*
 * Checks the steps of a flight plan and returns the first problem as a sentence, or nothing when
 * they pass. check_steps() walks the tree depth first: it tests a step's count, id and type, runs
 * the check for that type and then goes into the nested steps. The caller's `seen` and `counter`
 * are shared by the whole walk, so unique ids and the step limit hold across nesting levels. The
 * type checks read members from the step's `other` map and compare hosts and chats with the plan's
 * permissions.
 */
#include "darovo/plan.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "darovo/trading.hpp"
#include "records/model_choice.hpp"

#include <algorithm>
#include <array>

namespace tessivar::darovo::plan {

namespace {

using records::FlightPlan;
using records::Step;
using StepProblem = std::optional<std::string>;

// A type must be listed here to be accepted. One without a branch in check_by_type(), such as
// "notify", passes with no check of its members.
constexpr std::array<std::string_view, 11> kPlanStepTypes = {
    "http",   "emit",   "agent",    "image",     "knowledge", "telegram_send",
    "notify", "memory", "approval", "read_page", "condition",
};
constexpr std::array<std::string_view, 6> kStepHttpMethods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};

std::string quoted_step(const Step& step) { return "Step \"" + step.id + "\""; }

// The member, or nothing when the step has no such key.
const nlohmann::json* step_member(const Step& step, std::string_view key) {
  // The returned pointer aims into the step's own map, so it must not outlive the step.
  auto it = step.other.find(std::string(key));
  return it == step.other.end() ? nullptr : &it->second;
}

// A string member trimmed; any other value, or none, is empty.
std::string_view step_text(const Step& step, std::string_view key) {
  const nlohmann::json* value = step_member(step, key);
  if (!value || !value->is_string()) return {};
  return utf8::trim_space(value->get_ref<const std::string&>());
}

// An explicit null counts the same as a missing key, which lets optional members be written out as
// null.
bool step_value_absent(const nlohmann::json* value) { return !value || value->is_null(); }

// Absent, null, or an integer read without sign or fraction in [low, high].
bool unsigned_within(const nlohmann::json* value, std::uint64_t low, std::uint64_t high) {
  if (step_value_absent(value)) return true;
  if (!value->is_number_unsigned()) return false;
  auto n = value->get<std::uint64_t>();
  return n >= low && n <= high;
}

// The host as the allow list names it: the authority up to "/", "?" or "#",
// a digits-only port dropped, ASCII letters lowered. Nothing when the
// authority is templated or carries a user part.
std::optional<std::string> http_host(std::string_view after_scheme) {
  // "Host:8443/v1?x=1" is cut to "Host:8443" here, then loses its port and ends as "host".
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  // Only the authority is searched, so a template in the path or query is still accepted. A
  // templated host has no fixed name to compare with the allow list.
  if (authority.find("{{") != std::string_view::npos || authority.find('@') != std::string_view::npos)
    return std::nullopt;
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // all_of is true for no characters, so "host:" loses its colon too. In "[::1]" the text after
    // the last colon is "1]", so the address stays whole.
    if (std::all_of(port.begin(), port.end(), ascii::is_digit)) authority = authority.substr(0, colon);
  }
  return ascii::lower(authority);
}

StepProblem check_http(const FlightPlan& plan, const Step& step) {
  const nlohmann::json* method_value = step_member(step, "method");
  // A method that is missing or not a string is checked as GET. Upper-casing lets "post" match the
  // list, but the text is not trimmed.
  std::string method = ascii::upper(
      method_value && method_value->is_string() ? method_value->get_ref<const std::string&>() : std::string("GET"));
  if (std::find(kStepHttpMethods.begin(), kStepHttpMethods.end(), method) == kStepHttpMethods.end())
    return quoted_step(step) + " uses the unsupported method " + method + ".";

  std::string_view url = step_text(step, "url");
  std::string_view after_scheme;
  if (url.starts_with("https://")) after_scheme = url.substr(8);
  else if (url.starts_with("http://")) after_scheme = url.substr(7);
  else return quoted_step(step) + " needs a full http or https address.";

  auto host = http_host(after_scheme);
  if (!host) return quoted_step(step) + ": the host must be written out, not filled in from a template.";
  const std::vector<std::string>& allowed = plan.permissions.hosts;
  // An exact comparison: an entry matches only in the form http_host() gives, lower case and
  // without a numeric port.
  if (std::find(allowed.begin(), allowed.end(), *host) == allowed.end())
    return quoted_step(step) + " calls " + *host + ", which is not on the bot's allow list.";
  // Being on the allow list is not enough: the host and method together must also pass this test.
  if (!trading_request_allowed(*host, method))
    return quoted_step(step) + " sends " + method + " to " + *host +
           ", a trading API. Darovo never places orders, so only GET requests for market data can go there.";
  return std::nullopt;
}

StepProblem check_emit(const FlightPlan&, const Step& step) {
  const nlohmann::json* event = step_member(step, "event");
  if (event && event->is_string() && valid_event_name(utf8::trim_space(event->get_ref<const std::string&>())))
    return std::nullopt;
  return quoted_step(step) + " needs an event name like gold.drop.";
}

StepProblem check_agent(const FlightPlan&, const Step& step) {
  if (step.other.empty()) return std::nullopt;
  const nlohmann::json* model = step_member(step, "model");
  // The model may be missing or null, but one that is given has to be a string that parse_choice()
  // can read.
  if (!step_value_absent(model) && !(model->is_string() && records::parse_choice(model->get_ref<const std::string&>())))
    return quoted_step(step) + " uses an unknown model. Pick one in the step.";
  const nlohmann::json* effort = step_member(step, "effort");
  if (effort && effort->is_string()) {
    auto parsed = records::parse_effort(std::string_view(effort->get_ref<const std::string&>()));
    if (!parsed) return quoted_step(step) + ": " + parsed.error();
  }
  return std::nullopt;
}

StepProblem check_image(const FlightPlan&, const Step& step) {
  if (step_text(step, "prompt").empty()) return quoted_step(step) + " needs a description of the image.";
  // Each side is optional and checked on its own; 256 and 2048 themselves pass.
  for (std::string_view side : {"width", "height"})
    if (!unsigned_within(step_member(step, side), 256, 2048))
      return quoted_step(step) + ": the image " + std::string(side) + " must be between 256 and 2048 pixels.";
  return std::nullopt;
}

StepProblem check_knowledge(const FlightPlan&, const Step& step) {
  if (step_text(step, "query").empty()) return quoted_step(step) + " needs a search query.";
  if (!unsigned_within(step_member(step, "top"), 1, 10))
    return quoted_step(step) + ": the number of results must be between 1 and 10.";
  return std::nullopt;
}

bool plan_has_telegram_trigger(const FlightPlan& plan) {
  return std::any_of(plan.triggers.begin(), plan.triggers.end(),
                     [](const records::Trigger& t) { return std::holds_alternative<records::TriggerTelegram>(t); });
}

// The first step of the plan with this id, searched from the top.
std::optional<Step> plan_step(const FlightPlan& plan, std::string_view id) {
  // Goes through the top-level steps in order, each with its nested steps, before the next one.
  for (const Step& top : plan.steps)
    if (auto found = find_step(top, id)) return found;
  return std::nullopt;
}

StepProblem check_telegram_send(const FlightPlan& plan, const Step& step) {
  std::string_view chat = step_text(step, "chat");
  const std::vector<std::string>& allowed = plan.permissions.telegram;
  // "reply" needs a Telegram trigger in the plan. Without one it is looked up in the allow list
  // like any other chat name.
  bool reply = chat == "reply" && plan_has_telegram_trigger(plan);
  if (!reply && (chat.empty() || std::find(allowed.begin(), allowed.end(), chat) == allowed.end()))
    return quoted_step(step) + " sends to a Telegram chat that is not on the bot's allow list.";
  std::string_view photo = step_text(step, "photo");
  if (photo.empty()) return std::nullopt;
  // The photo member holds the id of another step. The whole plan is searched, so the image step
  // may sit at another nesting level.
  auto source = plan_step(plan, photo);
  if (!source || source->type != "image")
    return quoted_step(step) + " sends a photo from \"" + std::string(photo) +
           "\", which is not an image step in this bot.";
  return std::nullopt;
}

StepProblem check_by_type(const FlightPlan& plan, const Step& step) {
  if (step.type == "http") return check_http(plan, step);
  if (step.type == "emit") return check_emit(plan, step);
  if (step.type == "agent") return check_agent(plan, step);
  if (step.type == "image") return check_image(plan, step);
  if (step.type == "knowledge") return check_knowledge(plan, step);
  if (step.type == "telegram_send") return check_telegram_send(plan, step);
  return std::nullopt;
}

}  // namespace

// `steps` is the level being walked, while `plan` stays the whole plan, because the type checks
// need its permissions, triggers and other steps.
std::optional<std::string> check_steps(const FlightPlan& plan, const std::vector<Step>& steps,
                                       std::set<std::string>& seen, std::size_t& counter) {
  for (const Step& step : steps) {
    // Counted before the test, so exactly kMaxSteps steps pass and the next one fails, whatever
    // level it is on.
    if (++counter > kMaxSteps) return "A bot can have at most " + std::to_string(kMaxSteps) + " steps.";
    if (!valid_bot_id(step.id)) return "\"" + step.id + "\" is not a valid step id.";
    // insert() reports false in `second` when the id is already there, so one call both tests and
    // records it.
    if (!seen.insert(step.id).second) return "Two steps use the id \"" + step.id + "\".";
    if (std::find(kPlanStepTypes.begin(), kPlanStepTypes.end(), step.type) == kPlanStepTypes.end())
      return quoted_step(step) + " has the unknown type \"" + step.type + "\".";
    if (auto problem = check_by_type(plan, step)) return problem;
    // Nested steps come last, so a problem in the parent is reported before one in its children.
    if (auto problem = check_steps(plan, nested_steps(step), seen, counter)) return problem;
  }
  return std::nullopt;
}

// The step itself is tested before its nested ones. The result is a copy, so it stays usable
// without the plan.
std::optional<Step> find_step(const Step& step, std::string_view id) {
  if (step.id == id) return step;
  for (const Step& nested : nested_steps(step))
    if (auto found = find_step(nested, id)) return found;
  return std::nullopt;
}

}  // namespace tessivar::darovo::plan
