// records/api/library: the library, handoff and backup routes' request bodies
// and the handoff, which leaves as reply value and text. Every key of a
// handoff is always present; absent values are null.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct RegisterBody {
  std::string title;
  std::string path;
  std::optional<std::string> preview_path;
  // A default-constructed nlohmann::json is null, so a body without meta leaves null here, not an
  // empty object.
  nlohmann::json meta;
};
constexpr auto json_shape(const RegisterBody*) {
  using T = RegisterBody;
  // The title may be left out and is then the empty string, while the path must be given. Since
  // the path comes second, the array form still has to fill the title's place: ["", "/a.png",
  // null] gives an empty title, no preview and null meta.
  return json::record<T>("RegisterBody", json::field("title", &T::title, json::has_default),
                         json::field("path", &T::path), json::field("previewPath", &T::preview_path),
                         json::field("meta", &T::meta, json::has_default));
}

struct CreateBody {
  std::string target;
  std::string action;
  std::vector<std::string> items;
  nlohmann::json context;
};
constexpr auto json_shape(const CreateBody*) {
  using T = CreateBody;
  // An empty list of items must still be sent as []; only the context may be left out.
  return json::record<T>("CreateBody", json::field("target", &T::target), json::field("action", &T::action),
                         json::field("items", &T::items), json::field("context", &T::context, json::has_default));
}

struct FinishBody {
  std::optional<std::string> message;
  nlohmann::json result;
};
constexpr auto json_shape(const FinishBody*) {
  using T = FinishBody;
  // Both keys have defaults, so {} is a complete body. The message is optional already; its flag
  // matters to the array form, which may then be empty.
  return json::record<T>("FinishBody", json::field("message", &T::message, json::has_default),
                         json::field("result", &T::result, json::has_default));
}

struct ItemBody {
  std::string item;
};
constexpr auto json_shape(const ItemBody*) {
  using T = ItemBody;
  return json::record<T>("ItemBody", json::field("item", &T::item));
}

struct NowBody {
  std::optional<std::string> item;
};
constexpr auto json_shape(const NowBody*) {
  using T = NowBody;
  // Unlike ItemBody, this accepts null or a missing key, and both leave the item empty. Without
  // json::has_default the array form still needs its one place, as [null].
  return json::record<T>("NowBody", json::field("item", &T::item));
}

// Joins what two bodies bring: target, action, items and context have the same types as in
// CreateBody, message and result as in FinishBody. The source has no key in CreateBody, so that
// body cannot set it.
struct Handoff {
  std::string id;
  std::string source;
  std::string target;
  std::string action;
  std::vector<std::string> items;
  nlohmann::json context;  // null when none was given
  std::string status;      // "pending" when created
  std::uint64_t created_at = 0;
  // Unsigned like created_at, so compare the two times before subtracting: a later time taken from
  // an earlier one wraps to a huge number.
  std::uint64_t expires_at = 0;
  std::optional<std::string> message;
  nlohmann::json result;  // null until completed
};
constexpr auto json_shape(const Handoff*) {
  using T = Handoff;
  // The array form goes by position, so moving a field here changes its meaning.
  return json::record<T>(
      "Handoff", json::field("id", &T::id), json::field("source", &T::source), json::field("target", &T::target),
      json::field("action", &T::action), json::field("items", &T::items), json::field("context", &T::context),
      json::field("status", &T::status), json::field("createdAt", &T::created_at),
      json::field("expiresAt", &T::expires_at), json::field("message", &T::message), json::field("result", &T::result));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::RegisterBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::CreateBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::FinishBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::ItemBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::NowBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::Handoff);
