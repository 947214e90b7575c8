// Dictation through the real routes: an engine signed in at the identity
// double, the microphone a WAV file, the speech service a websocket double.
// A whole dictation of a spoken phrase, the service's sequences with stop
// and cancel, the slot of the newest session, the start body, the stream's
// keep-alive and the bounded waits.
#include "api/app_state.hpp"
#include "dictation/gate.hpp"
#include "dictation/session.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/speech_double.hpp"
#include "json/value.hpp"
#include "platform/audio_input.hpp"
#include "runtime/lifecycle.hpp"
#include "support/spoken_wav.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_engine.hpp"
#include "support/wav_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using doubles::SpeechDouble;
using doubles::SpeechScript;
using doubles::SpeechStep;
namespace speech = doubles::speech;

constexpr const char* kClient = "test-client";

// One event of the stream: a frame, or the keep-alive comment.
struct Sse {
  std::string name;  // empty for the keep-alive
  std::string data;  // as written
};

// A dictation stream read over a real socket: the head, then one chunk per
// frame until the last chunk.
class Stream {
 public:
  Stream(std::uint16_t port, const testing::RequestSpec& spec) : c_(port) {
    c_.send(testing::render(spec, port));
    head_ = c_.read_until("\r\n\r\n");
  }

  int status() const { return head_.size() > 12 ? std::stoi(head_.substr(9, 3)) : 0; }
  const std::string& head() const { return head_; }
  bool ended() const { return ended_; }
  void close() { c_.close(); }

  // The next frame; none at the end or when `limit` passes.
  std::optional<Sse> next(std::chrono::milliseconds limit = 10s) {
    if (ended_) return std::nullopt;
    std::string size_line = c_.read_until("\r\n", limit);
    if (size_line.size() < 3 || !size_line.ends_with("\r\n")) return std::nullopt;
    if (std::stoul(size_line, nullptr, 16) == 0) {
      c_.read_until("\r\n", limit);
      ended_ = true;
      return std::nullopt;
    }
    std::string chunk = c_.read_until("\n\n\r\n", limit);
    if (!chunk.ends_with("\n\n\r\n")) return std::nullopt;
    chunk.resize(chunk.size() - 4);
    if (chunk == ":") return Sse{};
    Sse out;
    const auto data_at = chunk.find("\ndata: ");
    out.name = chunk.substr(7, data_at - 7);
    if (data_at != std::string::npos) out.data = chunk.substr(data_at + 7);
    return out;
  }

  // Frames until the named one (included) or the end, keep-alives and
  // "level" left out.
  std::vector<Sse> until(const std::string& name, std::chrono::milliseconds limit = 10s) {
    std::vector<Sse> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto event = next_before(deadline)) {
      if (event->name.empty() || event->name == "level") continue;
      out.push_back(*event);
      seen_.push_back(*event);
      if (event->name == name) break;
    }
    return out;
  }
  // Reads up to the first "level" that finds the gate open, so what the
  // test sends next meets an utterance under way; false when none comes in
  // time. Only "level" is expected before it.
  bool until_speaking(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto event = next_before(deadline)) {
      if (event->name.empty()) continue;
      if (event->name != "level") {
        ADD_FAILURE() << "before the gate opened: " << event->name;
        seen_.push_back(*event);
        continue;
      }
      if (event->data.find(R"("speaking":true)") != std::string::npos) return true;
    }
    return false;
  }
  // Every frame to the end.
  std::vector<Sse> rest(std::chrono::milliseconds limit = 10s) { return until("\n", limit); }
  // Every frame read so far, as until() gave them.
  const std::vector<Sse>& seen() const { return seen_; }

 private:
  // The next frame, or nothing once the deadline has passed or none came.
  std::optional<Sse> next_before(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    return next(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), 1ms));
  }

  testing::Connection c_;
  std::string head_;
  bool ended_ = false;
  std::vector<Sse> seen_;
};

std::vector<std::string> names(const std::vector<Sse>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

std::string error_data(std::string_view code, std::string_view message) {
  return json::write_compact({{"error", code}, {"message", message}});
}

// The double's log without the audio frames and keep-alives, whose count
// depends on timing.
std::vector<std::string> without_audio(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& entry : log) {
    if (!entry.starts_with("audio:") && entry != "keepalive") out.push_back(entry);
  }
  return out;
}

