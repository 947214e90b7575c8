// records/api/automation: the automation routes' request bodies (answers,
// images, bot knowledge, chats, connections, secrets) and a bot knowledge
// document as listed.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"
#include "records/telegram.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tessivar::records::api {

struct AnswerBody {
  std::string step_id;
  // A raw JSON value, so a text, a number or a list all fit; it is null until something is put in.
  nlohmann::json answer;
};
// The pointer has no name and only picks the overload, so it is never read through. Keys are
// spelled out here, so step_id can be renamed in C++ without changing "stepId" on the wire.
constexpr auto json_shape(const AnswerBody*) {
  using T = AnswerBody;
  return json::record<T>("AnswerBody", json::field("stepId", &T::step_id), json::field("answer", &T::answer));
}

struct ImageBody {
  std::string prompt;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> bot_name;
};
constexpr auto json_shape(const ImageBody*) {
  using T = ImageBody;
  // An unset width is nullopt, which is not the same value as a width of 0.
  return json::record<T>("ImageBody", json::field("prompt", &T::prompt), json::field("width", &T::width),
                         json::field("height", &T::height), json::field("botName", &T::bot_name));
}

struct KnowledgeBody {
  std::string text;
  std::string data;
};
constexpr auto json_shape(const KnowledgeBody*) {
  using T = KnowledgeBody;
  return json::record<T>("KnowledgeBody", json::field("text", &T::text), json::field("data", &T::data));
}

struct ChatBody {
  // Pending is what a default-constructed body holds; the shape below does not mark the key with
  // has_default.
  ChatState state = ChatState::Pending;
  std::optional<std::string> alias;
};
constexpr auto json_shape(const ChatBody*) {
  using T = ChatBody;
  return json::record<T>("ChatBody", json::field("state", &T::state), json::field("alias", &T::alias));
}

struct ConnectBody {
  std::string token;
};
constexpr auto json_shape(const ConnectBody*) {
  using T = ConnectBody;
  return json::record<T>("ConnectBody", json::field("token", &T::token));
}

struct SecretBody {
  std::string value;
};
constexpr auto json_shape(const SecretBody*) {
  using T = SecretBody;
  return json::record<T>("SecretBody", json::field("value", &T::value));
}

struct KnowledgeDoc {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chars = 0;
  std::uint64_t added_at = 0;
};
constexpr auto json_shape(const KnowledgeDoc*) {
  using T = KnowledgeDoc;
  // Only addedAt is spelled differently from its member; the other three keys match theirs.
  return json::record<T>("KnowledgeDoc", json::field("name", &T::name), json::field("size", &T::size),
                         json::field("chars", &T::chars), json::field("addedAt", &T::added_at));
}

}  // namespace tessivar::records::api

// These lines stand outside the namespace, so the names are fully qualified. Each one pairs with a
// TESSIVAR_JSON_DEFINE in automation.cpp, and a new record needs both lines as well as its
// json_shape above.
TESSIVAR_JSON_DECLARE(tessivar::records::api::AnswerBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ImageBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::KnowledgeBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ChatBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ConnectBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::SecretBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::KnowledgeDoc);
