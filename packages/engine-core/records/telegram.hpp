// records/telegram: the chats of the Telegram link. Owns one chat with the
// user's decision about it, and the chat and link values that the
// connections route and the Telegram events carry.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records {

enum class ChatState { Pending, Allowed, Ignored };

struct TelegramChat {
  std::int64_t id = 0;  // group chats are negative
  std::string alias;    // unique among the chats
  std::string title;
  std::string kind;  // Telegram's chat type, free text
  ChatState state = ChatState::Pending;
  std::optional<std::string> first_text;
  std::uint64_t seen_at = 0;  // Unix ms
  bool operator==(const TelegramChat&) const = default;
};

nlohmann::json chat_value(const TelegramChat& chat);

// What the link value shows of a linked bot; the link file itself belongs
// to the Telegram link.
struct TelegramLinkView {
  std::string username;
  std::string name;
  std::uint64_t connected_at = 0;
  std::int64_t offset = 0;
  std::vector<TelegramChat> chats;
  std::optional<std::string> error;
};

// null when Telegram is not linked.
nlohmann::json telegram_state_value(const std::optional<TelegramLinkView>& link);

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const ChatState*) { return json::words<ChatState>("pending", "allowed", "ignored"); }
constexpr auto json_shape(const TelegramChat*) {
  using C = TelegramChat;
  return json::record<C>("TelegramChat", json::field("id", &C::id), json::field("alias", &C::alias),
                         json::field("title", &C::title), json::field("kind", &C::kind),
                         json::field("state", &C::state),
                         json::field("firstText", &C::first_text, json::has_default | json::omit_absent),
                         json::field("seenAt", &C::seen_at));
}
constexpr auto json_shape(const TelegramLinkView*) {
  using L = TelegramLinkView;
  constexpr unsigned d = json::has_default;
  return json::record<L>("TelegramState", json::field("username", &L::username, d), json::field("name", &L::name, d),
                         json::field("connectedAt", &L::connected_at, d), json::field("offset", &L::offset, d),
                         json::field("chats", &L::chats, d), json::field("error", &L::error, d | json::omit_absent));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::ChatState);
TESSIVAR_JSON_DECLARE(tessivar::records::TelegramChat);
TESSIVAR_JSON_DECLARE(tessivar::records::TelegramLinkView);