bool has_audio(const std::vector<std::string>& log) {
  for (const auto& entry : log) {
    if (entry.starts_with("audio:")) return true;
  }
  return false;
}

// `seconds` of a 440 Hz tone at 16 kHz mono, 16-bit: the gate stays open.
void write_tone(const fs::path& file, double seconds, double amplitude = 0.3) {
  std::string samples;
  const int count = static_cast<int>(seconds * 16000);
  for (int i = 0; i < count; ++i) {
    const double x = amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0);
    testing::put_le16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767)));
  }
  testing::write_wav(file, testing::kWavPcm, 16, 16000, 1, samples);
}

class Dictation : public ::testing::Test {
 public:
  void SetUp() override {
    write_tone(dir_.path() / "tone.wav", 30.0);
    write_tone(dir_.path() / "blip.wav", 0.5);
    timing_.tick = 50ms;
    timing_.connect_limit = 3s;
    start_engine();
  }

  void start_engine() {
    ASSERT_TRUE(identity_.ok() && speech_.ok());
    testing::TestEngineOptions options;
    options.auth = doubles::auth_config(identity_, backend_, kClient);
    options.auth.backend_url = speech_.base_url() + "//";
    engine_ = std::make_unique<testing::TestEngine>(options);
    hub_ = engine_->add_client("hub");
    quodex_ = engine_->add_client("quodex");
    ASSERT_TRUE(engine_->sign_in(hub_));
    use_microphone("tone.wav");
  }

  // The microphone for the sessions started from now on, real time and
  // then unplugged.
  void use_microphone(const std::string& file, platform::WavOptions options = {}) {
    microphone_ = [path = (dir_.path() / file).string(), options] { return platform::wav_audio_input(path, options); };
    apply();
  }
  void apply() { engine_->state().dictation->set_settings({.timing = timing_, .microphone = microphone_}); }

  testing::RequestSpec start_spec(std::string secret = {},
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}) {
    return {"POST", "/engine/v1/dictation", secret.empty() ? hub_ : secret, std::move(headers), std::move(body), {}};
  }
  std::unique_ptr<Stream> start(testing::RequestSpec spec) {
    auto stream = std::make_unique<Stream>(engine_->port(), spec);
    EXPECT_EQ(stream->status(), 200) << stream->head();
    return stream;
  }
  std::unique_ptr<Stream> start() { return start(start_spec()); }

  nlohmann::json post(const std::string& what) {
    auto reply = engine_->call({"POST", "/engine/v1/dictation/" + what, quodex_, {}, {}, {}});
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body).value_or(nullptr);
  }

  // What connection `index` received, once it has ended: a close frame
  // leaves after the session's end.
  std::vector<std::string> final_log(std::size_t index) {
    EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(index); }));
    return speech_.log(index);
  }

  // Until the double's connection `index` has received a message of `type`.
  bool received(std::size_t index, const std::string& type, std::chrono::milliseconds limit = 5s) {
    return testing::eventually(
        [&] {
          for (const auto& entry : speech_.log(index)) {
            if (entry == type) return true;
          }
          return false;
        },
        limit);
  }

  testing::TempDir dir_;
  doubles::IdentityDouble identity_{kClient};
  doubles::BackendDouble backend_;
  testing::ScopedEnv ca_{"CURL_CA_BUNDLE", identity_.ca_file().string()};
  testing::ScopedEnv ssl_ca_{"SSL_CERT_FILE", identity_.ca_file().string()};
  SpeechDouble speech_;
  SpeechTiming timing_;
  std::function<std::shared_ptr<platform::AudioInput>()> microphone_;
  std::unique_ptr<testing::TestEngine> engine_;
  std::string hub_, quodex_;
};

