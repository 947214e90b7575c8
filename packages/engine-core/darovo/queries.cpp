/*
 * Answers questions about a plan already in memory, without touching the disk or the registry. The
 * use question looks at the triggers first and walks the steps only when none is a telegram
 * trigger, descending through nested_steps. The message question tests each trigger's chat before
 * its command.
 */
#include "darovo/plan.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <variant>

namespace tessivar::darovo::plan {

namespace {

bool sends_telegram(const std::vector<records::Step>& steps) {
  for (const records::Step& step : steps)
    if (step.type == "telegram_send" || sends_telegram(nested_steps(step))) return true;
  return false;
}

bool command_matches(std::string_view command, std::string_view text, std::string_view bot_user) {
  std::string_view word = utf8::first_word(text);
  std::size_t at = word.find('@');
  // For "/run@MyBot now", at is 4: "/run" is compared with the command and "MyBot" with bot_user.
  // Without "@", at is npos and substr(0, at) is the whole word.
  if (!ascii::iequals(word.substr(0, at), command)) return false;
  return at == std::string_view::npos || ascii::iequals(word.substr(at + 1), bot_user);
}

}  // namespace

bool uses_telegram(const records::FlightPlan& plan) {
  for (const records::Trigger& trigger : plan.triggers)
    if (std::holds_alternative<records::TriggerTelegram>(trigger)) return true;
  return sends_telegram(plan.steps);
}

bool telegram_trigger_matches(const records::FlightPlan& plan, std::string_view chat, std::string_view text,
                              std::string_view bot_user) {
  for (const records::Trigger& trigger : plan.triggers) {
    const auto* telegram = std::get_if<records::TriggerTelegram>(&trigger);
    if (!telegram || (telegram->chat != "*" && telegram->chat != chat)) continue;
    // A command that does not match only moves on to the next trigger, so one plan can answer
    // several commands.
    if (!telegram->command || command_matches(*telegram->command, text, bot_user)) return true;
  }
  return false;
}

bool valid_event_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.front() == '.' || text.back() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii::is_lower(c) || ascii::is_digit(c) || c == '.' || c == '-' || c == '_';
  });
}

}  // namespace tessivar::darovo::plan
