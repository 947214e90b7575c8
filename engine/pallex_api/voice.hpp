// pallex_api/voice: a voice-over line spoken by the hosted media service,
// and a voice's sample fetched for playback. Neither keeps any state: the
// line is metered into the usage book, the sample passes through.
#pragma once

#include "api/fwd.hpp"
#include "base/result.hpp"
#include "records/api/creation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::pallex_api {

inline constexpr std::size_t kMaxLineChars = 2000;
inline constexpr std::string_view kSpeechPrefix = "data:audio/mpeg;base64,";

// From the start of the request to the end of the body.
inline constexpr std::chrono::seconds kSampleLimit{30};
// A sample is seconds of audio; a backend that sends more is cut off here.
inline constexpr std::size_t kMaxSampleBytes = std::size_t{16} << 20;

// The credits header's text: the shortest digits that read back as the same
// double, in plain decimal form (2.0 is "2", 1e-7 is "0.0000001").
std::string credits_text(double credits);

// The first model entry whose kind is exactly "speech"; null when none.
const nlohmann::json* speech_model(const nlohmann::json& list);

// The audio of the reply's first output, a strict Base64 MP3 data URL.
std::optional<std::string> speech_audio(const nlohmann::json& reply);

// 1 to 64 of a-z, 0-9 and "-".
bool is_voice_id(std::string_view id);

// GETs `address` with a plain client (no authorization, no headers of ours)
// within `limit` and at most `max_bytes` of body. The error is the route's
// message.
boost::asio::awaitable<Result<std::string, std::string>> fetch_sample(boost::asio::any_io_executor executor,
                                                                      std::string address,
                                                                      std::chrono::milliseconds limit,
                                                                      std::size_t max_bytes);

// POST /engine/v1/pallex/speech: the MP3 bytes, the charge in
// "x-tessivar-credits".
boost::asio::awaitable<api::Reply> speech(api::AppState& state, const api::Caller& caller, api::Request& req,
                                          records::api::SpeechBody body);

// GET /engine/v1/pallex/voices/{id}/sample.
boost::asio::awaitable<api::Reply> voice_sample(api::AppState& state, const api::Caller& caller, api::Request& req);

}  // namespace tessivar::pallex_api
