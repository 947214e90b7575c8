/*
 * Keeps the latest session of each app run in memory and publishes changes. note_session builds a
 * session, SessionTable::note stamps and stores it, and the stamped session is published only when
 * note reports a change. One mutex guards both the clock and the map. Reading through live()
 * filters by age but erases nothing, so expired entries stay until the next note.
 */
#include "road/sessions.hpp"

#include "api/app_state.hpp"
#include "base/clock.hpp"
#include "json/record.hpp"
#include "runtime/events.hpp"

#include <algorithm>
#include <utility>

namespace tessivar::road {

namespace {

// A lastSeen in the future counts as age 0.
std::uint64_t age(std::uint64_t now, std::uint64_t last_seen) { return now > last_seen ? now - last_seen : 0; }

// An entry aged exactly kSessionLifeMs is already expired.
bool is_live(std::uint64_t now, const LlmSession& s) { return age(now, s.last_seen) < kSessionLifeMs; }

}  // namespace

SessionTable::SessionTable(std::function<std::uint64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) now_ms_ = clock::unix_ms;
}

// Needs a callable, as only the constructor replaces an empty one. The clock runs under the lock,
// so it must not call back into the table.
void SessionTable::set_clock(std::function<std::uint64_t()> now_ms) {
  std::lock_guard lock(mu_);
  now_ms_ = std::move(now_ms);
}

std::uint64_t SessionTable::now() const {
  std::lock_guard lock(mu_);
  return now_ms_();
}

bool SessionTable::note(LlmSession& session) {
  std::lock_guard lock(mu_);
  std::uint64_t now = now_ms_();
  session.last_seen = now;
  // Pruned before the lookup, so a run that returns after its entry expired counts as new.
  std::erase_if(sessions_, [now](const auto& entry) { return !is_live(now, entry.second); });

  std::string key = session_key(session.app, session.run);
  auto it = sessions_.find(key);
  // A new label or source alone is stored but does not count as a change.
  bool changed = it == sessions_.end() || it->second.choice != session.choice || it->second.model != session.model ||
                 it->second.effort != session.effort;
  sessions_.insert_or_assign(std::move(key), session);

  // Drops the oldest entries first, ties by key order: with 51 entries, one goes. The keys are
  // copied out so that erasing doesn't disturb the walk.
  if (sessions_.size() > kMaxSessions) {
    std::vector<std::pair<std::uint64_t, std::string>> by_age;
    by_age.reserve(sessions_.size());
    for (const auto& [k, s] : sessions_) by_age.emplace_back(s.last_seen, k);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; sessions_.size() > kMaxSessions && i < by_age.size(); ++i) {
      sessions_.erase(by_age[i].second);
    }
  }
  return changed;
}

std::vector<LlmSession> SessionTable::live() const {
  std::vector<LlmSession> out;
  {
    std::lock_guard lock(mu_);
    std::uint64_t now = now_ms_();
    for (const auto& [key, s] : sessions_) {
      if (is_live(now, s)) out.push_back(s);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LlmSession& a, const LlmSession& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::string session_key(std::string_view app, std::string_view run) {
  std::string key;
  key.reserve(app.size() + 1 + run.size());
  // The separator keeps pairs apart: without it, app "ab" with run "c" and app "a" with run "bc"
  // would share the key "abc".
  key.append(app).push_back('\x1f');
  key.append(run);
  return key;
}

void note_session(api::AppState& state, std::string_view app, const std::optional<std::string>& run,
                  const std::optional<std::string>& label, const std::optional<records::Choice>& choice,
                  std::string_view model, std::string_view source, const std::optional<std::string>& effort) {
  if (!run) return;
  LlmSession session{
      .app = std::string(app),
      .run = *run,
      .label = label,
      .choice = choice ? std::optional<std::string>(records::format_choice(*choice)) : std::nullopt,
      .model = std::string(model),
      .source = std::string(source),
      .effort = effort,
  };
  if (state.llm_sessions->note(session)) runtime::publish(state.events, "llm.session", json::to_value(session));
}

}  // namespace tessivar::road
