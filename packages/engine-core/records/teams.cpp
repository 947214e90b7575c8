#include "records/teams.hpp"

#include "records/entry.hpp"

namespace tessivar::records {

void put_members(std::string& out, const std::vector<Member>& members, bool first) {
  put_key(out, "members", first);
  json::append_compact(out, members);
}

void put_small_talk(std::string& out, bool enable_small_talk, bool first) {
  put_key(out, "enableSmallTalk", first);
  out += enable_small_talk ? "true" : "false";
}

}  // namespace tessivar::records
