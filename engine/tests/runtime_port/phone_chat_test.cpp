// The phone's chat through the engine's real dispatcher and the fake
// runtime on the runtime's port: the frames of a streamed answer with its
// usage, the body as the runtime gets it, the run ids and labels in the
// usage record, the body limit, a broken answer, and a stop that gives the
// GPU back.
#include "../phone_fixture.hpp"
#include "../phone_sink.hpp"

#include "active_model/state.hpp"
#include "doubles/fake_runtime.hpp"
#include "json/value.hpp"
#include "ollama/supervisor.hpp"
#include "paths/paths.hpp"
#include "phone_link/home.hpp"
#include "runtime/events.hpp"
#include "support/json_text.hpp"
#include "usage/book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessivar::testing {
namespace {

using doubles::FakeRuntime;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kActive = "qwen3.5:0.8b";  // in the built-in catalog

// The content pieces of the "data:" events of an answer's text.
std::vector<std::string> contents(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = text.find("data: ", at)) != std::string::npos) {
    std::size_t end = text.find("\n\n", at);
    auto event = json::parse(text.substr(at + 6, end - at - 6));
    at = end;
    if (!event) continue;
    const Json& choices = (*event)["choices"];
    if (choices.is_array() && !choices.empty() && choices[0]["delta"].contains("content"))
      out.push_back(choices[0]["delta"]["content"]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t;
  return out;
}

// The usage record of a usage chunk's text.
std::optional<Json> usage_of(const Json& chunk) {
  const std::string data = chunk["data"];
  const std::string prefix = "data: ";
  if (data.rfind(prefix, 0) != 0 || !data.ends_with("\n\n")) return std::nullopt;
  auto event = json::parse(data.substr(prefix.size(), data.size() - prefix.size() - 2));
  if (!event || (*event)["object"] != "tessivar.usage") return std::nullopt;
  return (*event)["usage"];
}

class PhoneChat : public PhoneRig {
 protected:
  void SetUp() override {
    PhoneRig::SetUp();
    sign_in_as(kUserOne);
    pair_phone(state(), kUserOne);
    fake_ = std::make_unique<FakeRuntime>(engine_->home());
    scenario_env_ = std::make_unique<ScopedEnv>(doubles::kFakeRuntimeScenarioEnv, fake_->scenario_path().string());
  }
  void TearDown() override { ollama::stop_runtime(*state().runtime); }

  // The fake as the runtime with the active model, answering in `openai`.
  void run_with(Json openai) {
    fake_->write_scenario({{"models", Json::array({{{"name", kActive}, {"size", 1000}}})}, {"openai", openai}});
    ASSERT_TRUE(FakeRuntime::install(paths::runtime_dir()));
    ASSERT_TRUE(fake_->start());
    active_model::Change change(*state().models);
    change.record().active = kActive;
    change.commit();
  }
  // The chat bodies the runtime got.
  std::vector<Json> chats() {
    std::vector<Json> out;
    for (const auto& r : fake_->requests("/v1/chat/completions")) out.push_back(json_of(r.body));
    return out;
  }
  Json gpu_active() { return json_of(engine_->get("/engine/v1/gpu", hub_).body)["scheduler"]["active"]; }

  std::unique_ptr<FakeRuntime> fake_;
  std::unique_ptr<ScopedEnv> scenario_env_;
};

TEST_F(PhoneChat, AnAnswerStreamsWithItsUsageAndEnds) {
  run_with({{"pieces", {"Hel", "lo caf\xC3\xA9", " \xE2\x82\xAC"}}});
  Json params = chat_params({{"conversation", "c1"}});
  params["body"]["stream"] = false;
  auto frames = run_chat(*engine_, params, 5s);

  // The runtime was asked for a stream, whatever the phone said.
  auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["stream"], true);

  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(
      frames.front(),
      (Json{
          {"headers", {{"content-type", "text/event-stream"}}}, {"id", "r1"}, {"status", 200}, {"type", "rpc:head"}}));
  EXPECT_EQ(frames.back(), (Json{{"id", "r1"}, {"type", "rpc:end"}}));
  auto chunks = of_type(frames, "rpc:chunk");
  ASSERT_EQ(chunks.size(), frames.size() - 2);
  for (std::size_t n = 0; n < chunks.size(); ++n) EXPECT_EQ(chunks[n]["seq"], n);

  // The answer's text as the dispatcher streamed it, then one usage event.
  std::vector<std::string> texts = chunk_texts(frames);
  texts.pop_back();
  EXPECT_EQ(contents(joined(texts)), (std::vector<std::string>{"Hel", "lo caf\xC3\xA9", " \xE2\x82\xAC"}));
  auto usage = usage_of(chunks.back());
  ASSERT_TRUE(usage) << chunks.back().dump();
  EXPECT_EQ((*usage)["app"], "tavory");
  EXPECT_EQ((*usage)["run"], "c1");
  EXPECT_EQ((*usage)["label"], "Pixel 8");
  EXPECT_EQ((*usage)["output"], 3);
  // The lease was the phone's, and it is gone.
  EXPECT_TRUE(gpu_active().empty());
}

