// The phone's requests through their handlers, with a frame sink as the
// relay connection: the chat against a scripted dispatcher (the body and
// header rules, the answer's pieces cut at characters, the error answers
// mapped for the phone, the usage wait, a stop), "home.wait" on recorded GPU
// status objects and on the engine's own queue, and "home.models" on model
// states built through their store.
#include "phone_fixture.hpp"
#include "phone_sink.hpp"

#include "active_model/state.hpp"
#include "api/http/message.hpp"
#include "base/failure.hpp"
#include "gpu/gpu.hpp"
#include "json/value.hpp"
#include "phone_link/home.hpp"
#include "road/links.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "v1_api/v1_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using phone_link::RelayRequest;

// The UTF-8 bytes of U+FFFD, the character shown in place of bytes that do not decode.
constexpr const char* kReplacement = "\xEF\xBF\xBD";
// The time the link's clock stands at in these tests. The wait views count from it too: a load
// that began at kNow - 3000 has run for 3000 ms.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// ---- the scripted dispatcher ----

// What the dispatcher answers next, and what it was asked. Relay handlers
// and road links are plain functions, so the script is shared state.
struct Script {
  // Tests fill a Script with designated initializers, which C++ takes only in declaration order,
  // so moving a member here breaks them. What a test leaves out keeps its default: a plain 200
  // event stream.
  int status = 200;
  std::vector<api::Header> headers = {{"content-type", "text/event-stream"}};
  std::vector<std::string> pieces;
  bool as_stream = true;  // else the pieces joined as a whole body
  // What the stream's broke_off() reports. The pieces are still handed out before the end, so a
  // test sees what the chat does with the part it got.
  bool breaks_off = false;
  bool hangs = false;     // the stream never ends after its pieces
  // Usage events published as the body ends: (run, data) in order; the
  // run "$run" is the request's own.
  std::vector<std::string> usage_runs;
  // A refusal of the engine's own, carried beside the body.
  std::optional<Failure> failure;
};

// Each call overwrites the texts and headers and adds to the count, so after several chats this
// holds the last request and the number of all since SetUp.
struct Seen {
  int calls = 0;
  std::string app, path, body;
  std::vector<api::Header> headers;
};

// Guards script and seen, which the test body and the dispatcher's coroutine both touch. The
// counters below are atomics and are read without it.
std::mutex script_mu;
Script script;
Seen seen;
std::atomic<int> pieces_read{0};
std::atomic<int> streams_alive{0};
// Set by SetUp to the current engine's events and cleared by TearDown. A stream with usage runs
// uses it unchecked, so such a chat has to be over before the test ends.
runtime::EventBus* bus = nullptr;
// The engine's own model choices, counted.
std::atomic<int> choices_asked{0};
// The function SetUp found in the road links before putting counted_choices there. It is saved
// first: read after the swap, it would be counted_choices itself, calling itself without end.
asio::awaitable<Json> (*engine_choices)(api::AppState&) = nullptr;
// Passes the call on unchanged, so the tests see real choices. An awaitable starts only when it is
// awaited, so the count rises when the choices are really fetched, not when the call is written.
asio::awaitable<Json> counted_choices(api::AppState& state) {
  ++choices_asked;
  co_return co_await engine_choices(state);
}

// Hands out one scripted piece per next(). Once they are gone it hangs if told to, publishes the
// usage events and reports the end. The chat owns it through the reply, so its lifetime shows
// whether the chat let go of its answer.
class ScriptedStream : public api::ReplyStream {
 public:
  // left_ is filled from s_, not from the parameter, which has been moved from by then. That works
  // because members are set up in declaration order: s_ has to stay declared before left_.
  ScriptedStream(Script s, std::string run)
      : s_(std::move(s)), run_(std::move(run)), left_(s_.pieces.begin(), s_.pieces.end()) {
    // Paired with the destructor, so the count returns to 0 once the last stream is gone. For that
    // reason SetUp does not reset it.
    ++streams_alive;
  }
  ~ScriptedStream() override { --streams_alive; }
  asio::awaitable<std::optional<std::string>> next() override {
    if (!left_.empty()) {
      // Counted as the piece is taken, so a test can tell how far the chat read, even when nothing
      // of it was sent on.
      ++pieces_read;
      std::string piece = std::move(left_.front());
      left_.pop_front();
      co_return piece;
    }
    // An hour is longer than any test waits, so a hanging chat gets past this point only by being
    // aborted or dropped.
    if (s_.hangs) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // The events go out before the end is reported, so they are already published when the reader
    // learns that the body is over. They keep the script's order, which lets a test put foreign
    // events ahead of the chat's own.
    for (const std::string& run : s_.usage_runs) {
      // "kind": its own run under another kind; "none": no run at all.
      Json data = {{"app", "tavory"}, {"output", 3}, {"run", run == "$run" || run == "kind" ? Json(run_) : Json(run)}};
      // The run was first filled in as the text "none". Removing the member gives an event with no
      // run at all, which is a different case from one with a foreign run.
      if (run == "none") data.erase("run");
      // "kind" carries the right run under the wrong event kind, so a reader that compares runs
      // alone would take it by mistake.
      runtime::publish(*bus, run == "kind" ? "usage.other" : "usage.request", std::move(data));
    }
    // Without this, a further next() after the end would publish the same events again.
    s_.usage_runs.clear();
    co_return std::nullopt;
  }
  // Answers the same at any time, also before the last piece is read. It is the script's setting,
  // not a state the stream reaches.
  bool broke_off() const override { return s_.breaks_off; }

 private:
  Script s_;
  std::string run_;
  std::deque<std::string> left_;
};