TEST_F(Dictation, DictatesASpokenPhraseEndToEnd) {
  const fs::path phrase = dir_.path() / "phrase.wav";
  ASSERT_TRUE(testing::write_spoken_wav(dir_.path(), phrase, "open the window and read me the news", "1"));
  use_microphone("phrase.wav");
  timing_.keepalive_after = 400ms;
  apply();
  SpeechScript script;
  script.greeting = {speech::kAuthRequired};
  script.on["auth"] = {{speech::kAuthOk}};
  script.on["stop"] = {{R"({"type":"final","text":"open the window","confidence":0.9})", speech::kDone}};
  speech_.set_script(script);

  auto stream = start();
  ASSERT_TRUE(received(0, "start"));
  // "ready" once the phrase is under way: the pre-roll and what the gate
  // let through so far go out in one frame. The moment is the gate's, not
  // a time: a loaded machine may lag the microphone by a second or more.
  ASSERT_TRUE(stream->until_speaking());
  speech_.ws().send_text(0, speech::kReady);
  auto events = stream->until("ready");
  ASSERT_EQ(names(events), std::vector<std::string>{"ready"});
  EXPECT_EQ(events[0].data, R"({"type":"ready"})");
  speech_.ws().send_text(0, R"({"type":"partial","text":"open the","at":1})");
  events = stream->until("partial");
  ASSERT_EQ(names(events), std::vector<std::string>{"partial"});
  EXPECT_EQ(events[0].data, R"({"at":1,"text":"open the","type":"partial"})");

  // The phrase ends and the trailing second of quiet brings keep-alives.
  ASSERT_TRUE(received(0, "keepalive", 8s));
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  events = stream->rest();
  EXPECT_EQ(names(events), (std::vector<std::string>{"final", "done"}));
  EXPECT_EQ(events[0].data, R"({"confidence":0.9,"text":"open the window","type":"final"})");
  EXPECT_TRUE(stream->ended());

  const auto log = final_log(0);
  EXPECT_EQ(without_audio(log), (std::vector<std::string>{"auth", "start", "stop", "close"}));
  const auto texts = speech_.texts(0);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"token":")" + identity_.access_tokens().back() + R"(","type":"auth"})");
  // Frames: a large one at "ready", then at least 100 ms each while the
  // phrase streams, whole 20 ms chunks always; the rest of the buffer, of
  // any size, just before the stop. Keep-alives only once the gate closed.
  // A loaded machine may bring the phrase's rest in one burst after the
  // ready frame: two frames at least, and whatever streams between them
  // keeps the rule.
  const auto sizes = speech_.frame_sizes(0);
  ASSERT_GE(sizes.size(), 2u);
  // The pre-roll and at least the chunk that opened the gate, in bytes.
  EXPECT_GE(sizes[0], (dictation::kPreRollChunks + 1) * dictation::kChunkSamples * 2);
  std::size_t frame = 0, last_streamed = 0, first_keepalive = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "keepalive" && first_keepalive == log.size()) first_keepalive = i;
    if (!log[i].starts_with("audio:")) continue;
    EXPECT_EQ(sizes[frame] % 640, 0u) << "frame " << frame;
    const bool before_stop = i + 1 < log.size() && log[i + 1] == "stop";
    if (frame > 0 && !before_stop) {
      EXPECT_GE(sizes[frame], 2 * kStreamFrameSamples) << "frame " << frame;
      last_streamed = i;
    }
    ++frame;
  }
  EXPECT_GT(first_keepalive, last_streamed);
}

// One service behaviour with one control action, and what came of it.
struct SequenceCase {
  std::string name;
  SpeechScript script;
  // Run once the double has the connection; may use the stream.
  std::function<void(Dictation&, SpeechDouble&, Stream&, std::size_t index)> act;
  std::vector<std::string> wire;    // what the double received, audio left out
  bool audio;                       // whether any audio frame went out
  std::vector<std::string> events;  // the stream's, "level" left out
  std::string failure;              // the engine's "error" data, or empty
};

SpeechScript greeting(std::vector<std::string> texts) {
  SpeechScript s;
  s.greeting = std::move(texts);
  return s;
}

SpeechScript with(SpeechScript s, const std::string& on, SpeechStep step) {
  s.on[on] = std::move(step);
  return s;
}