TEST_F(PhoneChat, RunIdsAndLabelsReachTheUsageRecord) {
  run_with({});
  const std::string run80(80, 'r');
  const struct {
    const char* what;
    Json conversation;
    std::string name;
    std::string run;  // "phone-": a fresh one
    std::string label;
  } cases[] = {
      {"80 bytes", run80, "Pixel 8", run80, "Pixel 8"},
      {"81 bytes", run80 + "r", "Pixel 8", "phone-", "Pixel 8"},
      {"empty", "", "Pixel 8", "phone-", "Pixel 8"},
      {"spaces and a line feed", "c1", "   Pixel 9\n", "c1", "Pixel 9"},
      {"only control characters", "c2", "\x01\x02\n\t", "c2", "Phone"},
      {"100 characters", "c3", std::string(100, 'n'), "c3", std::string(64, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json params = chat_params({{"conversation", c.conversation}});
    params["device"]["name"] = c.name;
    auto frames = run_chat(*engine_, params, 5s);
    ASSERT_GE(frames.size(), 3u);
    auto usage = usage_of(frames[frames.size() - 2]);
    ASSERT_TRUE(usage) << frames[frames.size() - 2].dump();
    if (c.run == "phone-") {
      std::string run = (*usage)["run"];
      EXPECT_EQ(run.size(), 38u);
      EXPECT_EQ(run.rfind("phone-", 0), 0u) << run;
    } else {
      EXPECT_EQ((*usage)["run"], c.run);
    }
    EXPECT_EQ((*usage)["label"], c.label);
    EXPECT_EQ(frames.back()["type"], "rpc:end");
  }

  // A line feed makes it the run id, but no header: no usage can match,
  // and the end comes after the wait.
  auto started = std::chrono::steady_clock::now();
  auto frames = run_chat(*engine_, chat_params({{"conversation", "c\n4"}}), 400ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  for (const Json& chunk : of_type(frames, "rpc:chunk")) EXPECT_FALSE(usage_of(chunk)) << chunk.dump();
  EXPECT_EQ(frames.back()["type"], "rpc:end");
}

TEST_F(PhoneChat, TheBodyLimitHoldsAtTwelveMebibytes) {
  run_with({});
  Json params = chat_params();
  Json& body = params["body"];
  const std::size_t shell = json::write_compact(body).size();
  body["messages"][0]["content"] = std::string(phone_link::kChatBodyLimit - shell + 2, 'x');  // "hi" replaced
  ASSERT_EQ(json::write_compact(body).size(), phone_link::kChatBodyLimit);
  // Twelve mebibytes go through the relay, the road and the runtime double,
  // each parsing and writing them: minutes on a loaded machine under the
  // sanitizers, so the wait for the end is bounded generously.
  constexpr auto kLimit = std::chrono::minutes(4);
  auto frames = run_chat(*engine_, params, 1ms, kLimit);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back()["type"], "rpc:end") << frames.back().dump();
  EXPECT_EQ(chats().size(), 1u);

  body["messages"][0]["content"] = body["messages"][0]["content"].get<std::string>() + "x";
  EXPECT_EQ(run_chat(*engine_, params, 1ms, kLimit),
            std::vector<Json>{error_frame("E_TOO_LARGE", "The message is too large.")});
  EXPECT_EQ(chats().size(), 1u);
}

TEST_F(PhoneChat, AUsageEventOfAnotherRunIsPassedOver) {
  run_with({{"pieces", {"a", "b", "c"}}, {"delay_ms", 150}});
  FrameSink sink(engine_->executor());
  auto task = runtime::spawn_abortable(
      engine_->executor(),
      phone_link::home_chat(engine_->state_handle(),
                            phone_link::RelayRequest{"r1", "home.chat", chat_params({{"conversation", "c1"}})},
                            sink.sender().clone(), 5s),
      "phone chat");
  ASSERT_TRUE(sink.wait_for(1));
  runtime::publish(state().events, "usage.request", {{"app", "quodex"}, {"run", "other"}});
  runtime::publish(state().events, "usage.request", {{"app", "quodex"}, {"run", nullptr}});
  ASSERT_TRUE(eventually([&] { return task.finished(); }, 10s));
  auto frames = sink.frames();
  ASSERT_GE(frames.size(), 3u);
  auto usage = usage_of(frames[frames.size() - 2]);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["run"], "c1");
  EXPECT_EQ((*usage)["app"], "tavory");
  int usage_chunks = 0;
  for (const Json& chunk : of_type(frames, "rpc:chunk")) usage_chunks += usage_of(chunk) ? 1 : 0;
  EXPECT_EQ(usage_chunks, 1);
}

TEST_F(PhoneChat, ABodyErrorAfterTwoEventsEndsWithTheError) {
  run_with({{"pieces", {"one", "two", "three"}}, {"drop_after", 2}});
  auto frames = run_chat(*engine_, chat_params({{"conversation", "c1"}}), 5s);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()["type"], "rpc:head");
  EXPECT_EQ(frames.back(), error_frame("E_IO", "The model stopped answering."));
  auto chunks = of_type(frames, "rpc:chunk");
  ASSERT_EQ(chunks.size(), frames.size() - 2);
  for (std::size_t n = 0; n < chunks.size(); ++n) EXPECT_EQ(chunks[n]["seq"], n);
  EXPECT_EQ(contents(joined(chunk_texts(frames))), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(gpu_active().empty());
}

TEST_F(PhoneChat, AStoppedChatSendsNothingMoreAndGivesTheGpuBack) {
  run_with({{"pieces", {"a", "b", "c", "d", "e", "f", "g", "h"}}, {"delay_ms", 200}});
  FrameSink sink(engine_->executor());
  auto task = runtime::spawn_abortable(
      engine_->executor(),
      phone_link::home_chat(engine_->state_handle(),
                            phone_link::RelayRequest{"r1", "home.chat", chat_params({{"conversation", "c1"}})},
                            sink.sender().clone()),
      "phone chat");
  ASSERT_TRUE(sink.wait_for(2));
  Json active = gpu_active();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["app"], "tavory");
  EXPECT_EQ(active[0]["run"], "c1");
  EXPECT_EQ(active[0]["label"], "Pixel 8");

  task.abort();
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  const std::size_t sent = sink.frames().size();
  std::this_thread::sleep_for(700ms);
  auto frames = sink.frames();
  EXPECT_EQ(frames.size(), sent);
  for (const std::string& type : types_of(frames)) EXPECT_TRUE(type == "rpc:head" || type == "rpc:chunk") << type;
  EXPECT_TRUE(eventually([&] { return gpu_active().empty(); }));
  // The usage so far is booked all the same.
  EXPECT_TRUE(eventually([&] { return !usage::view(*state().usage)["rows"].empty(); }));
}

}  // namespace
}  // namespace tessivar::testing
