// anthropic/stream: a streamed Messages answer turned into OpenAI-style
// "chat.completion.chunk" lines as its bytes arrive. One StreamState per
// streamed request, used by one task; it also keeps what the one-line trace
// of the stream reports.
#pragma once

#include "net/sse.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessivar::anthropic {

// True unless the app's own stop texts hold "</invoke>"; the same value goes
// to the whole-answer conversion and to the stream state.
bool no_invoke_end_tag(const nlohmann::json& request);

class StreamState {
 public:
  // `model`: the endpoint's model name, until the stream names its own.
  // `created` is read once, here.
  explicit StreamState(std::string model, std::uint64_t created);
  explicit StreamState(std::string model);

  bool append_closing_tag = true;

  // The chunk lines that the bytes complete, in order (possibly none).
  std::string push(std::string_view bytes);
  // At the stream's end: a last event that lacks its blank line.
  std::string finish();
  // "anthropic stream: stop=... blocks[...] text=N chars thinking=T chars
  // usage={...}", with the head and tail of the text when verbose.
  std::string summary(bool verbose) const;

  // One complete event to chunk lines.
  std::string convert_event(std::string_view event);

 private:
  void convert_payload(const nlohmann::json& payload, std::string& out);
  void block_start(const nlohmann::json& event, std::string& out);
  void block_delta(const nlohmann::json& event, std::string& out);
  void message_delta(const nlohmann::json& event, std::string& out);
  // One chunk line; `delta` and `finish` are written JSON.
  void chunk(std::string& out, std::string_view delta, std::string_view finish = "null") const;
  void content_chunk(std::string& out, const nlohmann::json& text) const;
  void merge_usage(const nlohmann::json& usage);
  void rebuild_tail();

  net::EventBuffer pending_;
  std::string id_ = "msg";
  std::string model_;
  std::uint64_t created_ = 0;
  std::string text_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, std::uint64_t> tool_index_;
  nlohmann::json usage_ = nlohmann::json::object();
  std::map<std::string, std::uint32_t> block_counts_;
  std::uint64_t thinking_bytes_ = 0;
  bool finished_ = false;
  // `,"created":N,"id":..,"model":..,"object":"chat.completion.chunk"}`,
  // written again only when the id or model changes.
  std::string tail_;
};

}  // namespace tessivar::anthropic
