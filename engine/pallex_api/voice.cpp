/*
 * Serves spoken lines and voice samples. A line is trimmed, a speech model is taken from the
 * hosted list, and the one answer to the submit already holds the audio as base64 text, so nothing
 * is polled; the charge is then recorded, announced and put on the reply as a header. A sample is
 * fetched straight from the backend address, with its own client, time limit and size cap, and
 * books nothing. In both cases the whole audio is in memory before the reply goes out.
 */
#include "pallex_api/voice.hpp"

#include "account/backend.hpp"
#include "api/app_state.hpp"
#include "api/http/error_reply.hpp"
#include "api/http/message.hpp"
#include "base/ascii.hpp"
#include "crypto/base64.hpp"
#include "json/members.hpp"
#include "net/body.hpp"
#include "net/http_client.hpp"
#include "pallex_api/hosted.hpp"
#include "pallex_api/jobs.hpp"
#include "road/backend.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <utility>

namespace tessivar::pallex_api {

namespace {

constexpr std::size_t kMaxVoiceId = 64;

bool is_voice_char(char c) { return ascii::is_lower_digit_or(c, "-"); }

std::string too_large_text(std::size_t max_bytes) {
  return "The response body is larger than " + std::to_string(max_bytes) + " bytes.";
}

api::Reply audio_reply(std::string bytes) {
  api::Reply reply;
  reply.body = std::move(bytes);
  reply.set_header("content-type", "audio/mpeg");
  return reply;
}

}  // namespace

// 3.0 gives "3", 0.5 gives "0.5", and 1e21 gives a 1 with 21 zeros where an exponent would be
// shorter.
std::string credits_text(double credits) {
  // Fixed notation with no precision is the shortest round trip written
  // without an exponent; the longest, the smallest subnormal, takes 327.
  char text[400];
  auto written = std::to_chars(text, text + sizeof text, credits, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

// The first listed speech model wins. The pointer leads into `list`, which must stay alive while
// it is used.
const nlohmann::json* speech_model(const nlohmann::json& list) {
  const nlohmann::json* models = json::member(list, "models");
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const nlohmann::json& entry : *models) {
    const std::string* kind = json::string_member(entry, "kind");
    if (kind != nullptr && *kind == "speech") return &entry;
  }
  return nullptr;
}

// Looks at the first output alone. A missing or empty list, an entry that is not text and another
// prefix all give none, which speech answers with a 502.
std::optional<std::string> speech_audio(const nlohmann::json& reply) {
  const nlohmann::json* outputs = json::member(reply, "outputs");
  if (outputs == nullptr || !outputs->is_array() || outputs->empty()) return std::nullopt;
  const nlohmann::json& first = outputs->front();
  if (!first.is_string()) return std::nullopt;
  std::string_view url = first.get_ref<const std::string&>();
  if (!url.starts_with(kSpeechPrefix)) return std::nullopt;
  return crypto::base64_decode(url.substr(kSpeechPrefix.size()));
}

// The length is checked first, so at most 64 characters are walked. An id that passes goes into
// the backend path unescaped, so admitting more characters here could call for escaping there.
bool is_voice_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxVoiceId) return false;
  for (char c : id) {
    if (!is_voice_char(c)) return false;
  }
  return true;
}

boost::asio::awaitable<Result<std::string, std::string>> fetch_sample(boost::asio::any_io_executor executor,
                                                                      std::string address,
                                                                      std::chrono::milliseconds limit,
                                                                      std::size_t max_bytes) {
  // The client's total timeout covers the whole exchange, which is why the body read below sets no
  // deadline of its own.
  auto client = net::ClientBuilder().total_timeout(limit).build(std::move(executor));
  if (!client) co_return Err(std::string(account::kUnreachable) + client.error().message);
  net::HttpRequest request;
  request.url = std::move(address);
  auto stream = co_await client->open(std::move(request));
  if (!stream) co_return Err(std::string(account::kUnreachable) + stream.error().message);
  if (stream->status() < 200 || stream->status() > 299)
    co_return Err("This voice has no sample right now (HTTP " + std::to_string(stream->status()) + ").");
  // An announced size over the cap is refused before the body is read; the cap given to read_body
  // catches a body that announces no size or grows past it.
  if (net::announces_too_much(stream->headers(), max_bytes)) co_return Err(too_large_text(max_bytes));
  auto body = co_await net::read_body(*stream, net::BodyLimits{.deadline = std::nullopt, .max_bytes = max_bytes});
  if (!body) {
    if (body.error().fault == net::BodyFault::kTooLarge) co_return Err(too_large_text(max_bytes));
    co_return Err(std::move(body.error().message));
  }
  co_return std::move(body->bytes);
}

