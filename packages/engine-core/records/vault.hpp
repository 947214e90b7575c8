// records/vault: one entry of the Darovo vault's index, vault.json. Owns the
// entry's form; the index names secrets and never holds a value.
#pragma once

#include "json/instances.hpp"
#include "json/shape.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessivar::records {

struct SecretInfo {
  std::string name;
  std::uint64_t updated_at = 0;  // Unix ms of the last put
  bool operator==(const SecretInfo&) const = default;
};

// ---- JSON shapes ----------------------------------------------------------------

constexpr auto json_shape(const SecretInfo*) {
  return json::record<SecretInfo>("SecretInfo", json::field("name", &SecretInfo::name),
                                  json::field("updatedAt", &SecretInfo::updated_at));
}

}  // namespace tessivar::records

TESSIVAR_JSON_DECLARE(tessivar::records::SecretInfo);
TESSIVAR_JSON_DECLARE(std::vector<tessivar::records::SecretInfo>);
