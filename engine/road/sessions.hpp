// road/sessions: which model each app run used last. The /v1 dispatch
// notes every accepted request (road::SessionNote); the table lives only in
// memory, keyed by app and run, pruned by age and size on every note;
// llm_api's listing route and the "llm.session" event show it to the apps.
#pragma once

#include "api/fwd.hpp"
#include "records/api/llm.hpp"
#include "records/model_choice.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessivar::road {

using records::api::LlmSession;

inline constexpr std::uint64_t kSessionLifeMs = 7'200'000;
inline constexpr std::size_t kMaxSessions = 50;

// The session table. Its lock covers only in-memory work: a note's prune,
// compare, store and trim happen under one hold; events go out after it.
class SessionTable {
 public:
  // `now_ms` is the wall clock in Unix ms; tests set their own.
  explicit SessionTable(std::function<std::uint64_t()> now_ms = {});

  void set_clock(std::function<std::uint64_t()> now_ms);
  std::uint64_t now() const;

  // Stores `session` (stamped now); true when its choice, model or effort
  // differs from the run's previous entry or the run is new.
  bool note(LlmSession& session);
  // The live sessions, most recently seen first.
  std::vector<LlmSession> live() const;

 private:
  mutable std::mutex mu_;
  std::function<std::uint64_t()> now_ms_;
  std::unordered_map<std::string, LlmSession> sessions_;
};

// app, U+001F, run.
std::string session_key(std::string_view app, std::string_view run);

// Notes one accepted request; a request without a run leaves no trace.
// Publishes "llm.session" when the note is a change. Never fails.
void note_session(api::AppState& state, std::string_view app, const std::optional<std::string>& run,
                  const std::optional<std::string>& label, const std::optional<records::Choice>& choice,
                  std::string_view model, std::string_view source, const std::optional<std::string>& effort);

}  // namespace tessivar::road
