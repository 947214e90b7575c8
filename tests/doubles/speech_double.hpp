// doubles/speech_double: the hosted speech service on the websocket double,
// so the engine's own client is what runs. Answers the engine's messages
// ("auth", "start", "stop", "cancel", "keepalive") by a script of the
// service's messages, a close or a dropped connection, or stays silent; and
// keeps what each connection received in order, binary frames by size.
#pragma once

#include "doubles/ws_double.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::doubles {

// The service's messages, as it sends them.
namespace speech {
std::string message(std::string_view type, nlohmann::json fields = nlohmann::json::object());
inline const std::string kAuthRequired = R"({"type":"auth:required"})";
inline const std::string kAuthOk = R"({"type":"auth:ok"})";
inline const std::string kAuthNotRequired = R"({"type":"auth:not_required"})";
inline const std::string kAuthFailed = R"({"type":"auth:failed"})";
inline const std::string kAuthExpired = R"({"type":"auth:expired"})";
inline const std::string kReady = R"({"type":"ready"})";
inline const std::string kLimit = R"({"type":"limit"})";
inline const std::string kDone = R"({"type":"done"})";
}  // namespace speech

// What the double does on one of the engine's messages: sends `send`, then
// closes with a close frame, drops the connection or resets it when asked. A
// dropped or reset connection sends nothing first (the end could overtake it).
struct SpeechStep {
  enum class End { kNone, kClose, kDrop, kReset };
  std::vector<std::string> send;
  End end = End::kNone;
};

struct SpeechScript {
  std::vector<std::string> greeting;  // right after the upgrade
  // By the engine's message type; a type not listed gets no answer.
  std::map<std::string, SpeechStep> on;
};

// The service as most tests want it: no sign-in asked, "ready" after the
// start, "final" and "done" after a stop.
SpeechScript ready_script();

class SpeechDouble {
 public:
  SpeechDouble();

  bool ok() const { return ws_.ok(); }
  std::string base_url() const { return ws_.base_url(); }
  WsDouble& ws() { return ws_; }
  void set_script(SpeechScript script);

  // What connection `index` received, one entry a frame: the type of a text
  // message ("start", "stop", ...; "?" for one without), "audio:<bytes>",
  // "pong:<payload>", "close" (with its code when it had one).
  std::vector<std::string> log(std::size_t index) const;
  // The sizes of its binary frames, in bytes.
  std::vector<std::size_t> frame_sizes(std::size_t index) const;
  std::vector<std::string> texts(std::size_t index) const { return ws_.texts(index); }

 private:
  std::vector<std::string> answer(std::size_t index, const std::string& text);

  std::mutex mu_;
  SpeechScript script_;
  WsDouble ws_;
};

}  // namespace tessivar::doubles