TEST_F(Dictation, ServiceSequencesWithStopAndCancel) {
  using End = SpeechStep::End;
  auto stop_when = [](std::string type) {
    return [type](Dictation& t, SpeechDouble&, Stream& s, std::size_t index) {
      if (type == "ready") {
        s.until("ready");
        std::this_thread::sleep_for(300ms);
      } else {
        ASSERT_TRUE(t.received(index, type));
      }
      EXPECT_EQ(t.post("stop"), (nlohmann::json{{"stopped", true}}));
    };
  };
  auto after_ready = [](std::function<void(SpeechDouble&, std::size_t)> then) {
    return [then](Dictation&, SpeechDouble& d, Stream& s, std::size_t index) {
      s.until("ready");
      std::this_thread::sleep_for(300ms);
      then(d, index);
    };
  };
  auto nothing = [](Dictation&, SpeechDouble&, Stream&, std::size_t) {};
  const SpeechScript open = greeting({speech::kAuthNotRequired});
  const SpeechScript ready = with(open, "start", {{speech::kReady}});
  const SpeechScript signed_in =
      with(with(greeting({speech::kAuthRequired}), "auth", {{speech::kAuthOk}}), "start", {{speech::kReady}});
  const std::string final_text = speech::message("final", {{"text", "hi"}});
  const std::string cut_off = error_data("closed", "Dictation was cut off. Try again.");

  const std::vector<SequenceCase> cases = {
      {"auth:not_required: no token, stop after ready",
       with(ready, "stop", {{final_text, speech::kDone}}),
       stop_when("ready"),
       {"start", "stop", "close"},
       true,
       {"ready", "final", "done"},
       ""},
      {"auth:required then auth:ok",
       with(signed_in, "stop", {{speech::kDone}}),
       stop_when("ready"),
       {"auth", "start", "stop", "close"},
       true,
       {"ready", "done"},
       ""},
      {"auth:expired",
       with(greeting({speech::kAuthRequired}), "auth", {{speech::kAuthExpired}}),
       nothing,
       {"auth"},
       false,
       {"error"},
       error_data("sign_in_required", "Sign in to Tessivar Hub again to use dictation.")},
      {"auth:failed after the start",
       with(open, "start", {{speech::kAuthFailed}}),
       nothing,
       {"start"},
       false,
       {"error"},
       error_data("sign_in_required", "Sign in to Tessivar Hub again to use dictation.")},
      {"stop before ready", open, stop_when("start"), {"start", "close"}, false, {}, ""},
      // The service's own close gets no close frame of the engine's.
      {"the service closes after a stop",
       with(ready, "stop", {{final_text}, End::kClose}),
       stop_when("ready"),
       {"start", "stop"},
       true,
       {"ready", "final"},
       ""},
      {"the service closes unasked",
       with(open, "start", {{speech::kReady}, End::kClose}),
       nothing,
       {"start"},
       true,
       {"ready", "error"},
       cut_off},
      {"the service drops the connection",
       with(open, "start", {{}, End::kDrop}),
       nothing,
       {"start"},
       false,
       {"error"},
       cut_off},
      {"cancel before authentication",
       greeting({}),
       [](Dictation& t, SpeechDouble& d, Stream&, std::size_t index) {
         ASSERT_TRUE(d.ws().wait_connections(index + 1));
         std::this_thread::sleep_for(300ms);
         EXPECT_EQ(t.post("cancel"), (nlohmann::json{{"cancelled", true}}));
       },
       {"cancel", "close"},
       false,
       {},
       ""},
      {"cancel after ready",
       ready,
       [](Dictation& t, SpeechDouble&, Stream& s, std::size_t) {
         s.until("ready");
         EXPECT_EQ(t.post("cancel"), (nlohmann::json{{"cancelled", true}}));
       },
       {"start", "cancel", "close"},
       true,
       {"ready"},
       ""},
      {"limit: relayed, no stop, the service closes",
       ready,
       after_ready([](SpeechDouble& d, std::size_t index) {
         d.ws().send_text(index, R"({"type":"limit","seconds":300})");
         std::this_thread::sleep_for(300ms);
         d.ws().close(index, std::nullopt);
       }),
       {"start"},
       true,
       {"ready", "limit"},
       ""},
      {"the service's error",
       ready,
       after_ready([](SpeechDouble& d, std::size_t index) {
         d.ws().send_text(index, R"({"type":"error","code":"quota","message":"Out of minutes."})");
       }),
       {"start", "close"},
       true,
       {"ready", "error"},
       ""},
      {"messages that are ignored",
       with(with(open, "start",
                 {{R"({"type":"bogus"})", R"({"text":"x"})", "not json", "[1,2]", R"({"type":5})", speech::kReady}}),
            "stop", {{speech::kDone}}),
       [](Dictation& t, SpeechDouble& d, Stream& s, std::size_t index) {
         s.until("ready");
         d.ws().send_binary(index, "\x01\x02");
         EXPECT_EQ(t.post("stop"), (nlohmann::json{{"stopped", true}}));
       },
       {"start", "stop", "close"},
       true,
       {"ready", "done"},
       ""},
      {"a ping is answered with its payload",
       with(ready, "stop", {{speech::kDone}}),
       [](Dictation& t, SpeechDouble& d, Stream& s, std::size_t index) {
         s.until("ready");
         d.ws().ping(index, "are-you-there");
         ASSERT_TRUE(t.received(index, "pong:are-you-there"));
         EXPECT_EQ(t.post("stop"), (nlohmann::json{{"stopped", true}}));
       },
       {"start", "pong:are-you-there", "stop", "close"},
       true,
       {"ready", "done"},
       ""},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    speech_.set_script(c.script);
    auto stream = start();
    ASSERT_TRUE(speech_.ws().wait_connections(index + 1));
    c.act(*this, speech_, *stream, index);
    stream->rest();
    EXPECT_TRUE(stream->ended());
    const auto& events = stream->seen();
    EXPECT_EQ(names(events), c.events);
    if (!c.failure.empty()) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().data, c.failure);
    } else {
      for (const auto& e : events) {
        if (e.name == "error") EXPECT_NE(e.data.find(R"("type":"error")"), std::string::npos) << e.data;
      }
    }
    const auto log = final_log(index);
    EXPECT_EQ(without_audio(log), c.wire);
    if (!c.audio) EXPECT_FALSE(has_audio(log));
  }
}