// Stands in the chat_completions slot of the road links. It notes the request, takes a copy of the
// script and builds the reply from that copy, so a later set_script does not change an answer
// already under way.
asio::awaitable<api::Reply> scripted_dispatch(api::AppState&, const api::Caller& caller, std::string path,
                                              const std::vector<api::Header>& headers, std::string body) {
  Script s;
  {
    // The lock ends with this block, before the reply is built. A test can then read seen or set a
    // new script while the stream is still being read.
    std::lock_guard lock(script_mu);
    ++seen.calls;
    seen.app = caller.app;
    seen.path = path;
    seen.body = std::move(body);
    seen.headers = headers;
    s = script;
  }
  api::Reply reply;
  // The script holds a plain int for easy initializers, and the reply wants 16 bits. The statuses
  // used here, 200 to 502, fit.
  reply.status = static_cast<std::uint16_t>(s.status);
  reply.headers = s.headers;
  // The failure goes beside the body and does not replace it. A test can thus let the two disagree
  // and see which one the chat believes.
  if (s.failure) reply.failure = std::make_shared<const Failure>(*s.failure);
  // The run is learned from the request's own header. If none was sent it stays empty, and a
  // "$run" event would carry an empty text.
  std::string run;
  for (const auto& h : headers) {
    if (h.name == "x-engine-run") run = h.value;
  }
  // The script is moved into the stream, so s may not be used after this in this branch. For a
  // whole body the pieces are joined instead, and breaks_off, hangs and usage_runs have no effect.
  if (s.as_stream) {
    reply.stream = std::make_unique<ScriptedStream>(std::move(s), run);
  } else {
    for (const auto& p : s.pieces) reply.body += p;
  }
  co_return reply;
}

// The rig with a signed-in account, a paired phone, a standing clock and two replaced road links.
// Tests that need the real chat intake put it back themselves.
class PhoneHome : public PhoneRig {
 protected:
  // The order counts: the base makes the engine that the rest works on, and the account is signed
  // in before a phone is paired with it. The script is reset last, so nothing is left over from an
  // earlier test.
  void SetUp() override {
    PhoneRig::SetUp();
    sign_in_as(kUserOne);
    pair_phone(state(), kUserOne);
    // Replaces the rig's clock, which reads now_, with a fixed time. The rig's advance() therefore
    // moves nothing in these tests.
    store().set_clock([] { return kNow; });
    // The links are shared as a pointer to const, so they are not edited in place: a copy is
    // changed, and the pointer is then set to a new object.
    auto links = *state().road_links;
    links.chat_completions = scripted_dispatch;
    engine_choices = links.list_choices;
    links.list_choices = counted_choices;
    choices_asked = 0;
    state().road_links = std::make_shared<const road::Links>(links);
    bus = &state().events;
    // Held to the end of SetUp, so the script and the record are reset together.
    std::lock_guard lock(script_mu);
    script = Script{};
    seen = Seen{};
    pieces_read = 0;
  }
  // The engine goes only with the fixture, after TearDown, so the pointer is cleared before it
  // could dangle.
  void TearDown() override { bus = nullptr; }

  void set_script(Script s) {
    std::lock_guard lock(script_mu);
    script = std::move(s);
  }
  // Returns a copy made under the lock, so the caller can compare it at leisure. It does not
  // follow later calls.
  Seen asked() {
    std::lock_guard lock(script_mu);
    return seen;
  }

  // The wait is how long a finished body is given for its usage event. A chat without such an
  // event sits it out in full, which is why tests that don't care about usage pass 1ms.
  std::vector<Json> chat(Json params, std::chrono::milliseconds usage_wait = 100ms) {
    return run_chat(*engine_, std::move(params), usage_wait);
  }
  static std::string header(const std::vector<api::Header>& headers, const std::string& name) {
    for (const auto& h : headers) {
      if (h.name == name) return h.value;
    }
    return "<none>";
  }
};

