// gateway/registry: the check of the signed app registry. Owns the built-in
// verification key and the context label that the signed message starts
// with; both are fixed in the build and must match the signing service's.
#pragma once

#include "base/result.hpp"
#include "records/api/gateway.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::gateway {

using records::gateway::Registry;
using records::gateway::SignedRegistry;

// The 32 bytes of an Ed25519 public key given as 44 characters of standard
// Base64, or none when the text does not decode to a usable key.
std::optional<std::string> decode_registry_key(std::string_view text);

// The build's key; none in a build without one, which accepts no registry.
// A test build reads TESSIVAR_TEST_REGISTRY_KEY instead when it is set.
std::optional<std::string> registry_key();

// The registry when `sig` verifies under `key` over the label and the payload
// as stored, the payload reads as a Registry and its version is 1; else the
// message for the user. Checks neither the account nor the dates.
Result<Registry, std::string> load_registry(const SignedRegistry& signed_registry,
                                            const std::optional<std::string>& key);

// The registry in its compact JSON form for replies: keys in declaration
// order, an absent publisher or output cap written as null.
std::string write_registry(const Registry& registry);

// The label and its line feed, the first bytes of every signed message.
std::string_view registry_label();

}  // namespace tessivar::gateway
