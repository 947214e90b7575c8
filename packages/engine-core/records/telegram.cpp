/*
 * Turns the Telegram records into JSON values by the shapes in the header, and places those types'
 * JSON definitions.
 */
#include "records/telegram.hpp"

#include "json/record.hpp"

namespace tessivar::records {

nlohmann::json chat_value(const TelegramChat& chat) { return json::to_value(chat); }

nlohmann::json telegram_state_value(const std::optional<TelegramLinkView>& link) {
  // nullptr becomes JSON null, which sets no link apart from a link with empty fields.
  if (!link) return nullptr;
  return json::to_value(*link);
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::ChatState);
TESSIVAR_JSON_DEFINE(tessivar::records::TelegramChat);
TESSIVAR_JSON_DEFINE(tessivar::records::TelegramLinkView);