// Two rules meet here. Access is judged first, so a usable body without a device is denied. A
// known phone whose body is missing or is not a JSON object gets the same answer as one whose body
// is too large.
TEST_F(PhoneHome, RefusalsAndUnusableBodiesNeverReachTheDispatcher) {
  const struct {
    const char* what;
    Json params;
    Json frame;
  } cases[] = {
      {"no device", Json{{"body", Json::object()}}, error_frame("E_DENIED", "phone_denied")},
      {"no body", from_phone(), error_frame("E_TOO_LARGE", "The message is too large.")},
      {"body null", from_phone({{"body", nullptr}}), error_frame("E_TOO_LARGE", "The message is too large.")},
      {"body text", from_phone({{"body", "hi"}}), error_frame("E_TOO_LARGE", "The message is too large.")},
      {"body array", from_phone({{"body", Json::array()}}), error_frame("E_TOO_LARGE", "The message is too large.")},
      {"params not an object", Json::array(), error_frame("E_DENIED", "phone_denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frames = chat(c.params);
    // One frame and no more: a refused chat has neither a head nor an end.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.frame);
  }
  // An unknown phone is waiting for the user.
  Json stranger = chat_params();
  // The rest of the params stay valid, so this refusal can come only from the unknown id.
  stranger["device"]["id"] = "phone-0002";
  EXPECT_EQ(chat(stranger), std::vector<Json>{error_frame("E_DENIED", "awaiting_approval")});
  // The count was zeroed in SetUp, so this one check covers every chat of the test.
  EXPECT_EQ(asked().calls, 0);
}

// A conversation that is a text of 1 to 80 bytes becomes the run. An empty, longer or non-text one
// is replaced by a fresh run. Model and effort are passed on only as non-empty texts, and the
// device name is stripped of controls, trimmed and cut to 64 characters.
TEST_F(PhoneHome, TheRequestCarriesOnlyItsHeadersAndAStreamedBody) {
  // The longest conversation still taken. One byte more, 81, gives a fresh run, not a shortened
  // one.
  const std::string run80(80, 'c');
  const struct {
    const char* what;
    Json extra;
    std::string name;
    std::string run;  // "phone-" for a fresh one
    std::string label;
    std::string model, effort;
  } cases[] = {
      {"all set",
       {{"conversation", "c1"}, {"model", "local:qwen"}, {"effort", "high"}},
       "Pixel 8",
       "c1",
       "Pixel 8",
       "local:qwen",
       "high"},
      {"empty texts",
       {{"conversation", ""}, {"model", ""}, {"effort", ""}},
       "Pixel 8",
       "phone-",
       "Pixel 8",
       "<none>",
       "<none>"},
      {"wrong types",
       {{"conversation", 5}, {"model", 1}, {"effort", true}},
       "Pixel 8",
       "phone-",
       "Pixel 8",
       "<none>",
       "<none>"},
      {"80 bytes", {{"conversation", run80}}, "Pixel 8", run80, "Pixel 8", "<none>", "<none>"},
      {"81 bytes", {{"conversation", run80 + "c"}}, "Pixel 8", "phone-", "Pixel 8", "<none>", "<none>"},
      // Taken as the run, but no valid header value: none is sent.
      {"line feed", {{"conversation", "c\n1"}}, "Pixel 8", "<none>", "Pixel 8", "<none>", "<none>"},
      {"spaces and a line feed", {}, "   Pixel 9\n", "phone-", "Pixel 9", "<none>", "<none>"},
      {"only controls", {}, " \t\x01\n ", "phone-", "Phone", "<none>", "<none>"},
      {"a control inside",
       {},
       "Pix\x07"
       "el",
       "phone-",
       "Pixel",
       "<none>",
       "<none>"},
      {"100 characters", {}, std::string(100, 'n'), "phone-", std::string(64, 'n'), "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json params = chat_params(c.extra);
    params["device"]["name"] = c.name;
    // The phone asks for no stream on purpose: the body that arrives must say true all the same,
    // so the chat overwrites the member and does not merely add it.
    params["body"]["stream"] = false;
    chat(params, 1ms);
    Seen s = asked();
    EXPECT_EQ(s.app, "tavory");
    EXPECT_EQ(s.path, "chat/completions");
    EXPECT_EQ(json::parse(s.body).value()["stream"], true);
    std::string run = header(s.headers, "x-engine-run");
    if (c.run == "phone-") {
      // "phone-" is 6 characters and 32 hex digits follow, 38 in all. The search below starts at 6
      // because the prefix itself has letters outside the hex digits.
      EXPECT_EQ(run.size(), 38u);
      EXPECT_EQ(run.rfind("phone-", 0), 0u);
      EXPECT_EQ(run.find_first_not_of("0123456789abcdef", 6), std::string::npos) << run;
    } else {
      EXPECT_EQ(run, c.run);
    }
    EXPECT_EQ(header(s.headers, "x-engine-label"), c.label);
    EXPECT_EQ(header(s.headers, "x-engine-model"), c.model);
    EXPECT_EQ(header(s.headers, "x-engine-effort"), c.effort);
    // Checks for strangers as well as for the expected values: a new header sent to the dispatcher
    // fails here until it is named in this list.
    for (const auto& h : s.headers)
      EXPECT_TRUE(h.name == "x-engine-run" || h.name == "x-engine-label" || h.name == "x-engine-model" ||
                  h.name == "x-engine-effort")
          << h.name;
  }
}

// Bytes above ASCII and a tab may stand in a value, while a line feed or DEL makes the call add
// nothing. A second call with the same name replaces the first value, and an empty value is kept.
TEST_F(PhoneHome, SetHeaderKeepsOnlyValidValues) {
  std::vector<api::Header> headers;
  phone_link::set_header(headers, "x-a", "caf\xC3\xA9\tok");
  phone_link::set_header(headers, "x-b", "line\nfeed");
  phone_link::set_header(headers, "x-c", "del\x7F");
  phone_link::set_header(headers, "x-a", "again");
  phone_link::set_header(headers, "x-d", "");
  // x-a and x-d remain. The size matters because header() returns the first match and would not
  // show a second x-a left behind.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(header(headers, "x-a"), "again");
  EXPECT_EQ(header(headers, "x-d"), "");
}

// The phone is held to the size of what it sent, not to the size after the engine's own addition.
// Otherwise a body of exactly the limit would be refused for bytes the phone never wrote.
TEST_F(PhoneHome, TheBodyLimitIsMeasuredBeforeStreamIsSet) {
  // {"a":"<pad>"} of exactly the limit; "stream":true then makes it longer.
  const std::string shell = R"({"a":""})";
  // The shell {"a":""} is 8 bytes, so limit - 8 letters fill the body to the limit exactly. The
  // letter x needs no escape and stays one byte in JSON.
  Json body = {{"a", std::string(phone_link::kChatBodyLimit - shell.size(), 'x')}};
  // Guards the sum above: if the compact form were written differently, the test would no longer
  // stand on the edge.
  ASSERT_EQ(json::write_compact(body).size(), phone_link::kChatBodyLimit);
  auto frames = chat(from_phone({{"body", body}}), 1ms);
  EXPECT_EQ(asked().calls, 1);
  EXPECT_EQ(frames.back()["type"], "rpc:end");
  // One byte over the limit is refused, and the call count below stays at 1.
  body["a"] = body["a"].get<std::string>() + "x";
  frames = chat(from_phone({{"body", body}}), 1ms);
  EXPECT_EQ(frames, std::vector<Json>{error_frame("E_TOO_LARGE", "The message is too large.")});
  EXPECT_EQ(asked().calls, 1);
}

// An unfinished character at the end of a piece is held back and put before the next one: "a" plus
// two bytes of the euro sign sends "a", then the sign with "b". If the piece also has an invalid
// byte nothing is held, so FF E2 82 gives two replacements and the late AC a third.
TEST_F(PhoneHome, PiecesAreCutAtCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string r = kReplacement;
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> chunks;
  } cases[] = {
      {"split over two",
       {"a\xE2\x82",
        "\xAC"
        "b"},
       {"a", euro + "b"}},
      {"one byte at a time", {"\xE2", "\x82", "\xAC", "!"}, {euro, "!"}},
      {"an invalid byte", {"x\xFFy", "z"}, {"x" + r + "y", "z"}},
      {"invalid with a cut tail", {"\xFF\xE2\x82", "\xAC"}, {r + r, r}},
      {"cut at the end", {"ok", "\xF0\x9F\x98"}, {"ok", r}},
      {"empty pieces", {"", "a", ""}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_script(Script{.pieces = c.pieces});
    auto frames = chat(chat_params(), 1ms);
    EXPECT_EQ(chunk_texts(frames), c.chunks);
    auto chunks = of_type(frames, "rpc:chunk");
    // The numbers count chunks sent, not pieces read. Four single-byte pieces that make two chunks
    // are numbered 0 and 1, and an empty piece uses up no number.
    for (std::size_t n = 0; n < chunks.size(); ++n) EXPECT_EQ(chunks[n]["seq"], n);
    EXPECT_EQ(frames.back(), (Json{{"id", "r1"}, {"type", "rpc:end"}}));
  }
}

// The header name is matched in any case. A missing value, or one with a control or non-ASCII
// byte, becomes text/event-stream, while an empty value stays empty. Status 399 still gives a
// normal head; the error mapping is tested from 400 up.
TEST_F(PhoneHome, TheHeadCarriesTheStatusAndAVisibleContentType) {
  const struct {
    const char* what;
    int status;
    std::vector<api::Header> headers;
    std::string content_type;
  } cases[] = {
      {"event stream", 200, {{"content-type", "text/event-stream"}}, "text/event-stream"},
      {"json", 203, {{"Content-Type", "application/json; charset=utf-8"}}, "application/json; charset=utf-8"},
      {"missing", 200, {}, "text/event-stream"},
      {"a control byte", 200, {{"content-type", "text/plain\x01"}}, "text/event-stream"},
      {"not ASCII", 200, {{"content-type", "text/caf\xC3\xA9"}}, "text/event-stream"},
      {"empty", 399, {{"content-type", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_script(Script{.status = c.status, .headers = c.headers, .pieces = {"x"}});
    auto frames = chat(chat_params(), 1ms);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], (Json{{"headers", {{"content-type", c.content_type}}},
                               {"id", "r1"},
                               {"status", c.status},
                               {"type", "rpc:head"}}));
  }
  // A body that is no stream goes out as one piece.
  set_script(Script{.pieces = {"{\"whole\":", "true}"}, .as_stream = false});
  // The two pieces were joined by the dispatcher, so the chat sees one body and sends one chunk.
  EXPECT_EQ(chunk_texts(chat(chat_params(), 1ms)), std::vector<std::string>{"{\"whole\":true}"});
}

// The code picks the frame: a missing model or runtime becomes "no_model", certain refusals keep
// their message under E_DENIED, and the rest is E_IO. An unreadable body, one over the cap or one
// without a message gets the general sentence.
TEST_F(PhoneHome, ErrorAnswersAreMappedForThePhone) {
  auto body = [](const char* code, const std::string& message) {
    return json::write_compact({{"error", {{"code", code}, {"message", message}}}});
  };
  // The message alone is as long as the cap, so with the JSON around it the body is over it. Its
  // code would otherwise give E_DENIED, so E_IO shows that the body was not used.
  const std::string mib(phone_link::kErrorAnswerCap, 'm');
  // A body of exactly the cap still parses.
  const std::string at_cap_message(phone_link::kErrorAnswerCap - body("usage_limit", "").size(), 'u');
  const struct {
    const char* what;
    int status;
    std::vector<std::string> pieces;
    bool as_stream;
    Json frame;
  } cases[] = {
      {"sign in",
       401,
       {body("sign_in_required", "Sign in to Tessivar Hub first.")},
       false,
       error_frame("E_DENIED", "Sign in to Tessivar Hub first.")},
      {"no model", 409, {body("no_active_model", "Pick a model first.")}, false, error_frame("E_DENIED", "no_model")},
      {"no runtime", 409, {body("runtime_not_installed", "Install it.")}, false, error_frame("E_DENIED", "no_model")},
      {"not JSON", 500, {"<html>oops</html>"}, false, error_frame("E_IO", "The model did not answer.")},
      {"engine error",
       502,
       {body("engine_error", "The runtime broke.")},
       true,
       error_frame("E_IO", "The runtime broke.")},
      {"case matters", 403, {body("Sign_in_required", "Hm.")}, false, error_frame("E_IO", "Hm.")},
      {"no message",
       400,
       {R"({"error":{"code":"invalid_effort"}})"},
       false,
       error_frame("E_DENIED", "The model did not answer.")},
      {"code not text", 400, {R"({"error":{"code":5,"message":"Five."}})"}, false, error_frame("E_IO", "Five.")},
      {"in pieces",
       403,
       {R"({"error":{"code":"models_)", R"(not_open","message":"Closed."}})"},
       true,
       error_frame("E_DENIED", "Closed.")},
      {"exactly the cap", 429, {body("usage_limit", at_cap_message)}, true, error_frame("E_DENIED", at_cap_message)},
      {"over the cap whole",
       401,
       {body("sign_in_required", mib)},
       false,
       error_frame("E_IO", "The model did not answer.")},
      {"over the cap streamed",
       401,
       {body("sign_in_required", mib)},
       true,
       error_frame("E_IO", "The model did not answer.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_script(Script{.status = c.status, .pieces = c.pieces, .as_stream = c.as_stream});
    auto frames = chat(chat_params());
    // An error status sends no head and no end. The phone gets the error as the whole answer.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.frame);
  }

  // A streamed error answer is read no further than the cap.
  std::vector<std::string> many(48, std::string(64 * 1024, 'e'));
  // 48 pieces of 64 KiB are 3 MiB, far more than the chat may take in.
  set_script(Script{.status = 500, .pieces = many});
  // The cases above have already raised the count, so it starts again for this one chat.
  pieces_read = 0;
  EXPECT_EQ(chat(chat_params()), std::vector<Json>{error_frame("E_IO", "The model did not answer.")});
  // 16 pieces of 64 KiB make 1 MiB. The other 32 are left unread, so a long error answer cannot
  // fill the memory.
  EXPECT_EQ(pieces_read.load(), 16);
  // One that breaks off gives what came before.
  set_script(Script{.status = 402, .pieces = {body("insufficient_credits", "Top up.")}, .breaks_off = true});
  // Unlike a good answer that breaks off, an error answer is still read for its code and message.
  EXPECT_EQ(chat(chat_params()), std::vector<Json>{error_frame("E_DENIED", "Top up.")});
}

// The engine's own refusal is taken as it came with the reply: its body is
// not read, so a body that says otherwise changes nothing.
TEST_F(PhoneHome, TheEnginesOwnRefusalIsTakenFromTheReply) {
  const struct {
    const char* what;
    Failure failure;
    Json frame;
  } cases[] = {
      {"no model",
       {FailureKind::conflict, "no_active_model", "Pick a model first."},
       error_frame("E_DENIED", "no_model")},
      {"refusal", {FailureKind::refused, "insufficient_credits", "Top up."}, error_frame("E_DENIED", "Top up.")},
      {"other", {FailureKind::unavailable, "runtime_unavailable", "It stopped."}, error_frame("E_IO", "It stopped.")},
  };
  // Each body says usage_limit and "Not this.", so a chat that read it would send the wrong text.
  // The frame has to follow the failure's code and message instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_script(Script{
        .status = 409, .pieces = {R"({"error":{"code":"usage_limit","message":"Not this."}})"}, .failure = c.failure});
    pieces_read = 0;
    EXPECT_EQ(chat(chat_params()), std::vector<Json>{c.frame});
    // The stream was never asked for a piece, so the body was not merely ignored but left unread.
    EXPECT_EQ(pieces_read.load(), 0);
  }
}

// Through the real /v1 intake: its refusal reaches the phone with its code.
TEST_F(PhoneHome, TheIntakesRefusalReachesThePhone) {
  // Puts the engine's own intake back in place of the scripted dispatcher, so the script and the
  // record play no part in this test.
  auto links = *state().road_links;
  links.chat_completions = v1_api::chat_completions;
  state().road_links = std::make_shared<const road::Links>(links);
  // The model goes from the params through the model header to the intake, which does not know the
  // choice. Its message reaches the phone word for word.
  EXPECT_EQ(chat(chat_params({{"model", "nonsense"}})),
            std::vector<Json>{error_frame(
                "E_DENIED", "Unknown model choice. Use local:<model>, custom:<id>, tessivar:<id> or default.")});
}

// Of the five events, the first three differ in run, in having no run, and in kind, and are passed
// over. The fourth is sent, and the fifth comes too late: one usage chunk per chat.
TEST_F(PhoneHome, TheUsageChunkIsTheFirstOfItsOwnRun) {
  set_script(Script{.pieces = {"a", "b", "c"}, .usage_runs = {"other", "none", "kind", "$run", "$run"}});
  // The two seconds are an upper limit: the chat can end as soon as its own event arrives.
  auto frames = chat(chat_params({{"conversation", "c1"}}), 2s);
  EXPECT_EQ(types_of(frames),
            (std::vector<std::string>{"rpc:head", "rpc:chunk", "rpc:chunk", "rpc:chunk", "rpc:chunk", "rpc:end"}));
  ASSERT_EQ(frames.size(), 6u);
  // The event's data is wrapped as one more server-sent event in the answer's own form, blank line
  // included. It takes the next number, 3, after the chunks 0 to 2.
  EXPECT_EQ(frames[4],
            (Json{{"data", R"(data: {"object":"tessivar.usage","usage":{"app":"tavory","output":3,"run":"c1"}})"
                           "\n\n"},
                  {"id", "r1"},
                  {"seq", 3},
                  {"type", "rpc:chunk"}}));

  // None of its own: the end follows the wait.
  set_script(Script{.pieces = {"a"}, .usage_runs = {"other"}});
  auto started = std::chrono::steady_clock::now();
  frames = chat(chat_params({{"conversation", "c1"}}), 300ms);
  // Only the lower bound is checked. A slow machine may take longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(chunk_texts(frames), std::vector<std::string>{"a"});
  EXPECT_EQ(frames.back()["type"], "rpc:end");
}

// The usage event is published here too, yet no usage chunk follows. A broken answer goes from its
// last chunk straight to the error, and that error stands in place of the end.
TEST_F(PhoneHome, ABodyErrorEndsTheChatWithoutItsEnd) {
  set_script(Script{.pieces = {"one", "two"}, .breaks_off = true, .usage_runs = {"$run"}});
  auto frames = chat(chat_params());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]["type"], "rpc:head");
  EXPECT_EQ(chunk_texts(frames), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(frames[3], error_frame("E_IO", "The model stopped answering."));
}

TEST_F(PhoneHome, AStoppedChatSendsNothingMoreAndDropsItsAnswer) {
  set_script(Script{.pieces = {"one"}, .hangs = true});
  FrameSink sink(engine_->executor());
  auto task = runtime::spawn_abortable(
      engine_->executor(),
      phone_link::home_chat(engine_->state_handle(), RelayRequest{"r1", "home.chat", chat_params()},
                            sink.sender().clone()),
      "phone chat");
  // Waits for the head and the one chunk, so the abort below strikes a chat that has begun its
  // answer and still holds the stream.
  ASSERT_TRUE(sink.wait_for(2));
  EXPECT_EQ(streams_alive.load(), 1);
  task.abort();
  // An abort is a request: the coroutine unwinds on the engine's executor, so the test polls for
  // it.
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  // By the time the task counts as finished the stream is destroyed, so a stopped chat does not
  // keep the model's answer open.
  EXPECT_EQ(streams_alive.load(), 0);
  // The frames are compared only after the sink has closed. A frame sent late, during the stop,
  // would then still show up in the list.
  sink.close();
  ASSERT_TRUE(eventually([&] { return sink.closed(); }));
  EXPECT_EQ(types_of(sink.frames()), (std::vector<std::string>{"rpc:head", "rpc:chunk"}));
}

TEST_F(PhoneHome, AClosedQueueEndsTheChat) {
  set_script(Script{.pieces = {"one", "two"}, .hangs = true});
  // The receiver is moved into the inner block and destroyed there, so the queue is closed before
  // the chat starts. The sender stays usable, as when the connection has gone away under a
  // handler.
  auto [sender, receiver] = phone_link::frame_queue();
  { phone_link::FrameReceiver gone = std::move(receiver); }
  auto task = runtime::spawn_abortable(
      engine_->executor(),
      phone_link::home_chat(engine_->state_handle(), RelayRequest{"r1", "home.chat", chat_params()}, sender.clone()),
      "phone chat");
  // The head meets a closed queue: the chat never reads the hanging body.
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  // The stream would hang if it were read to its end, so a chat that ignored the closed queue
  // would not finish in time.
  EXPECT_EQ(pieces_read.load(), 0);
}

// ---- home.wait ----

TEST(PhoneWaitView, FromRecordedGpuStatus) {
  // Kept as JSON text, not as a value, because the cases below paste it into longer texts.
  const std::string own_queued = R"({"app":"tavory","run":"c1","position":2})";
  auto status = [&](const std::string& members) { return json::parse("{" + members + "}").value(); };
  // The frame of a conversation in the queue: its place, who holds the GPU and what the holder is
  // doing.
  auto waiting = [](int position, const char* who, const std::string& doing) {
    return Json{{"doing", doing}, {"position", position}, {"state", "waiting"}, {"who", who}};
  };
  // The time left is passed as Json because it may be null: a load without an estimate has no
  // number to show.
  auto loading = [](const char* model, Json left) {
    return Json{{"leftMs", left}, {"model", model}, {"state", "loading"}};
  };
  // The load began 3000 ms ago. An estimate of 10000 leaves 7000, and one of 2000 leaves 0, not a
  // negative number. A start 500 ms ahead with an estimate of 100 gives 600, so the unsigned
  // difference must not wrap.
  const std::uint64_t since = kNow - 3000;
  const std::string s = std::to_string(since);
  // The view is null unless the conversation is loading or queued. A queued place that is missing,
  // null or negative counts as 1. The holder comes from the active lease, or from the latest
  // finished one while the GPU is being held, and is "another job" if neither names one.
  const struct {
    const char* what;
    Json status;
    std::string conversation;
    Json view;
  } cases[] = {
      {"no conversation", status(R"("queue":[)" + own_queued + "]"), "", nullptr},
      {"no lease at all", status(R"("active":[],"queue":[],"recent":[])"), "c1", nullptr},
      {"an empty object", Json::object(), "c1", nullptr},
      {"own lease running, loaded", status(R"("active":[{"app":"tavory","run":"c1"}])"), "c1", nullptr},
      {"loading, 10000",
       status(R"("active":[{"app":"tavory","run":"c1","model":"m","modelName":"Qwen","loading":{"since":)" + s +
              R"(,"estimateMs":10000}}])"),
       "c1", loading("Qwen", 7000)},
      {"loading, 2000",
       status(R"("active":[{"app":"tavory","run":"c1","model":"m","loading":{"since":)" + s +
              R"(,"estimateMs":2000}}])"),
       "c1", loading("m", 0)},
      {"loading, no estimate",
       status(R"("active":[{"app":"tavory","run":"c1","loading":{"since":)" + s + R"(,"estimateMs":null}}])"), "c1",
       loading("the model", nullptr)},
      {"loading, no since", status(R"("active":[{"app":"tavory","run":"c1","loading":{"estimateMs":4000}}])"), "c1",
       loading("the model", 4000)},
      {"loading, since in the future",
       status(R"("active":[{"app":"tavory","run":"c1","loading":{"since":)" + std::to_string(kNow + 500) +
              R"(,"estimateMs":100}}])"),
       "c1", loading("the model", 600)},
      {"loading of another run", status(R"("active":[{"app":"tavory","run":"c2","loading":{"estimateMs":4000}}])"),
       "c1", nullptr},
      {"Darovo by ownerModel",
       status(R"("owner":"llm","ownerModel":"qwen3","active":[{"app":"darovo"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Darovo", "is answering with qwen3")},
      {"display name first",
       status(R"("owner":"llm","ownerModel":"qwen3","ownerModelName":"Qwen 3","active":[{"app":"hub"}],"queue":[)" +
              own_queued + "]"),
       "c1", waiting(2, "Hub", "is answering with Qwen 3")},
      {"another chat of the phone", status(R"("active":[{"app":"tavory","run":"c2"}],"queue":[)" + own_queued + "]"),
       "c1", waiting(2, "another chat from your phone", "is answering with its model")},
      {"its own earlier lease",
       status(R"("active":[{"app":"tavory","run":"c1"}],"queue":[{"app":"tavory","run":"c1"}])"), "c1",
       waiting(1, "another chat from your phone", "is answering with its model")},
      {"an outside app", status(R"("active":[{"app":"app:notes","label":"Notes"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Notes", "is answering with its model")},
      {"an outside app without a label",
       status(R"("active":[{"app":"app:notes","label":""}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "a connected app", "is answering with its model")},
      {"app: alone", status(R"("active":[{"app":"app:"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "a connected app", "is answering with its model")},
      {"nimbrel", status(R"("active":[{"app":"nimbrel"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Nimbrel", "is answering with its model")},
      {"tinduro", status(R"("active":[{"app":"tinduro"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Tinduro", "is answering with its model")},
      {"shellet-plus", status(R"("active":[{"app":"shellet-plus"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Shellet+", "is answering with its model")},
      {"shellet", status(R"("active":[{"app":"shellet"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Shellet", "is answering with its model")},
      {"quodex", status(R"("active":[{"app":"quodex"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Quodex", "is answering with its model")},
      {"case matters", status(R"("active":[{"app":"Hub"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Hub", "is answering with its model")},
      {"an app outside the table", status(R"("active":[{"app":"nightly"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "nightly", "is answering with its model")},
      {"no app", status(R"("active":[{"label":"x"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "", "is answering with its model")},
      {"Pallex image held",
       status(R"("owner":"image","holding":true,"active":[],"recent":[{"app":"pallex"},{"app":"hub"}],"queue":[)" +
              own_queued + "]"),
       "c1", waiting(2, "Pallex", "is making an image")},
      {"video", status(R"("owner":"video","active":[{"app":"pallex"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "Pallex", "is making a video")},
      {"nothing granted, not holding",
       status(R"("owner":"llm","holding":false,"recent":[{"app":"pallex"}],"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "another job", "is answering with its model")},
      {"holding, nothing finished",
       status(R"("owner":"llm","ownerModel":"qwen3","holding":true,"queue":[)" + own_queued + "]"), "c1",
       waiting(2, "another job", "may continue with qwen3")},
      {"no position",
       status(R"("active":[{"app":"hub"}],"queue":[{"app":"hub"},{"app":"tavory","run":"c1","position":null}])"), "c1",
       waiting(1, "Hub", "is answering with its model")},
      {"a negative position", status(R"("active":[{"app":"hub"}],"queue":[{"app":"tavory","run":"c1","position":-3}])"),
       "c1", waiting(1, "Hub", "is answering with its model")},
      {"malformed members",
       status(R"("active":{},"queue":[{"app":"tavory","run":"c1"}],"holding":"yes","recent":5,"owner":7)"), "c1",
       waiting(1, "another job", "is answering with its model")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The time is passed in, so the view is a plain function of its three arguments and the table
    // needs no engine.
    EXPECT_EQ(phone_link::wait_view(c.status, c.conversation, kNow), c.view);
  }
}

TEST_F(PhoneHome, WaitReadsTheEnginesQueue) {
  // A fresh sink for each call, so the first frame belongs to this question. The lambda returns a
  // value, so it cannot use ASSERT; if no frame came, at(0) throws and does not read past the end.
  auto wait = [&](Json params) {
    FrameSink sink(engine_->executor());
    phone_link::home_wait(state(), "w1", params, sink.sender());
    EXPECT_TRUE(sink.wait_for(1));
    return sink.frames().at(0);
  };
  auto result = [](Json wait) {
    return Json{{"id", "w1"}, {"ok", true}, {"result", {{"wait", wait}}}, {"type", "rpc:response"}};
  };

  // Nothing to wait for is a good answer with a null inside, not an error.
  EXPECT_EQ(wait(from_phone({{"conversation", "c1"}})), result(nullptr));
  // The first lease on an idle engine, so it is granted at once and becomes the holder that the
  // phone is told about.
  auto holder = gpu::enqueue(state().gpu, gpu::GpuKind::Llm, gpu::GpuPriority::Interactive, "darovo", "Mail bot",
                             gpu::LeaseDetails{.model = "qwen3:8b", .run = "f1"}, false);
  // Another model: it waits for the first to end.
  auto own = gpu::enqueue(state().gpu, gpu::GpuKind::Llm, gpu::GpuPriority::Interactive, "tavory", "Pixel 8",
                          gpu::LeaseDetails{.model = "gemma3:4b", .run = "c1"}, false);
  // Checks the scene before the phone asks: one lease active and one queued. If the queue ever let
  // both run, the test would fail here with the status printed.
  Json status = gpu::status_json(gpu::snapshot(state().gpu));
  ASSERT_EQ(status["active"].size(), 1u) << status.dump();
  ASSERT_EQ(status["queue"].size(), 1u) << status.dump();
  EXPECT_EQ(
      wait(from_phone({{"conversation", "c1"}})),
      result({{"doing", "is answering with qwen3:8b"}, {"position", 1}, {"state", "waiting"}, {"who", "Darovo"}}));
  // Other conversations, and none, do not wait.
  EXPECT_EQ(wait(from_phone({{"conversation", "c2"}})), result(nullptr));
  // A conversation that is not a text counts as none, as it does in the chat.
  EXPECT_EQ(wait(from_phone({{"conversation", 5}})), result(nullptr));
  EXPECT_EQ(wait(from_phone()), result(nullptr));
  // A refused phone learns nothing of the GPU.
  Json stranger = from_phone({{"conversation", "c1"}});
  // The conversation is one that does wait, so without the access check the stranger would learn
  // who holds the GPU.
  stranger["device"]["id"] = "phone-0002";
  EXPECT_EQ(wait(stranger), (Json{{"error", {{"code", "E_DENIED"}, {"message", "awaiting_approval"}}},
                                  {"id", "w1"},
                                  {"ok", false},
                                  {"type", "rpc:response"}}));
}

// ---- home.models ----

TEST(PhoneModelsResult, CopiesWhatThePhoneMayPick) {
  // The entries hold more than the phone may see, such as baseUrl, protocol and thinking, and
  // these must not come through. local:c lacks nearly all of its members, which come out as null,
  // and its hubDefault "yes" is no true and counts as false.
  const Json choices = json::parse(R"({
    "local": [
      {"choice": "local:a", "model": "a", "name": "A", "vision": true, "contextLength": 8192, "thinking": true,
       "loaded": false, "hubDefault": false},
      {"choice": "local:b", "model": "b", "name": "B", "vision": false, "contextLength": 4096, "loaded": true,
       "hubDefault": true},
      {"choice": "local:c", "hubDefault": "yes"}
    ],
    "custom": [
      {"choice": "custom:e1", "id": "e1", "model": "gpt", "baseUrl": "https://x", "protocol": "openai",
       "effort": null, "contextLength": 128000},
      {"choice": "custom:e2", "id": "e2", "model": "claude", "contextLength": 200000}
    ],
    "hosted": [{"id": "h1", "z": {"b": 1, "a": 2}}],
    "appDefaults": {"tavory": {"choice": "custom:e2", "effort": "high"}, "hub": {"choice": "local:a"}},
    "efforts": ["off", "low"]
  })")
                           .value();
  // The hub runs the local model b. The choices list b under the name B, so the expected hub name
  // is B and not the status's b.
  const Json local_status = json::parse(R"({"source": "local", "model": "b", "custom": null})").value();
  const Json custom_status =
      json::parse(R"({"source": "custom", "model": "claude", "custom": {"id": "e2", "model": "claude"}})").value();

  Json local = json::parse(R"([
    {"choice": "local:a", "name": "A", "vision": true, "contextLength": 8192, "loaded": false, "hubDefault": false},
    {"choice": "local:b", "name": "B", "vision": false, "contextLength": 4096, "loaded": true, "hubDefault": true},
    {"choice": "local:c", "name": null, "vision": null, "contextLength": null, "loaded": null, "hubDefault": false}
  ])")
                   .value();
  Json custom = json::parse(R"([
    {"choice": "custom:e1", "model": "gpt", "contextLength": 128000, "hubDefault": false},
    {"choice": "custom:e2", "model": "claude", "contextLength": 200000, "hubDefault": false}
  ])")
                    .value();
  // Of the app defaults only the phone app's own is passed on. The hub's entry stays behind.
  Json expected = {{"appDefault", choices["appDefaults"]["tavory"]},
                   {"custom", custom},
                   {"efforts", choices["efforts"]},
                   {"hosted", choices["hosted"]},
                   {"hub", {{"name", "B"}, {"source", "local"}}},
                   {"local", local}};
  // Compared as a whole, so a member that slips through from the choices fails the test as surely
  // as a missing one.
  EXPECT_EQ(phone_link::models_result(choices, true, local_status), expected);
  // The keys come out in order, copied values included.
  EXPECT_EQ(json::write_compact(phone_link::models_result(choices, true, local_status)["hosted"]),
            R"([{"id":"h1","z":{"a":2,"b":1}}])");

  // The hub on a custom endpoint: no local default, the active endpoint is.
  Json on_custom = expected;
  // The choices still mark local:b as the hub's default, but the status says custom. The status
  // wins: the local marks are cleared, and e2, whose id it names, is marked instead.
  for (Json& e : on_custom["local"]) e["hubDefault"] = false;
  on_custom["custom"][1]["hubDefault"] = true;
  on_custom["hub"] = {{"name", "claude"}, {"source", "custom"}};
  EXPECT_EQ(phone_link::models_result(choices, true, custom_status), on_custom);
  // Not approved: no custom entries, but the hub's endpoint still shows.
  on_custom["custom"] = Json::array();
  // Access governs the list the phone may pick from, not what the hub is said to be using.
  EXPECT_EQ(phone_link::models_result(choices, false, custom_status), on_custom);

  // Nothing given: empty lists and nulls; the hub's name from the status.
  EXPECT_EQ(phone_link::models_result(Json::object(), false, Json::object()),
            (Json{{"appDefault", nullptr},
                  {"custom", Json::array()},
                  {"efforts", nullptr},
                  {"hosted", nullptr},
                  {"hub", {{"name", nullptr}, {"source", "local"}}},
                  {"local", Json::array()}}));
  // No local entry matches model b here, so there is no display name and the model's own name is
  // used.
  EXPECT_EQ(phone_link::models_result(Json::object(), false, local_status)["hub"],
            (Json{{"name", "b"}, {"source", "local"}}));
}

// Adds the model list's handler and a way to save endpoints to the chat fixture, whose counted
// list_choices shows whether choices were fetched.
class PhoneModels : public PhoneHome {
 protected:
  // Runs the handler on the engine and returns its first frame, good or refused. The task's handle
  // is not kept; the sink alone tells when the answer is there.
  Json models(Json params) {
    FrameSink sink(engine_->executor());
    runtime::spawn_abortable(engine_->executor(),
                             phone_link::home_models(engine_->state_handle(), RelayRequest{"m1", "home.models", params},
                                                     sink.sender().clone()),
                             "phone models");
    EXPECT_TRUE(sink.wait_for(1));
    return sink.frames().at(0);
  }
  // The endpoints and the access are overwritten on each call, but the two flags only switch
  // things on. Passing false after true does not take the hub off e2 or remove the app's default.
  void endpoints(bool hub_on_second, std::optional<std::string> access, bool tavory_default) {
    active_model::Change change(*state().models);
    auto& r = change.record();
    r.customs = {active_model::CustomEndpoint{
                     .id = "e1", .base_url = "https://api.example.org/v1", .model = "gpt", .context_length = 32000},
                 active_model::CustomEndpoint{
                     .id = "e2", .base_url = "https://api.example.org/v1", .model = "claude", .context_length = 64000}};
    r.custom_access = std::move(access);
    if (hub_on_second) {
      r.source = active_model::ModelSource::Custom;
      r.active_custom = "e2";
    }
    if (tavory_default) r.app_defaults["tavory"] = records::AppChoice{records::ChoiceCustom{"e1"}, std::string("low")};
    // The edits are made on the change's record and take effect together here. A return before
    // this line would leave them unsaved.
    change.commit();
  }
};

TEST_F(PhoneModels, FromTheModelState) {
  // No local runtime here: no local models, and the hub's name is the
  // status's model (none).
  endpoints(false, "pending", false);
  Json frame = models(from_phone());
  ASSERT_EQ(frame["ok"], true) << frame.dump();
  Json r = frame["result"];
  EXPECT_EQ(r["local"], Json::array());
  EXPECT_EQ(r["custom"], Json::array());  // endpoints saved, access not approved
  EXPECT_EQ(r["hub"], (Json{{"name", nullptr}, {"source", "local"}}));
  EXPECT_EQ(r["appDefault"], nullptr);
  EXPECT_EQ(r["efforts"], Json::parse(R"(["off","low","medium","high","xhigh","max"])"));
  EXPECT_TRUE(r.contains("hosted"));
  // With the members checked above this makes the full set, so a seventh one would be noticed.
  EXPECT_EQ(r.size(), 6u);

  // Same endpoints, but now approved: both are listed, and e2 is marked because the hub runs on
  // it.
  endpoints(true, "approved", true);
  r = models(from_phone())["result"];
  EXPECT_EQ(r["custom"], json::parse(R"([{"choice":"custom:e1","contextLength":32000,"hubDefault":false,"model":"gpt"},
                                         {"choice":"custom:e2","contextLength":64000,"hubDefault":true,"model":"claude"}])")
                             .value());
  EXPECT_EQ(r["hub"], (Json{{"name", "claude"}, {"source", "custom"}}));
  // Here the choice is an object with kind and id, as the model state writes it. The result copies
  // it unchanged, whatever its form.
  EXPECT_EQ(r["appDefault"], (Json{{"choice", {{"id", "e1"}, {"kind", "custom"}}}, {"effort", "low"}}));

  // No access recorded works like a pending one: the list is empty, while the hub's endpoint is
  // still named.
  endpoints(true, std::nullopt, false);
  r = models(from_phone())["result"];
  EXPECT_EQ(r["custom"], Json::array());
  EXPECT_EQ(r["hub"], (Json{{"name", "claude"}, {"source", "custom"}}));
}

TEST_F(PhoneModels, ARefusedPhoneGetsNoChoices) {
  // The phone stays paired and is put on the account's denied list as well, so the denial has to
  // win over the pairing.
  state().phone->settings.with([](phone_link::Settings& s) { s.denied[kUserOne].push_back(kPhoneId); });
  EXPECT_EQ(models(from_phone()), (Json{{"error", {{"code", "E_DENIED"}, {"message", "phone_denied"}}},
                                        {"id", "m1"},
                                        {"ok", false},
                                        {"type", "rpc:response"}}));
  // The refusal came before any choices were fetched, so a denied phone costs the engine no work
  // on models.
  EXPECT_EQ(choices_asked.load(), 0);
  // Taking the denial away is enough for the same phone to be served again, without a new pairing.
  state().phone->settings.with([](phone_link::Settings& s) { s.denied.clear(); });
  EXPECT_EQ(models(from_phone())["ok"], true);
  // Exactly one: a served request fetches the choices once. It also proves that the counter works,
  // so the 0 above means something.
  EXPECT_EQ(choices_asked.load(), 1);
}

}  // namespace
}  // namespace tessivar::testing
