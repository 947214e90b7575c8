// A relay connection's outgoing queue as the phone's handlers get it,
// drained on the engine's executor into parsed frames for the test; and a
// paired phone on a signed-in engine, so the handlers' access check lets it
// through.
#pragma once

#include "api/app_state.hpp"
#include "json/value.hpp"
#include "phone_link/home.hpp"
#include "phone_link/relay.hpp"
#include "phone_link/state.hpp"
#include "runtime/task.hpp"
#include "support/started_child.hpp"
#include "support/test_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessivar::testing {

inline constexpr const char* kPhoneId = "phone-0001";

// The params of a request from the paired phone, `extra` merged in.
inline nlohmann::json from_phone(nlohmann::json extra = nlohmann::json::object(), const std::string& name = "Pixel 8") {
  nlohmann::json params = std::move(extra);
  params["device"] = {{"id", kPhoneId}, {"name", name}};
  return params;
}

// A chat request's params from the paired phone: a small body, `extra`.
inline nlohmann::json chat_params(nlohmann::json extra = nlohmann::json::object()) {
  extra["body"] = {{"messages", nlohmann::json::array({{{"content", "hi"}, {"role", "user"}}})}, {"model", "x"}};
  return from_phone(std::move(extra));
}

// Switches the link on and allows kPhoneId for account `sub`, in memory.
inline void pair_phone(api::AppState& state, const std::string& sub) {
  state.phone->settings.with([&](phone_link::Settings& s) {
    s.enabled = true;
    s.phones[sub].push_back(phone_link::Phone{kPhoneId, "Pixel 8", 0, std::nullopt});
  });
}

class FrameSink {
 public:
  explicit FrameSink(const boost::asio::any_io_executor& ex) : shared_(std::make_shared<Shared>()) {
    auto [sender, receiver] = phone_link::frame_queue();
    sender_.emplace(std::move(sender));
    drain_ = runtime::spawn_abortable(ex, drain(std::move(receiver), shared_), "frame sink");
  }
  ~FrameSink() {
    sender_.reset();
    drain_.abort();
    (void)eventually([&] { return drain_.finished(); });
  }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  const phone_link::FrameSender& sender() const { return *sender_; }
  // Drops the test's sender: once the handlers' are gone too the queue
  // closes, as when the connection ends.
  void close() { sender_.reset(); }
  bool closed() const { return drain_.finished(); }

  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(shared_->mu);
    return shared_->frames;
  }
  // Waits until at least `count` frames came.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return eventually([&] { return frames().size() >= count; }, limit);
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<nlohmann::json> frames;
  };
  static boost::asio::awaitable<void> drain(phone_link::FrameReceiver frames, std::shared_ptr<Shared> shared) {
    while (auto frame = co_await frames.next()) {
      auto parsed = json::parse(frame->data);
      std::lock_guard lock(shared->mu);
      shared->frames.push_back(parsed ? *parsed : nlohmann::json("not json: " + frame->data));
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<phone_link::FrameSender> sender_;
  runtime::TaskHandle drain_;
};

// A "home.chat" request `r1` run to its end as the relay runs it; its
// frames. `limit` bounds the wait for the end; a run still going then is
// aborted and waited for, so it never outlives the sink it writes to.
inline std::vector<nlohmann::json> run_chat(TestEngine& engine, nlohmann::json params,
                                            std::chrono::milliseconds usage_wait,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  FrameSink sink(engine.executor());
  auto task = runtime::spawn_abortable(
      engine.executor(),
      phone_link::home_chat(engine.state_handle(), phone_link::RelayRequest{"r1", "home.chat", std::move(params)},
                            sink.sender().clone(), usage_wait),
      "phone chat");
  const bool ended = eventually([&] { return task.finished(); }, limit);
  EXPECT_TRUE(ended) << "the chat did not end within " << limit.count() << " ms";
  if (!ended) {
    task.abort();
    while (!task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sink.close();
  EXPECT_TRUE(eventually([&] { return sink.closed(); }));
  return sink.frames();
}

// The error frame of request `r1`.
inline nlohmann::json error_frame(const std::string& code, const std::string& message) {
  return {{"error", {{"code", code}, {"message", message}}}, {"id", "r1"}, {"ok", false}, {"type", "rpc:response"}};
}

inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& frames, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& f : frames) {
    if (f.value("type", "") == type) out.push_back(f);
  }
  return out;
}

inline std::vector<std::string> chunk_texts(const std::vector<nlohmann::json>& frames) {
  std::vector<std::string> out;
  for (const nlohmann::json& f : of_type(frames, "rpc:chunk")) out.push_back(f["data"]);
  return out;
}

inline std::vector<std::string> types_of(const std::vector<nlohmann::json>& frames) {
  std::vector<std::string> out;
  for (const nlohmann::json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

}  // namespace tessivar::testing
