// The GPU lease routes through real sockets: waiting and granted leases,
// clients that leave, reclaim after silence, the owner rule, the refusals
// and freeing the GPU. The runtime points where nothing listens here, so
// clearing the GPU of llm work finds nothing loaded.
#include "gpu_api/gpu_api.hpp"

#include "api/app_state.hpp"
#include "gpu/gpu.hpp"
#include "gpu_api/leases.hpp"
#include "json/value.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tessivar::testing {
namespace {

using gpu::GpuKind;
using gpu::GpuPriority;
using Json = nlohmann::json;

constexpr const char* kLease = "/engine/v1/gpu/lease";

// A body that isn't JSON becomes a null value, which equals none of the expected objects, so the
// comparison fails and shows it.
Json parsed(const std::string& body) {
  auto v = json::parse(body);
  return v ? *v : Json();
}

// The events published so far, of one kind (every kind for "").
std::vector<runtime::EngineEvent> drain(runtime::EventSubscription& sub, std::string_view kind) {
  // Reading takes events off the subscription. Those of other kinds are dropped, not left for
  // later, so a test that needs several kinds must drain once with "" and sort them out itself.
  std::vector<runtime::EngineEvent> out;
  while (auto next = sub.try_read()) {
    auto* e = std::get_if<runtime::EngineEvent>(&*next);
    if (e != nullptr && (kind.empty() || e->kind == kind)) out.push_back(*e);
  }
  return out;
}

class GpuRoutes : public ::testing::Test {
 protected:
  RequestSpec lease_request(const std::string& secret, const std::string& body) {
    return {"POST", kLease, secret, {{"Content-Type", "application/json"}}, body, {}};
  }
  // Blocks until the route answers, and a lease is answered only when granted. Use it where the
  // GPU is free or the request is refused; a lease that has to wait needs send_lease.
  HttpReply take(const std::string& secret, const std::string& body) {
    return engine.call(lease_request(secret, body));
  }
  HttpReply beat(const std::string& secret, const std::string& id) {
    return engine.call({"POST", std::string(kLease) + "/" + id + "/beat", secret, {}, {}, {}});
  }
  HttpReply release(const std::string& secret, const std::string& id) {
    return engine.call({"DELETE", std::string(kLease) + "/" + id, secret, {}, {}, {}});
  }
  // A request sent on its own connection, answered later.
  Connection send_lease(const std::string& secret, const std::string& body) {
    // The connection belongs to the caller, who can read the reply later or drop it to play a
    // client that leaves.
    Connection c(engine.port());
    c.send(render(lease_request(secret, body), engine.port()));
    return c;
  }
  gpu::GpuSnapshot snap() { return gpu::snapshot(engine.state().gpu); }
  // An in-process lease, as the chat dispatcher holds one.
  std::unique_ptr<gpu::GpuTicket> inside(GpuKind kind) {
    // Held by pointer so that a test can end the lease at a chosen moment, with reset or at the
    // end of a block.
    return std::make_unique<gpu::GpuTicket>(
        gpu::enqueue(engine.state().gpu, kind, GpuPriority::Interactive, "engine", "chat", {}, false));
  }

  TestEngine engine;
  std::string hub = engine.add_client("hub");
  std::string quodex = engine.add_client("quodex");
  std::string pallex = engine.add_client("pallex");
};

TEST_F(GpuRoutes, LeaseWaitsForOtherWorkThenIsGrantedAsASwitch) {
  auto chat = inside(GpuKind::Llm);
  Connection c = send_lease(pallex, R"({"kind":"image","label":"a picture"})");
  // Waits until the request is really queued. Without this the silence checked next could just
  // mean that the request had not arrived yet.
  ASSERT_TRUE(eventually([&] { return snap().queue.size() == 1; }));
  EXPECT_FALSE(c.read_reply(false, 300ms)) << "answered before the grant";
  // A lease that waits does not count as a job; the count rises to 1 with the grant and falls back
  // to 0 with the release.
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);

  // Ends the llm work, which lets the waiting image lease through. As the kind changes, the reply
  // names llm as `switchedFrom`.
  chat.reset();
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  Json body = parsed(reply->body);
  std::string id = body["id"];
  EXPECT_TRUE(id.starts_with("gpu_"));
  EXPECT_EQ(body, (Json{{"id", id}, {"kind", "image"}, {"switchedFrom", "llm"}}));

