/*
 * Plays the speech service by looking up a scripted step for each text message a connection
 * receives. The websocket double calls answer() on its own thread; that copies the step under the
 * lock, requests the scripted end of the connection, if there is one, and returns the texts to
 * send. The log functions condense the frames the websocket double recorded.
 */
#include "doubles/speech_double.hpp"

#include "json/value.hpp"

#include <utility>

namespace tessivar::doubles {

namespace speech {

std::string message(std::string_view type, nlohmann::json fields) {
  fields["type"] = std::string(type);
  return json::write_compact(fields);
}

}  // namespace speech

SpeechScript ready_script() {
  SpeechScript script;
  script.greeting = {speech::kAuthNotRequired};
  script.on["start"] = {{speech::kReady}};
  script.on["stop"] = {{speech::message("final", {{"text", "hello"}}), speech::kDone}};
  return script;
}

namespace {

std::string type_of(const std::string& text) {
  auto parsed = json::parse(text);
  // Each test guards the next: contains() and the lookup make sense only on an object, and get()
  // only on a string.
  if (!parsed || !parsed->is_object() || !parsed->contains("type") || !(*parsed)["type"].is_string()) return "?";
  return (*parsed)["type"].get<std::string>();
}

}  // namespace

SpeechDouble::SpeechDouble() {
  // Capturing this is sound because ws_ is the last member: it is destroyed first and joins its
  // thread while mu_ and script_ still exist.
  ws_.set_indexed_responder([this](std::size_t index, const std::string& text) { return answer(index, text); });
}

void SpeechDouble::set_script(SpeechScript script) {
  {
    std::lock_guard lock(mu_);
    script_ = script;
  }
  // script_ took a copy above, so the greeting can be moved out here, with mu_ already released.
  ws_.set_greeting(std::move(script.greeting));
}

std::vector<std::string> SpeechDouble::answer(std::size_t index, const std::string& text) {
  SpeechStep step;
  {
    std::lock_guard lock(mu_);
    auto it = script_.on.find(type_of(text));
    if (it == script_.on.end()) return {};
    step = it->second;
  }
  // Both run on the double's thread after the texts are queued.
  if (step.end == SpeechStep::End::kClose) ws_.close(index, std::nullopt);
  if (step.end == SpeechStep::End::kDrop) ws_.drop(index);
  if (step.end == SpeechStep::End::kReset) ws_.reset(index);
  return step.send;
}

std::vector<std::string> SpeechDouble::log(std::size_t index) const {
  std::vector<std::string> out;
  for (const WsReceived& r : ws_.received(index)) {
    switch (r.kind) {
      case WsReceived::Kind::kText: out.push_back(type_of(r.data)); break;
      case WsReceived::Kind::kBinary: out.push_back("audio:" + std::to_string(r.size)); break;
      case WsReceived::Kind::kPong: out.push_back("pong:" + r.data); break;
      case WsReceived::Kind::kClose:
        out.push_back(r.close_code ? "close:" + std::to_string(*r.close_code) : "close");
        break;
      // Left out of the log, so its positions can differ from those in ws().received().
      case WsReceived::Kind::kPing: break;
    }
  }
  return out;
}

std::vector<std::size_t> SpeechDouble::frame_sizes(std::size_t index) const {
  std::vector<std::size_t> out;
  for (const WsReceived& r : ws_.received(index)) {
    if (r.kind == WsReceived::Kind::kBinary) out.push_back(r.size);
  }
  return out;
}

}  // namespace tessivar::doubles