TEST_F(Dictation, ServiceErrorReachesTheStreamAsSent) {
  speech_.set_script(with(greeting({speech::kAuthNotRequired}), "start",
                          {{R"({"type":"error","message":"Out of minutes.","code":"quota"})"}}));
  auto stream = start();
  auto events = stream->rest();
  ASSERT_EQ(names(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events[0].data, R"({"code":"quota","message":"Out of minutes.","type":"error"})");
}

// A connection that breaks, unlike one the service ends, is reported with
// what broke it.
TEST_F(Dictation, ABrokenConnectionIsReportedWithItsCause) {
  speech_.set_script(with(greeting({speech::kAuthNotRequired}), "start", {{}, SpeechStep::End::kReset}));
  auto stream = start();
  auto events = stream->rest();
  ASSERT_EQ(names(events), std::vector<std::string>{"error"});
  auto data = json::parse(events[0].data);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["error"], "closed");
  const std::string message = (*data)["message"].get<std::string>();
  const std::string lost = "Connection to Tessivar lost: ";
  EXPECT_EQ(message.substr(0, lost.size()), lost);
  EXPECT_GT(message.size(), lost.size()) << "the cause is named";
}

// A service that sends a frame the client refuses and then goes silent
// never answers the close frame sent in reply: the stream ends with the
// failure all the same, and a cancel meanwhile ends it whatever comes first.
TEST_F(Dictation, AServiceGoneSilentAfterABadFrameEndsTheStream) {
  speech_.set_script(doubles::ready_script());
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "left alone");
    auto stream = start();
    ASSERT_EQ(names(stream->until("ready")), std::vector<std::string>{"ready"});
    const std::size_t index = speech_.ws().connections() - 1;
    speech_.ws().stop_reading(index);
    speech_.ws().send_raw(index, doubles::WsDouble::text_frame("{\"type\":\"partial\",\"text\":\"\xff\"}"));
    if (cancel) post("cancel");
    // A generous cap: the end comes at once, not after some limit.
    auto events = stream->rest(60s);
    EXPECT_TRUE(stream->ended());
    if (cancel) continue;
    ASSERT_EQ(names(events), std::vector<std::string>{"error"});
    EXPECT_EQ(events[0].data,
              error_data("closed", "Connection to Tessivar lost: The WebSocket frame payload was not valid utf8"));
  }
}

