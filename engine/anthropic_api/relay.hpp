// anthropic_api/relay: the answer of a custom endpoint that speaks the
// Anthropic Messages API, turned into the OpenAI-style answer the app asked
// for and metered on the way. Owns the answer bodies of that road (a whole
// answer as one metered chunk, a stream converted as it comes) and the
// stream's trace in the engine log.
#pragma once

#include "anthropic/stream.hpp"
#include "road/answer_stream.hpp"
#include "road/usage_guard.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tessivar::anthropic_api {

// The endpoint's stream converted as it comes: the chunk lines of each
// piece's complete events (a piece that completes none gives nothing), and
// at its end a last event that lacked its blank line, after the trace is
// written. An error passes on and writes no trace.
std::unique_ptr<road::AnswerStream> translating_stream(std::unique_ptr<road::AnswerStream> upstream,
                                                       anthropic::StreamState converter);

// A whole converted answer as one metered chunk: booked once it was taken.
std::unique_ptr<road::AnswerStream> answer_stream(std::string body, road::UsageGuard guard);

// TESSIVAR_ENGINE_TRACE as it is now, read anew on every call so it changes
// without a restart: none when unset or not UTF-8, else whether it asks for
// the answer's text too ("text").
std::optional<bool> trace_wanted();

// One engine log entry for a finished stream, when the trace is wanted.
void write_trace(const anthropic::StreamState& converter);

}  // namespace tessivar::anthropic_api
