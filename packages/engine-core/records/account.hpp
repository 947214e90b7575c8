// records/account: the signed-in user's profile as the account file keeps
// it; no profile means nobody is signed in.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>

namespace tessivar::records {

struct Profile {
  std::string sub;                     // subject id at the identity service
  std::optional<std::string> name;     // written as null when absent
  std::optional<std::string> email;    // written as null when absent
  std::optional<std::string> picture;  // written as null when absent
  bool operator==(const Profile&) const = default;
};

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const Profile*) {
  return json::record<Profile>("Profile", json::field("sub", &Profile::sub), json::field("name", &Profile::name),
                               json::field("email", &Profile::email), json::field("picture", &Profile::picture));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::Profile);
