// The hub shell tests' rig without a display: an application handle that
// records what the modules ask of the window and the page, over a real
// runtime, and a way to call a command and wait for its one answer.
#pragma once

#include "app/app.hpp"
#include "json/value.hpp"
#include "main/dispatch.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {

class RecordingApp final : public app::App {
 public:
  class RecordingWindow final : public app::Window {
   public:
    explicit RecordingWindow(RecordingApp& app) : app_(app) {}
    void show() override { app_.note("show"); }
    void unminimize() override { app_.note("unminimize"); }
    void focus() override { app_.note("focus"); }

   private:
    RecordingApp& app_;
  };

  RecordingApp() { runtime_.start(); }
  ~RecordingApp() override { runtime_.stop(); }

  app::Window* window(std::string_view label) override {
    return has_window && label == app::kMainWindow ? &window_ : nullptr;
  }
  void emit(std::string_view name, std::string payload) override {
    note("event " + std::string(name) + " " + payload);
  }
  void post(std::function<void()> work) override {
    std::lock_guard hold(loop_);
    work();
  }
  runtime::Runtime& runtime() override { return runtime_; }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  void restart() override { note("restart"); }

  void note(std::string what) {
    std::lock_guard hold(mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    std::lock_guard hold(mutex_);
    return log_;
  }

  bool has_window = true;

 private:
  std::mutex mutex_;
  std::mutex loop_;  // one "main loop": posted work never runs twice at once
  std::vector<std::string> log_;
  RecordingWindow window_{*this};
  runtime::Runtime runtime_{2, 2};
};

// The bridge key of the rig's page.
inline constexpr std::string_view kRigKey = "0123456789abcdef0123456789abcdef";

// Calls a command the way the page's bridge does and waits for the answer.
inline std::optional<main::Answer> call_page(app::App& app, const std::string& message, bool local_document = true,
                                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto answered = std::make_shared<std::promise<main::Answer>>();
  auto future = answered->get_future();
  main::handle_page_message(app, message, local_document, kRigKey,
                            [answered](main::Answer a) { answered->set_value(std::move(a)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline std::string command(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                           std::optional<std::string_view> key = kRigKey) {
  nlohmann::json message{{"cmd", name}, {"args", args}};
  if (key) message["key"] = *key;
  return json::write_compact(message);
}

inline main::Answer rejected(std::string_view text) { return {false, json::string_text(text)}; }
inline main::Answer value(std::string json) { return {true, std::move(json)}; }

}  // namespace tessivar::testing

namespace tessivar::main {
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "rejected ") << a.json; }
}  // namespace tessivar::main
