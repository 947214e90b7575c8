/*
 * Plays two chat APIs over TLS with fixed answers, so tests can compare what a client read with
 * known text and token counts. Each constructor hands its `handle` to TlsEndpoint::start, which
 * puts it behind an HttpDouble. `handle` turns away bad requests first, then reads the body and
 * sends either one whole JSON answer or a chunked event stream. The mode is read once per request,
 * so a change made while an answer is being sent applies from the next request. Whole and streamed
 * answers carry the same content, and an edit to one needs the same edit in the other.
 */
#include "doubles/endpoint_doubles.hpp"

#include "doubles/json_fields.hpp"
#include "doubles/test_ca.hpp"
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace tessivar::doubles {
namespace {

using Json = nlohmann::json;

const Headers kJson{{"Content-Type", "application/json"}};
const Headers kEvents{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};

}  // namespace

// The comment line is written every 20 ms because a failed write is how the loop learns that the
// client has gone. The stream is closed without end_chunked, so it is never finished in the
// regular way.
void hold_stream(Connection& c) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!c.chunk(": keep-alive\n\n")) break;
  }
  c.close_after();
}

// ---- common --------------------------------------------------------------

std::string TlsEndpoint::address(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

// Empty when the shared CA could not be had, so a caller can test the path before using it.
std::filesystem::path TlsEndpoint::ca_file() {
  const TlsIdentity* ca = shared_test_ca();
  return ca ? ca->cert : std::filesystem::path();
}

void TlsEndpoint::start(const std::vector<std::string>& hosts, Handler handler) {
  auto cert = shared_server_cert(hosts);
  // Without a certificate `http_` stays null and ok() is false. port(), received() and
  // connections() dereference it, so a test has to check ok() before calling them.
  if (!cert) return;
  http_ = std::make_unique<HttpDouble>(std::move(handler), *cert);
}

void TlsEndpoint::set_models_answer(ModelsAnswer answer) {
  std::lock_guard lock(models_mu_);
  models_ = std::move(answer);
}

void TlsEndpoint::reply_models(Connection& c) const {
  // The answer is copied under the lock and sent after it is released, so a slow client cannot
  // block set_models_answer.
  ModelsAnswer answer;
  {
    std::lock_guard lock(models_mu_);
    answer = models_;
  }
  c.reply(answer.status, answer.body, {{"Content-Type", answer.content_type}});
}

// ---- OpenAI style --------------------------------------------------------

OpenAiEndpointDouble::OpenAiEndpointDouble(std::vector<std::string> hosts) {
  start(hosts, [this](const ReceivedRequest& r, Connection& c) { handle(r, c); });
}

void OpenAiEndpointDouble::handle(const ReceivedRequest& req, Connection& c) {
  // Only the end of the target is compared, so an address with any path prefix works, such as
  // /v1/models. A query string after the path makes the match fail and leads to the 404 below.
  if (req.method == "GET" && req.target.ends_with("/models")) return reply_models(c);
  // "/chat/completions" also ends in "/completions", so `chat` is what separates the two styles;
  // it later selects the object names and the shape of each choice.
  bool chat = req.target.ends_with("/chat/completions");
  if (req.method != "POST" || (!chat && !req.target.ends_with("/completions"))) {
    c.reply(404, R"({"error":{"message":"Unknown path.","type":"invalid_request_error"}})", kJson);
    return;
  }
  Json body = object_or_empty(req.body);
  Mode mode = mode_.load();
  bool usage_ask = asks_usage(body);
  // This refusal and the next depend on the usage request, so a client that repeats the call
  // without it gets the normal answer in the same mode.
  if (mode == Mode::kRefuseUsageAsk && usage_ask) {
    c.reply(
        400,
        R"({"error":{"message":"Unrecognized request argument supplied: Stream_Options","type":"invalid_request_error"}})",
        kJson);
    return;
  }
  if (mode == Mode::kUnprocessable && usage_ask) {
    c.reply(422, R"({"detail":"temperature must be at most 2"})", {{"Content-Type", "application/problem+json"}});
    return;
  }
  if (mode == Mode::kServerError) {
    c.reply(500, R"({"error":{"message":"The server had an error.","type":"server_error"}})", kJson);
    return;
  }
  if (mode == Mode::kRedirect) {
    // The new target keeps its ending: /v1/chat/completions becomes /moved/v1/chat/completions. A
    // client that follows it therefore reaches this branch again, and received() shows the second
    // request.
    c.redirect(307, "/moved" + req.target);
    return;
  }
  std::string model = text_of(body, "model", "unknown");
  Json usage{{"prompt_tokens", kEndpointPromptTokens},
             {"completion_tokens", kEndpointCompletionTokens},
             {"total_tokens", kEndpointPromptTokens + kEndpointCompletionTokens}};
  // `finish` is a Json so that it can be null on the chunks before the last and "stop" on the
  // last. The doubled braces around "content" make an object; a single pair would make an array of
  // two strings.
  auto choice = [&](std::string_view text, const Json& finish) {
    if (chat) return Json{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", finish}};
    return Json{{"index", 0}, {"text", text}, {"finish_reason", finish}};
  };
  const char* chunk_object = chat ? "chat.completion.chunk" : "text_completion";
  if (!flag(body, "stream")) {
    Json answer{{"id", "cmpl-1"}, {"created", 1}, {"model", model}, {"usage", usage}};
    if (chat) {
      answer["object"] = "chat.completion";
      answer["choices"] = Json::array(
          {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello"}}}, {"finish_reason", "stop"}}});
    } else {
      answer["object"] = "text_completion";
      answer["choices"] = Json::array({{{"index", 0}, {"text", "Hello"}, {"finish_reason", "stop"}}});
    }
    // Only the whole answer loses its header; a streamed request in this mode still gets kEvents.
    c.reply(200, json::write_compact(answer), mode == Mode::kNoContentType ? Headers{} : kJson);
    return;
  }
  // A null `with_usage` leaves the "usage" key out of the chunk altogether instead of sending it
  // as null.
  auto event = [&](const Json& choices, const Json* with_usage) {
    Json chunk{{"id", "cmpl-1"}, {"object", chunk_object}, {"created", 1}, {"model", model}, {"choices", choices}};
    if (with_usage) chunk["usage"] = *with_usage;
    return "data: " + json::write_compact(chunk) + "\n\n";
  };
  if (!c.start_chunked(200, kEvents)) return;
  // "Hel" and "lo" join to the "Hello" of the whole answer. A failed write ends the handler at
  // once, since there is no one left to send to.
  if (!c.chunk(event(Json::array({choice("Hel", nullptr)}), nullptr))) return;
  if (mode == Mode::kHold) return hold_stream(c);
  if (!c.chunk(event(Json::array({choice("lo", nullptr)}), nullptr))) return;
  if (!c.chunk(event(Json::array({choice("", "stop")}), nullptr))) return;
  // Usage travels after the "stop" chunk in one with an empty choices array, so a client that
  // reads choices[0] unchecked fails here. It reports 11 + 7 = 18 tokens.
  if (usage_ask && !c.chunk(event(Json::array(), &usage))) return;
  if (!c.chunk("data: [DONE]\n\n")) return;
  c.end_chunked();
}

// ---- Anthropic Messages --------------------------------------------------

AnthropicEndpointDouble::AnthropicEndpointDouble(std::vector<std::string> hosts, std::string key)
    : key_(std::move(key)) {
  start(hosts, [this](const ReceivedRequest& r, Connection& c) { handle(r, c); });
}

std::vector<std::string> AnthropicEndpointDouble::stream_events(std::string_view model) {
  // No blank line is added here, because handle picks the separator and in one mode omits the last
  // one.
  auto ev = [](std::string_view name, const Json& data) {
    return "event: " + std::string(name) + "\ndata: " + json::write_compact(data);
  };
  auto delta = [&](int index, const Json& d) {
    return ev("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", d}});
  };
  auto block_stop = [&](int index) {
    return ev("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  };
  // The start reports 1 output token and message_delta later reports 9, so a client that keeps the
  // first figure ends up with the wrong count.
  Json start{{"type", "message_start"},
             {"message",
              {{"id", "msg_01"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", Json::array()},
               {"stop_reason", nullptr},
               {"stop_sequence", nullptr},
               {"usage", {{"input_tokens", kMessagesInputTokens}, {"output_tokens", 1}}}}}};
  // Every block opens, gets its deltas and closes before the next index begins. The two
  // input_json_delta pieces, {"q": and "x"}, are not valid JSON separately; joined they give the
  // {"q":"x"} that whole_answer holds as the tool input.
  return {
      ev("message_start", start),
      ev("content_block_start",
         {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}),
      delta(0, {{"type", "thinking_delta"}, {"thinking", "Weighing it."}}),
      delta(0, {{"type", "signature_delta"}, {"signature", "c2ln"}}),
      block_stop(0),
      ev("content_block_start",
         {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      ev("ping", {{"type", "ping"}}),
      delta(1, {{"type", "text_delta"}, {"text", "Hello"}}),
      delta(1, {{"type", "text_delta"}, {"text", " there"}}),
      block_stop(1),
      ev("content_block_start",
         {{"type", "content_block_start"},
          {"index", 2},
          {"content_block",
           {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "lookup"}, {"input", Json::object()}}}}),
      delta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"q\":"}}),
      delta(2, {{"type", "input_json_delta"}, {"partial_json", "\"x\"}"}}),
      block_stop(2),
      ev("message_delta", {{"type", "message_delta"},
                           {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                           {"usage", {{"output_tokens", kMessagesOutputTokens}}}}),
      ev("message_stop", {{"type", "message_stop"}}),
  };
}

std::string AnthropicEndpointDouble::whole_answer(std::string_view model) {
  Json answer{{"id", "msg_01"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content",
               Json::array({{{"type", "thinking"}, {"thinking", "Weighing it."}, {"signature", "c2ln"}},
                            {{"type", "text"}, {"text", "Hello there"}},
                            {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "lookup"}, {"input", {{"q", "x"}}}}})},
              {"stop_reason", "tool_use"},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", kMessagesInputTokens}, {"output_tokens", kMessagesOutputTokens}}}};
  return json::write_compact(answer);
}

// The checks run in a fixed order: path (404), version header (400), key (401). The model list
// passes through all three, so it needs the same headers as a message request.
void AnthropicEndpointDouble::handle(const ReceivedRequest& req, Connection& c) {
  auto error = [&](int status, std::string_view type, std::string_view message) {
    Json e{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
    c.reply(status, json::write_compact(e), {{"Content-Type", "application/json"}, {"request-id", "req_01"}});
  };
  bool models = req.method == "GET" && req.target == "/v1/models";
  if (!models && (req.method != "POST" || req.target != "/v1/messages"))
    return error(404, "not_found_error", "Not found.");
  if (req.header("anthropic-version").empty())
    return error(400, "invalid_request_error", "anthropic-version: header is required");
  Mode mode = mode_.load();
  // Newer official clients send the key as a Bearer token instead.
  bool key_ok = req.header("x-api-key") == key_ || req.header("authorization") == "Bearer " + key_;
  // An empty `key_` accepts any request, with or without a key, yet kUnauthorized still refuses
  // it.
  if (mode == Mode::kUnauthorized || (!key_.empty() && !key_ok))
    return error(401, "authentication_error", "invalid x-api-key");
  if (models) return reply_models(c);
  // Tested after the model list has been answered, so in this mode /v1/models still returns its
  // JSON.
  if (mode == Mode::kHtml) {
    c.reply(200, "<html><body>Sign in to continue</body></html>", {{"Content-Type", "text/html"}});
    return;
  }
  Json body = object_or_empty(req.body);
  std::string model = text_of(body, "model", "unknown");
  // The stream modes have no effect on a whole answer, as it returns before they are looked at.
  if (!flag(body, "stream")) {
    c.reply(200, whole_answer(model), kJson);
    return;
  }
  std::string sep = mode == Mode::kCrlf ? "\r\n\r\n" : "\n\n";
  auto events = stream_events(model);
  if (!c.start_chunked(200, kEvents)) return;
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string line = events[i];
    if (mode == Mode::kCrlf) {
      // Every line break of the event in the CRLF form, not only its end.
      std::string crlf;
      // JSON escapes line breaks inside strings, so the one '\n' changed here is the break between
      // the "event:" and "data:" lines.
      for (char ch : line) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      line = crlf;
    }
    bool last = i + 1 == events.size();
    // A blank line is what completes a server-sent event, so without it message_stop is still
    // pending when the stream ends.
    if (!(last && mode == Mode::kNoLastBlankLine)) line += sep;
    if (!c.chunk(line)) return;
    // Index 1 is the start of the thinking block, so the client is left waiting before any delta
    // has arrived.
    if (mode == Mode::kHold && i == 1) return hold_stream(c);
    // The first match is "Hello" at index 7, so " there" and the tool block are not sent. The
    // break still reaches end_chunked: the failure is told by the event, not by a broken
    // connection.
    if (mode == Mode::kErrorEvent && events[i].find("text_delta") != std::string::npos) {
      c.chunk(
          "event: error\ndata: "
          "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n");
      break;
    }
  }
  c.end_chunked();
}

}  // namespace tessivar::doubles