TEST_F(Dictation, FailuresBeforeTheServiceEndTheStreamWithOneError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failure;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"the speech service turns the upgrade down",
       [&] {
         use_microphone("tone.wav");
         speech_.ws().decline_upgrades(503);
       },
       error_data("unreachable", "Could not reach Tessivar: the speech service turned the connection down (HTTP 503)."),
       false},
      {"no microphone",
       [&] {
         speech_.ws().decline_upgrades(std::nullopt);
         microphone_ = [] { return platform::no_audio_input(); };
         apply();
       },
       error_data("microphone", "No microphone found."), false},
      {"nothing listens at the backend",
       [&] {
         use_microphone("tone.wav");
         engine_.reset();
         testing::TestEngineOptions options;
         options.auth = doubles::auth_config(identity_, backend_, kClient);
         options.auth.backend_url = "http://127.0.0.1:9";
         engine_ = std::make_unique<testing::TestEngine>(options);
         hub_ = engine_->add_client("hub");
         quodex_ = engine_->add_client("quodex");
         ASSERT_TRUE(engine_->sign_in(hub_));
         apply();
       },
       error_data("unreachable", "Could not reach Tessivar: Connection refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto stream = start();
    auto events = stream->rest();
    EXPECT_TRUE(stream->ended());
    ASSERT_EQ(names(events), std::vector<std::string>{"error"});
    EXPECT_EQ(events[0].data, c.failure);
    EXPECT_EQ(speech_.ws().connections(), 0u);
  }
}

TEST_F(Dictation, NewerStartStopsTheOlderWhileBothRun) {
  speech_.set_script(with(with(greeting({speech::kAuthNotRequired}), "start", {{speech::kReady}}), "stop",
                          {{speech::message("final", {{"text", "last words"}})}}));
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", false}}));
  EXPECT_EQ(post("cancel"), (nlohmann::json{{"cancelled", false}}));
  auto first = start();
  first->until("ready");
  auto second = start(start_spec(quodex_));
  second->until("ready");
  // The older one was stopped and goes on: its last text still comes.
  ASSERT_TRUE(received(0, "stop"));
  EXPECT_EQ(names(first->until("final")), std::vector<std::string>{"final"});
  EXPECT_FALSE(first->ended());

  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  ASSERT_TRUE(received(1, "stop"));
  EXPECT_EQ(names(second->until("final")), std::vector<std::string>{"final"});
  speech_.ws().send_text(0, speech::kDone);
  speech_.ws().send_text(1, speech::kDone);
  EXPECT_EQ(names(first->rest()), std::vector<std::string>{"done"});
  EXPECT_EQ(names(second->rest()), std::vector<std::string>{"done"});
  EXPECT_TRUE(first->ended() && second->ended());
  // One stop each: the newer start's and the route's.
  EXPECT_EQ(without_audio(final_log(0)), (std::vector<std::string>{"start", "stop", "close"}));
  EXPECT_EQ(without_audio(final_log(1)), (std::vector<std::string>{"start", "stop", "close"}));
  // The start message names each caller.
  EXPECT_NE(speech_.texts(1)[0].find(R"("app":"quodex")"), std::string::npos);
}

TEST_F(Dictation, StopAndCancelAnswerWhileTheRunLasts) {
  speech_.set_script(with(greeting({speech::kAuthNotRequired}), "start", {{speech::kReady}}));
  auto stream = start();
  stream->until("ready");
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  // The slot keeps the latest ask only: the stop must have reached the
  // service before the cancel is asked, or the session may read the cancel.
  ASSERT_TRUE(received(0, "stop"));
  // Stored and answered, but the stopping session no longer listens.
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  EXPECT_EQ(post("cancel"), (nlohmann::json{{"cancelled", true}}));
  speech_.ws().send_text(0, speech::kDone);
  EXPECT_EQ(names(stream->rest()), std::vector<std::string>{"done"});
  EXPECT_TRUE(testing::eventually([&] { return post("stop") == nlohmann::json{{"stopped", false}}; }));
  EXPECT_EQ(post("cancel"), (nlohmann::json{{"cancelled", false}}));
  EXPECT_EQ(without_audio(final_log(0)), (std::vector<std::string>{"start", "stop", "close"}));
}

