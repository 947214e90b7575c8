// records/api/speech: the body that starts a transcription.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessivar::records::api {

struct StartBody {
  std::optional<std::string> language;
  std::vector<std::string> keyterms;
};
constexpr auto json_shape(const StartBody*) {
  using T = StartBody;
  // Both keys carry has_default, so a body may leave out either: an empty object reads as no
  // language and an empty list of key terms.
  return json::record<T>("StartBody", json::field("language", &T::language, json::has_default),
                         json::field("keyterms", &T::keyterms, json::has_default));
}

}  // namespace tessivar::records::api

TESSIVAR_JSON_DECLARE(tessivar::records::api::StartBody);