  auto s = snap();
  ASSERT_EQ(s.active.size(), 1u);
  EXPECT_EQ(s.active[0].label, "a picture");
  EXPECT_EQ(s.active[0].app, "pallex");
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].app, "engine");
  EXPECT_EQ(s.recent[0].outcome, gpu::GpuOutcome::Done);
  EXPECT_EQ(engine.state().lifecycle->jobs(), 1u);

  EXPECT_EQ(parsed(release(pallex, id).body), (Json{{"released", true}}));
  // A second release is no error: it answers false, and the job count goes down just once.
  EXPECT_EQ(parsed(release(pallex, id).body), (Json{{"released", false}}));
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);
  EXPECT_EQ(snap().recent[0].outcome, gpu::GpuOutcome::Done);
}

TEST_F(GpuRoutes, ClientThatLeavesWhileWaitingIsCancelled) {
  auto picture = inside(GpuKind::Image);
  {
    Connection c = send_lease(quodex, R"({"kind":"llm"})");
    // The connection closes at the end of this block. The request must be in the queue by then, or
    // there would be nothing to cancel.
    ASSERT_TRUE(eventually([&] { return snap().queue.size() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return snap().queue.empty(); }));
  auto s = snap();
  // The picture is still active, so the only finished entry is the lease that was given up. It was
  // never granted, hence a running time of 0.
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].app, "quodex");
  EXPECT_EQ(s.recent[0].outcome, gpu::GpuOutcome::Cancelled);
  EXPECT_EQ(s.recent[0].ran_ms, 0u);
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);
  // Leaving is an expected outcome, not a handler failure.
  std::ifstream log(engine.home() / ".tessivar" / "engine" / "logs" / "engine.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("handler failed"), std::string::npos) << text;
}

TEST_F(GpuRoutes, SilentLeaseIsReclaimed) {
  auto events = runtime::subscribe(engine.state().events);
  // The times are this short so that the reclaim happens well within the five seconds allowed
  // below.
  runtime::spawn(engine.executor(),
                 gpu_api::gpu_reclaim_task(engine.state_handle(), {std::chrono::milliseconds(50), 400ms}), "reclaim");
  HttpReply r = take(quodex, R"({"kind":"video","priority":"background","label":"clip"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = parsed(r.body)["id"];
  EXPECT_TRUE(parsed(r.body)["switchedFrom"].is_null());
  EXPECT_EQ(parsed(beat(quodex, id).body), (Json{{"ok", true}}));

  // Watched from the queue: a beat would keep the lease alive.
  ASSERT_TRUE(eventually([&] { return snap().active.empty(); }, 5s));
  // Once the lease is reclaimed, the owner gets the same answers as for one that was released: 404
  // for a beat, and a plain false for a release.
  HttpReply gone = beat(quodex, id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(parsed(gone.body)["error"],
            (Json{{"code", "no_lease"}, {"message", "This lease is not active (released or reclaimed)."}}));
  EXPECT_EQ(parsed(release(quodex, id).body), (Json{{"released", false}}));
  EXPECT_EQ(engine.state().lifecycle->jobs(), 0u);

  // Drained once for all kinds, because draining for "gpu.reclaimed" would throw away the "gpu"
  // status events checked afterwards.
  std::vector<runtime::EngineEvent> all = drain(events, "");
  auto of_kind = [&](std::string_view kind) {
    std::vector<runtime::EngineEvent> out;
    for (const auto& e : all)
      if (e.kind == kind) out.push_back(e);
    return out;
  };
  auto reclaimed = of_kind("gpu.reclaimed");
  ASSERT_EQ(reclaimed.size(), 1u);
  EXPECT_EQ(reclaimed[0].data, (Json{{"id", id}}));
  auto s = snap();
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].outcome, gpu::GpuOutcome::Reclaimed);
  auto status = of_kind("gpu");
  ASSERT_FALSE(status.empty());
  // The last status event must already show the outcome, so clients that follow only the events
  // learn of the reclaim.
  EXPECT_EQ(status.back().data["recent"][0]["outcome"], "reclaimed");
}

