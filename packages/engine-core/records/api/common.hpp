// records/api/common: the request bodies that several routes share. Like every
// body, each is only read; the array form takes the keys in declaration order.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <string>

namespace tessivar::records::api {

struct EnabledBody {
  bool enabled = false;
};
constexpr auto json_shape(const EnabledBody*) {
  using T = EnabledBody;
  return json::record<T>("EnabledBody", json::field("enabled", &T::enabled));
}

struct DecideBody {
  bool allow = false;  // true allows the pending request named by the path
};
constexpr auto json_shape(const DecideBody*) {
  using T = DecideBody;
  return json::record<T>("DecideBody", json::field("allow", &T::allow));
}

struct FetchBody {
  std::string url;  // unchanged; the routes check its form
};
constexpr auto json_shape(const FetchBody*) {
  using T = FetchBody;
  return json::record<T>("FetchBody", json::field("url", &T::url));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::EnabledBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::DecideBody);
TESSIVAR_JSON_DECLARE(tessivar::records::api::FetchBody);
