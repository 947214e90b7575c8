// A test engine for the teams routes: a teams file written before start,
// each app registered on its first request, the store beneath the routes
// for what a change left, and the team reply written from a record by hand.
#pragma once

#include "support/test_engine.hpp"

#include "api/app_state.hpp"
#include "json/value.hpp"
#include "support/temp_dir.hpp"
#include "teams/operations.hpp"
#include "teams/store.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tessivar::testing {

// The built-in agents and starter team, as the built-in document gives them.
inline const teams::Defaults& teams_defaults() {
  static const teams::Defaults d = teams::builtin_defaults();
  return d;
}
inline records::Team builtin_starter() {
  TempDir dir;
  return teams::starter_team(teams::TeamStore(dir / "teams.json", teams_defaults()));
}

// The team reply's form.
inline std::string team_text(const records::Team& t) {
  std::string out = "{\"id\":";
  json::append_string(out, t.id);
  out += ",\"name\":";
  json::append_string(out, t.name);
  records::put_members(out, t.members);
  out += ",\"updatedAt\":" + std::to_string(t.updated_at) + "}";
  return out;
}

// `teams.json` of `file` is written before the engine starts; the home root
// exists either way, so its writes can be watched from the start.
struct TeamsEngine {
  explicit TeamsEngine(std::optional<teams::Stored> file = std::nullopt,
                       std::optional<std::string> bytes = std::nullopt)
      : engine(TestEngineOptions{.before_start = [file, bytes](const std::filesystem::path& home) {
          std::filesystem::create_directories(home / ".tessivar");
          if (file) put(home / ".tessivar" / "teams.json", json::write_pretty(*file));
          if (bytes) put(home / ".tessivar" / "teams.json", *bytes);
        }}) {}

  const std::string& secret(const std::string& app) {
    auto& s = secrets[app];
    if (s.empty()) s = engine.add_client(app);
    return s;
  }
  HttpReply get(const std::string& target, const std::string& app) { return engine.get(target, secret(app)); }
  // A request with a JSON body.
  HttpReply send(const std::string& method, const std::string& target, const std::string& app, std::string body) {
    return engine.call(RequestSpec{
        method, target, secret(app), {{"content-type", "application/json"}}, std::move(body), std::nullopt});
  }

  std::filesystem::path folder() const { return engine.home() / ".tessivar"; }
  teams::Stored stored() { return engine.state().teams->copy(); }

  TestEngine engine;
  std::map<std::string, std::string> secrets;
};

}  // namespace tessivar::testing