TEST_F(Dictation, ClosingTheStreamCancelsUnlessStopped) {
  speech_.set_script(with(greeting({speech::kAuthNotRequired}), "start", {{speech::kReady}}));
  auto stream = start();
  stream->until("ready");
  EXPECT_GE(engine_->state().lifecycle->connections(), 1u);
  stream->close();
  ASSERT_TRUE(received(0, "cancel"));
  EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(0); }));
  EXPECT_EQ(without_audio(final_log(0)), (std::vector<std::string>{"start", "cancel", "close"}));
  EXPECT_TRUE(testing::eventually([&] { return post("stop") == nlohmann::json{{"stopped", false}}; }));

  // After a stop the session finishes with nobody listening.
  auto stopped = start();
  stopped->until("ready");
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  ASSERT_TRUE(received(1, "stop"));
  stopped->close();
  std::this_thread::sleep_for(300ms);
  speech_.ws().send_text(1, speech::message("final", {{"text", "unheard"}}));
  speech_.ws().send_text(1, speech::kDone);
  EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(1); }));
  EXPECT_EQ(without_audio(final_log(1)), (std::vector<std::string>{"start", "stop", "close"}));
  EXPECT_TRUE(testing::eventually([&] { return engine_->state().lifecycle->connections() == 0; }));
}

TEST_F(Dictation, RefusedStartsLeaveTheRunningSessionAlone) {
  identity_.set_expires_in(0);  // every token is asked for again
  engine_.reset();
  start_engine();
  speech_.set_script(
      with(with(greeting({speech::kAuthNotRequired}), "start", {{speech::kReady}}), "stop", {{speech::kDone}}));
  auto running = start();
  running->until("ready");

  struct Case {
    doubles::IdentityDouble::Refusal refusal;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {doubles::IdentityDouble::Refusal::kForbidden, 502,
       json::write_compact(
           {{"error", {{"code", "account_error"}, {"message", doubles::IdentityDouble::kForbiddenText}}}})},
      {doubles::IdentityDouble::Refusal::kInvalidGrant, 401,
       R"({"error":{"code":"sign_in_required","message":"Sign in to Tessivar Hub to use dictation."}})"},
  };
  for (const auto& c : cases) {
    identity_.set_refusal(c.refusal);
    auto reply = engine_->call(start_spec());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(speech_.ws().connections(), 1u);
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  EXPECT_EQ(names(running->rest()), std::vector<std::string>{"done"});
}

TEST_F(Dictation, StartBodyRulesAndTheStartMessage) {
  speech_.set_script(greeting({speech::kAuthNotRequired}));
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  const std::vector<std::pair<std::string, std::string>> json_type = {{"content-type", "application/json"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string start;  // the start message the service gets
  };
  const std::string hub_en = R"({"app":"hub","keyterms":[],"language":"en","sampleRate":16000,"type":"start"})";
  const std::vector<Case> cases = {
      {"no body", {}, "", hub_en},
      {"a JSON body without a content type is no body", {}, R"({"language":"tr","keyterms":["a"]})", hub_en},
      {"tr", json_type, R"({"language":"tr"})",
       R"({"app":"hub","keyterms":[],"language":"tr","sampleRate":16000,"type":"start"})"},
      {"TR", json_type, R"({"language":"TR"})", hub_en},
      {"de", json_type, R"({"language":"de"})", hub_en},
      {"empty language", json_type, R"({"language":""})", hub_en},
      {"tr and more", json_type, R"({"language":"tra"})", hub_en},
      {"null", json_type, R"({"language":null,"other":1})", hub_en},
      {"blank keyterms dropped, the rest untrimmed", json_type,
       "{\"keyterms\":[\"\",\"   \",\" spaced \",\"\\u3000\",\"word\"]}",
       R"({"app":"hub","keyterms":[" spaced ","word"],"language":"en","sampleRate":16000,"type":"start"})"},
      {"the first 50 of 60", json_type, "{\"keyterms\":[\"\"," + sixty + "]}",
       R"({"app":"hub","keyterms":[)" + fifty + R"(],"language":"en","sampleRate":16000,"type":"start"})"},
      {"the array form", json_type, R"(["tr",["x"]])",
       R"({"app":"hub","keyterms":["x"],"language":"tr","sampleRate":16000,"type":"start"})"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.name);
    auto stream = start(start_spec({}, c.headers, c.body));
    ASSERT_TRUE(received(index, "start"));
    EXPECT_EQ(speech_.texts(index).at(0), c.start);
    stream->close();
    EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(index); }));
  }

  const struct {
    std::string type;
    std::string body;
    int status;
  } refused[] = {
      {"application/json", "", 400},
      {"text/plain", "hello", 415},
      {"application/json", R"({"language":5})", 422},
  };
  for (const auto& r : refused) {
    auto reply = engine_->call(start_spec({}, {{"content-type", r.type}}, r.body));
    EXPECT_EQ(reply.status, r.status) << r.type << " " << r.body;
    EXPECT_NE(reply.header("content-type").value_or(""), "text/event-stream");
  }
  EXPECT_EQ(speech_.ws().connections(), cases.size());
}

