/*
 * Appends single entries to a JSON object written by hand, and places the JSON definitions of the
 * record types the header declares.
 */
#include "records/teams.hpp"

#include "json/entry.hpp"
#include "json/record.hpp"

namespace tessivar::records {

void put_members(std::string& out, const std::vector<Member>& members, bool first) {
  json::put_key(out, "members", first);
  json::append_compact(out, members);
}

// Writes the bare word true or false, since a quoted one would read back as text.
void put_small_talk(std::string& out, bool enable_small_talk, bool first) {
  json::put_key(out, "enableSmallTalk", first);
  out += enable_small_talk ? "true" : "false";
}

}  // namespace tessivar::records

TESSIVAR_JSON_DEFINE(tessivar::records::Blueprint);
TESSIVAR_JSON_DEFINE(tessivar::records::Member);
TESSIVAR_JSON_DEFINE(tessivar::records::Team);
TESSIVAR_JSON_DEFINE(tessivar::records::StoredTeams);
TESSIVAR_JSON_DEFINE(tessivar::records::TeamDefaults);
