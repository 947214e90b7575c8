// teams/operations: the changes of the team store and the helpers they
// share. Each change checks what needs no stored data before it takes the
// lock, changes the record and writes the file under it, and answers with
// its result or one sentence for the user; none publishes or logs.
#pragma once

#include "base/result.hpp"
#include "teams/store.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::teams {

// Members compare their agentClass with it exactly.
inline constexpr std::string_view kSupervisorClass = "Supervisor";
inline constexpr std::string_view kStarterId = "starter";
// A new id is refused at these counts; replacing a stored one never is.
inline constexpr std::size_t kMaxCustomAgents = 200;
inline constexpr std::size_t kMaxTeams = 100;

// An id a custom agent may take: 1 to 64 bytes of letters, digits, '-' and
// '_', and no built-in agent's.
bool is_custom_agent_id(const TeamStore& store, std::string_view id);
// Trimmed of Unicode white space, then its first 60 characters.
std::string clean_name(std::string_view name);

// The agent as stored (name trimmed and cut, tools cleaned), or a message.
Result<Blueprint, std::string> save_agent(TeamStore& store, Blueprint agent);
Status<std::string> delete_agent(TeamStore& store, std::string_view id);
// The team as stored, its supervisor first, or a message.
Result<Team, std::string> save_team(TeamStore& store, std::string_view id, std::string_view name,
                                    std::vector<Member> members);
Status<std::string> delete_team(TeamStore& store, std::string_view id);
// Assigning the starter team removes the app's entry: no entry means starter.
Status<std::string> assign_team(TeamStore& store, std::string_view app, std::string_view team_id);

// The built-in starter team, built anew from the defaults at each call.
Team starter_team(const TeamStore& store);
// The stored teams with the built-in starter team in front unless one of
// them is `starter`. The caller holds the lock and passes the stored list.
std::vector<Team> teams_with_starter(const TeamStore& store, const std::vector<Team>& stored);
// Cleans the members, gives each a unique instance id, sets isModified
// against its agent and puts one supervisor first (a built-in one when none
// was given). The caller holds the lock and passes the stored custom agents.
Result<std::vector<Member>, std::string> check_members(const TeamStore& store,
                                                       const std::vector<Blueprint>& custom_agents,
                                                       std::vector<Member> members);
// A member copying every agent field of the template, not modified.
Member member_from_blueprint(const Blueprint& blueprint, std::string instance_id);

}  // namespace tessivar::teams