TEST_F(GpuRoutes, OnlyTheOwnerOrTheHubBeatsAndReleases) {
  HttpReply r = take(quodex, R"({"kind":"llm"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = parsed(r.body)["id"];

  // Another app gets the answers it would get for a lease that doesn't exist, so the reply does
  // not reveal that the id is in use.
  EXPECT_EQ(beat(pallex, id).status, 404);
  EXPECT_EQ(parsed(release(pallex, id).body), (Json{{"released", false}}));
  EXPECT_EQ(snap().active.size(), 1u);
  EXPECT_EQ(beat(hub, id).status, 200);
  EXPECT_EQ(beat(quodex, id).status, 200);
  EXPECT_EQ(parsed(release(hub, id).body), (Json{{"released", true}}));
  EXPECT_TRUE(snap().active.empty());
}

TEST_F(GpuRoutes, RefusalsAndDefaultPriorities) {
  struct Case {
    const char* body;
    int status;
    const char* code;  // nullptr: granted
    const char* message;
    GpuPriority priority;
  };
  // Without a priority, or with null, the kind decides: llm gives interactive, image gives image
  // and video gives video. A stated priority wins, as in the last case. Kinds are case-sensitive,
  // so "LLM" is refused.
  const Case cases[] = {
      {R"({"kind":"LLM"})", 400, "invalid_kind", "kind must be llm, image or video.", {}},
      {R"({"kind":"llm","priority":"urgent"})",
       400,
       "invalid_priority",
       "priority must be interactive, image, video or background.",
       {}},
      {R"({"kind":"llm","priority":null})", 200, nullptr, nullptr, GpuPriority::Interactive},
      {R"({"kind":"image"})", 200, nullptr, nullptr, GpuPriority::Image},
      {R"({"kind":"video","label":null})", 200, nullptr, nullptr, GpuPriority::Video},
      {R"({"kind":"llm","priority":"background"})", 200, nullptr, nullptr, GpuPriority::Background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = take(quodex, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code != nullptr) {
      EXPECT_EQ(parsed(r.body)["error"], (Json{{"code", c.code}, {"message", c.message}}));
      continue;
    }
    auto s = snap();
    ASSERT_EQ(s.active.size(), 1u);
    EXPECT_EQ(s.active[0].priority, c.priority);
    // Frees the GPU for the next case; with the lease still held, the next kind would have to wait
    // and the call would block.
    EXPECT_EQ(release(quodex, parsed(r.body)["id"]).status, 200);
  }
  EXPECT_EQ(snap().recent.size(), 4u);  // refusals queue nothing

  // A body without `kind` is refused as malformed with 422, unlike an unknown kind, which gets 400
  // and a code of its own.
  HttpReply no_kind = take(quodex, R"({"label":"x"})");
  EXPECT_EQ(no_kind.status, 422);
}

TEST_F(GpuRoutes, FreeRefusedWhileBusyAndAnsweredWithOnlyWaitingLeases) {
  auto events = runtime::subscribe(engine.state().events);
  {
    // Active work refuses the call with 409, whatever its kind; the block then ends it, so the
    // rest starts with nothing running.
    auto busy = inside(GpuKind::Image);
    HttpReply r = engine.call({"POST", "/engine/v1/gpu/free", quodex, {}, {}, {}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(parsed(r.body)["error"],
              (Json{{"code", "gpu_busy"}, {"message", "The GPU is working right now. Try again when it is done."}}));
  }
  // The GPU is held for model A, so a request for B waits with none active.
  auto a =
      std::make_unique<gpu::GpuTicket>(gpu::enqueue(engine.state().gpu, GpuKind::Llm, GpuPriority::Interactive,
                                                    "engine", "", {"A", std::nullopt, std::nullopt, false}, false));
  // Ending this lease leaves the GPU idle but still held for llm and model A.
  a.reset();
  // Kept until the end of the test, so the free call is made while this request is in the queue.
  // Waiting requests don't count as work and must not cause a 409.
  gpu::GpuTicket b = gpu::enqueue(engine.state().gpu, GpuKind::Llm, GpuPriority::Interactive, "engine", "",
                                  {"B", std::nullopt, std::nullopt, false}, false);
  ASSERT_EQ(snap().queue.size(), 1u);
  ASSERT_TRUE(snap().active.empty());
  (void)drain(events, "model.unloaded");

  // No runtime is installed in the test's home.
  HttpReply r = engine.call({"POST", "/engine/v1/gpu/free", quodex, {}, {}, {}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r.body), (Json{{"free", true}}));
  auto unloaded = drain(events, "model.unloaded");
  // Events from the steps before the call were drained, so this one comes from freeing the GPU.
  // The name "*" stands for no single model.
  ASSERT_EQ(unloaded.size(), 1u);
  EXPECT_EQ(unloaded[0].data, (Json{{"name", "*"}}));
  auto s = snap();
  // Freeing also ends the hold on A: neither a kind nor a model owns the GPU afterwards.
  EXPECT_EQ(s.owner, std::nullopt);
  EXPECT_EQ(s.owner_model, std::nullopt);
}

}  // namespace
}  // namespace tessivar::testing