TEST_F(Dictation, KeepAliveWhileQuietAndTheEngineStaysUp) {
  testing::ScopedEnv keepalive{"TESSIVAR_TEST_SSE_KEEPALIVE_MS", "300"};
  use_microphone("blip.wav");
  speech_.set_script(greeting({}));
  auto stream = start();
  EXPECT_NE(stream->head().find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream->head().find("cache-control: no-cache"), std::string::npos);
  // The half second of tone brings "level" events, then nothing comes.
  int keepalives = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (keepalives < 2 && std::chrono::steady_clock::now() < until) {
    auto event = stream->next(1s);
    ASSERT_TRUE(event);
    if (event->name.empty()) ++keepalives;
  }
  EXPECT_EQ(keepalives, 2);
  EXPECT_GE(engine_->state().lifecycle->connections(), 1u);
  EXPECT_EQ(post("cancel"), (nlohmann::json{{"cancelled", true}}));
  stream->rest();
  EXPECT_TRUE(stream->ended());
  EXPECT_TRUE(testing::eventually([&] { return engine_->state().lifecycle->connections() == 0; }));
}

TEST_F(Dictation, BoundedWaitsAndSilenceAfterAnUnplug) {
  // Short limits, yet past what a loaded machine takes to pass a frame or
  // a request on: the silence rule must not end the stopped session before
  // its stop arrives.
  timing_.ready_limit = 1500ms;
  timing_.end_limit = 1500ms;
  timing_.silence_after = 3s;
  apply();
  const SpeechScript open = greeting({speech::kAuthNotRequired});

  // No "ready": the service counts as unreachable, the connection dropped.
  speech_.set_script(open);
  auto quiet = start();
  auto events = quiet->rest();
  EXPECT_EQ(names(events), std::vector<std::string>{"error"});
  EXPECT_EQ(events.back().data, error_data("unreachable", "Could not reach Tessivar."));
  EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(0); }));
  EXPECT_EQ(without_audio(final_log(0)), std::vector<std::string>{"start"});

  // No end after a stop, nor after "limit": closed, and a normal end.
  speech_.set_script(with(open, "start", {{speech::kReady}}));
  auto stopped = start();
  stopped->until("ready");
  EXPECT_EQ(post("stop"), (nlohmann::json{{"stopped", true}}));
  EXPECT_TRUE(stopped->rest().empty());
  EXPECT_TRUE(stopped->ended());
  EXPECT_EQ(without_audio(final_log(1)), (std::vector<std::string>{"start", "stop", "close"}));

  speech_.set_script(with(open, "start", {{speech::kReady, speech::kLimit}}));
  auto limited = start();
  EXPECT_EQ(names(limited->rest()), (std::vector<std::string>{"ready", "limit"}));
  EXPECT_TRUE(limited->ended());
  EXPECT_TRUE(testing::eventually([&] { return speech_.ws().ended(2); }));
  EXPECT_EQ(without_audio(final_log(2)), (std::vector<std::string>{"start", "close"}));

  // Half a second of tone, then the microphone is unplugged: no audio comes
  // any more, and the silence rule still ends the session.
  use_microphone("blip.wav");
  speech_.set_script(with(with(open, "start", {{speech::kReady}}), "stop", {{speech::kDone}}));
  auto unplugged = start();
  EXPECT_EQ(names(unplugged->rest(20s)), (std::vector<std::string>{"ready", "silence", "done"}));
  EXPECT_EQ(without_audio(final_log(3)), (std::vector<std::string>{"start", "stop", "close"}));
}

}  // namespace
}  // namespace tessivar::dictation
