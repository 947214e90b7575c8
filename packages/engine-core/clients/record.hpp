// clients/record: the client file's format. Owns the descriptor of `Client`
// (read strictly, object or array form) and the five-line layout written to
// "<app>.json"; the registry and the hub's own record use both.
#pragma once

#include "clients/clients.hpp"
#include "json/instances.hpp"
#include "json/shape.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessivar::clients {

// Found by the JSON layer through argument-dependent lookup; kept out of
// clients.hpp so the guard and routes need not include the JSON templates.
constexpr auto json_shape(const Client*) {
  return json::record<Client>("Client", json::field("app", &Client::app), json::field("secret", &Client::secret),
                              json::field("createdAt", &Client::created_at));
}

// The record in `bytes`, or nullopt when the whole text is not one.
std::optional<Client> parse_record(std::string_view bytes);

// The five-line layout, without a line feed after the closing brace.
std::string render_record(const Client& client);

}  // namespace tessivar::clients

TESSIVAR_JSON_DECLARE(tessivar::clients::Client);