boost::asio::awaitable<api::Reply> speech(api::AppState& state, const api::Caller& caller, api::Request&,
                                          records::api::SpeechBody body) {
  // No value comes back for a line outside the bounds. The 2000 in the message restates
  // kMaxLineChars and must change with it.
  std::optional<std::string> text = trimmed_within(body.text, kMaxLineChars);
  if (!text) co_return api::error(400, "invalid_text", "A voice-over line needs 1-2000 characters.");

  auto list = co_await hosted_models(state);
  if (!list) co_return api::error_owned(502, "catalog_failed", std::move(list.error().message));
  const nlohmann::json* model = speech_model(*list);
  if (model == nullptr) co_return api::error(409, "speech_unavailable", "Voice-over is not available right now.");
  const std::string* listed_id = json::string_member(*model, "id");
  const std::string id = listed_id != nullptr ? *listed_id : std::string();
  const std::string label = media_label(id);

  nlohmann::json hosted_body{{"model", id}, {"prompt", std::move(*text)}, {"voice", std::move(body.voice)}};
  auto answer = co_await hosted_request(state, "POST", "/media/jobs", caller.app, std::move(hosted_body));
  if (!answer) {
    MediaError& failure = answer.error();
    // Sign-in and transport failures carry no detail, and the service
    // refused nothing.
    if (!failure.detail.is_null()) publish_hosted_refused(state, caller.app, label, failure.detail);
    // The status is 502 for every failed request; the failure's own code is passed on, and
    // "speech_failed" stands in where there is none.
    co_return detailed_error(502, failure.code.value_or("speech_failed"), std::move(failure.message), failure.detail);
  }
  auto audio = speech_audio(*answer);
  if (!audio) {
    const std::string* error = json::string_member(*answer, "error");
    co_return api::error_owned(502, "speech_failed", error != nullptr ? *error : "The voice-over was not made.");
  }

  api::Reply reply = audio_reply(std::move(*audio));
  const nlohmann::json* credits = json::member(*answer, "credits");
  // No number means no booking and no header, but the audio is still returned. A reported 0 is a
  // number and is recorded like any other charge.
  if (credits == nullptr || !credits->is_number()) co_return reply;
  const double charged = credits->get<double>();
  record_media_credits(state, caller.app, label, *answer);
  publish_hosted_usage(state, caller.app, label, charged, *answer);
  put_credits_header(reply, credits_text(charged));
  co_return reply;
}

boost::asio::awaitable<api::Reply> voice_sample(api::AppState& state, const api::Caller&, api::Request& req) {
  const std::string_view id = req.param("id");
  if (!is_voice_id(id)) co_return api::error(400, "invalid_voice", "Unknown voice.");
  const std::string address = road::backend_address(state, "/media/voices/" + std::string(id) + "/sample");
  auto sample =
      co_await fetch_sample(co_await boost::asio::this_coro::executor, address, kSampleLimit, kMaxSampleBytes);
  if (!sample) co_return api::error_owned(502, "sample_failed", std::move(sample).error());
  api::Reply reply = audio_reply(std::move(*sample));
  // Set on a fetched sample, not on the errors above: 86400 seconds let the caller reuse it for
  // one day.
  reply.set_header("cache-control", "max-age=86400");
  co_return reply;
}

}  // namespace tessivar::pallex_api
