#include "clients/record.hpp"

#include "json/record.hpp"

namespace tessivar::clients {

std::optional<Client> parse_record(std::string_view bytes) {
  auto client = json::read<Client>(bytes);
  if (!client) return std::nullopt;
  return std::move(*client);
}

// The pretty form of the descriptor is exactly the file's layout: one key
// per line, two-space indent, no line feed after the closing brace.
std::string render_record(const Client& client) { return json::write_pretty(client); }

}  // namespace tessivar::clients

TESSIVAR_JSON_DEFINE(tessivar::clients::Client);
