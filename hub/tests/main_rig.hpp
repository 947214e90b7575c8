// The hub shell tests' rig without a display: an application handle that
// records what the modules ask of the window, the page and the tray, with a
// fake dialog port that answers what the test scripts, over a real runtime,
// and a way to call a command and wait for its one answer.
#pragma once

#include "app/app.hpp"
#include "config/permissions.hpp"
#include "json/value.hpp"
#include "main/dispatch.hpp"
#include "runtime/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {

// Modules under test see only the app::App interface; tests read back through log(), dialogs() and
// the recorded_ getters, and script outcomes through the public fields. Calls may come from the
// runtime's threads, so the log and the dialog list are guarded by mutex_. The public fields have
// no lock and are best set before the call that reads them.
class RecordingApp final : public app::App {
 public:
  class RecordingWindow final : public app::Window {
   public:
    explicit RecordingWindow(RecordingApp& app) : app_(app) {}
    void show() override { app_.note("show"); }
    void unminimize() override { app_.note("unminimize"); }
    void focus() override { app_.note("focus"); }
    void set_theme(app::WindowTheme theme) override {
      app_.note(theme == app::WindowTheme::System  ? "theme system"
                : theme == app::WindowTheme::Light ? "theme light"
                                                   : "theme dark");
    }
    void set_background(app::Colour c) override {
      // The channels are written as decimal numbers, so a colour of 14, 14, 13, 255 is noted as
      // "background 14 14 13 255".
      app_.note("background " + std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue) +
                " " + std::to_string(c.alpha));
    }
    bool is_maximized() override { return maximized; }
    void minimize() override { app_.note("minimize"); }
    void toggle_maximize() override {
      // Flipped before the note, so is_maximized() already gives the new state to whoever finds
      // the entry in the log.
      maximized = !maximized;
      app_.note("toggle_maximize");
    }
    void close() override { app_.note("close"); }
    void start_dragging() override { app_.note("start_dragging"); }
    bool maximized = false;

   private:
    RecordingApp& app_;
  };

  // A tray entry that notes its changes as "<id> text <text>" and
  // "<id> enabled <0|1>".
  class RecordingEntry final : public app::MenuEntry {
   public:
    RecordingEntry(RecordingApp& app, app::TrayEntry entry) : app_(app), entry_(std::move(entry)) {}
    void set_text(std::string_view text) override {
      entry_.text = text;
      app_.note(entry_.id + " text " + std::string(text));
    }
    void set_enabled(bool enabled) override {
      entry_.enabled = enabled;
      app_.note(entry_.id + " enabled " + std::to_string(enabled));
    }
    const app::TrayEntry& state() const { return entry_; }

   private:
    RecordingApp& app_;
    app::TrayEntry entry_;
  };

  class RecordingTray final : public app::Tray {
   public:
    RecordingTray(RecordingApp& app, app::TrayDeclaration declaration)
        : app_(app), declaration(std::move(declaration)) {
      // Reads the member through this->, because the parameter of the same name has been moved
      // from by now. Each entry keeps its own copy, so later changes show in state() and not in
      // the declaration.
      for (const auto& e : this->declaration.entries) entries.push_back(std::make_unique<RecordingEntry>(app, e));
    }
    void set_tooltip(std::string_view text) override {
      tooltip = text;
      app_.note("tooltip " + std::string(text));
    }
    app::MenuEntry* entry(std::string_view id) override {
      for (auto& e : entries)
        if (e->state().id == id) return e.get();
      return nullptr;
    }
    // The declaration must hold an entry with the id "ground"; entry() gives null for an unknown
    // id, and this dereferences the result. The cast holds because the constructor makes only
    // RecordingEntry objects.
    RecordingEntry& ground() { return *static_cast<RecordingEntry*>(entry("ground")); }

   private:
    RecordingApp& app_;

   public:
    app::TrayDeclaration declaration;
    // Initialised from the member above it, so declaration has to stay declared before tooltip.
    std::string tooltip = declaration.tooltip;
    std::vector<std::unique_ptr<RecordingEntry>> entries;
  };

  // A web view that notes each step as "<label> <step>"; with `failure` set
  // every step fails with it. Its address is the last one navigated to.
  class RecordingView final : public app::WebView {
   public:
    RecordingView(RecordingApp& app, app::ChildWebView declaration)
        : app_(app), declaration(std::move(declaration)), address(this->declaration.url) {}
    Status<std::string> navigate(std::string_view url) override {
      // Set before the step is tried, so url() gives the new address even when `failure` makes the
      // navigation fail.
      address = url;
      return step("navigate " + std::string(url));
    }
    Status<std::string> show() override { return step("show"); }
    Status<std::string> hide() override { return step("hide"); }
    Status<std::string> set_position(double x, double y) override {
      // std::to_string writes a double with six decimals: a position of 10 and 20.5 is noted as
      // "position 10.000000 20.500000".
      return step("position " + std::to_string(x) + " " + std::to_string(y));
    }
    Status<std::string> set_size(double w, double h) override {
      return step("size " + std::to_string(w) + " " + std::to_string(h));
    }
    Status<std::string> run_script(std::string_view script) override { return step("run " + std::string(script)); }
    Status<std::string> evaluate(std::string_view, std::function<void(std::string)> done) override {
      if (failure) return Err(*failure);
      // Nothing is noted and nothing is answered here: the callback waits in `pending` until the
      // test calls it with a result. With `failure` set it is dropped uncalled.
      pending.push_back(std::move(done));
      return Ok{};
    }
    Status<std::string> reload() override { return step("reload"); }
    std::optional<std::string> url() override { return address; }
    Status<std::string> close() override {
      if (failure) return Err(*failure);
      app_.note(declaration.label + " close");
      // This destroys the view itself, since the map owns it. Nothing after it may touch a member,
      // and the key is a copy because the label dies with the view.
      app_.views.erase(std::string(declaration.label));
      return Ok{};
    }
    void focus() override { app_.note(declaration.label + " focus"); }

   private:
    Status<std::string> step(std::string what) {
      if (failure) return Err(*failure);
      app_.note(declaration.label + " " + what);
      return Ok{};
    }
    RecordingApp& app_;

   public:
    app::ChildWebView declaration;
    std::optional<std::string> address;
    std::optional<std::string> failure;
    std::vector<std::function<void(std::string)>> pending;
  };

  RecordingApp() { runtime_.start(); }
  // The runtime is stopped in the body, while every member still exists, so a task that ends
  // during the stop can still use the log and the views.
  ~RecordingApp() override { runtime_.stop(); }

  app::Window* window(std::string_view label) override {
    return has_window && label == app::kMainWindow ? &window_ : nullptr;
  }
  void emit(std::string_view name, std::string payload) override { note("event " + std::string(name) + " " + payload); }
  void post(std::function<void()> work) override {
    // The work runs on the caller's own thread and is done when post returns. The lock is separate
    // from mutex_, so the work may call note(); it must not post again from the same thread, as
    // loop_ is not recursive.
    std::lock_guard hold(loop_);
    work();
  }
  Status<std::string> create_tray(app::TrayDeclaration declaration) override {
    if (tray_fails) return Err(std::string("the tray icon could not be created"));
    // A second tray replaces the first and destroys it, so pointers from tray() or recorded_tray()
    // end here. A failed creation leaves the earlier tray in place.
    tray_ = std::make_unique<RecordingTray>(*this, std::move(declaration));
    return Ok{};
  }
  app::Tray* tray(std::string_view id) override { return tray_ && tray_->declaration.id == id ? tray_.get() : nullptr; }
  RecordingTray* recorded_tray() { return tray_.get(); }
  // The fake dialog port: notes the request and answers `dialog_choices`,
  // else `dialog_choice`.
  void show_dialog(app::DialogRequest request, app::DialogDone done) override {
    {
      // Held only for the push: `done` runs after the lock is released and may itself call note()
      // or dialogs(), which take the same mutex.
      std::lock_guard hold(mutex_);
      dialogs_.push_back(request);
    }
    if (!dialog_choices.empty()) return done(dialog_choices);
    // With neither field set the answer is an empty list, which stands for a cancelled dialog.
    done(dialog_choice ? std::vector<std::filesystem::path>{*dialog_choice} : std::vector<std::filesystem::path>{});
  }
  std::vector<app::DialogRequest> dialogs() {
    std::lock_guard hold(mutex_);
    return dialogs_;
  }
  app::WebView* webview(std::string_view label) override {
    // The main view is not in `views`. It goes away together with the window when has_window is
    // false, so a test without a window loses both.
    if (label == app::kMainWindow) return has_window ? &main_view_ : nullptr;
    auto found = views.find(label);
    return found != views.end() ? found->second.get() : nullptr;
  }
  Status<std::string> create_child_webview(std::string_view window, app::ChildWebView view) override {
    if (create_failure) return Err(*create_failure);
    // A child is accepted only in the main window and under a label not yet in use; a refused one
    // leaves no note.
    if (window != app::kMainWindow || views.contains(view.label)) return Err(std::string("label taken"));
    note("create " + view.label + " " + view.url);
    // Copied first, because the same call moves `view` into the new RecordingView and the order in
    // which arguments are evaluated is not fixed.
    std::string label = view.label;
    views.emplace(std::move(label), std::make_unique<RecordingView>(*this, std::move(view)));
    return Ok{};
  }
  RecordingView* recorded_view(std::string_view label) {
    auto found = views.find(label);
    return found != views.end() ? found->second.get() : nullptr;
  }
  runtime::Runtime& runtime() override { return runtime_; }
  void exit(int code) override { note("exit " + std::to_string(code)); }
  void restart() override { note("restart"); }
  void notify(std::string_view title, std::string_view body, std::function<void(Status<std::string>)> done) override {
    // Noted before the outcome is chosen, so a notification scripted to fail appears in the log
    // too. `done` is called before notify returns.
    note("notify " + std::string(title) + " | " + std::string(body));
    if (notify_failure) {
      done(Err(*notify_failure));
      return;
    }
    done(Ok{});
  }
  // Counted apart from the log, so tests that compare the whole log need not list it.
  void revive_page() override { ++revived; }
  int revived = 0;
  // The desktop's reason every notification fails with, when set.
  std::optional<std::string> notify_failure;

  void note(std::string what) {
    std::lock_guard hold(mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    std::lock_guard hold(mutex_);
    return log_;
  }

  bool has_window = true;
  bool tray_fails = false;
  std::optional<std::string> create_failure;
  // std::less<> lets find and contains take a string_view without building a string.
  std::map<std::string, std::unique_ptr<RecordingView>, std::less<>> views;
  std::optional<std::filesystem::path> dialog_choice;
  std::vector<std::filesystem::path> dialog_choices;

 private:
  std::mutex mutex_;
  std::mutex loop_;  // one "main loop": posted work never runs twice at once
  std::vector<std::string> log_;
  std::vector<app::DialogRequest> dialogs_;
  // The window and the main view get the app while it is still being built; they may only store
  // the reference in their constructors.
  RecordingWindow window_{*this};
  RecordingView main_view_{*this, app::ChildWebView{.label = "main"}};
  std::unique_ptr<RecordingTray> tray_;
  runtime::Runtime runtime_{2, 2};
};

// The bridge key of the rig's page.
inline constexpr std::string_view kRigKey = "0123456789abcdef0123456789abcdef";

// Calls a command the way the page's bridge does and waits for the answer.
// A call from the main window's own page, unless another caller is named.
inline constexpr config::Caller kMainPage{"main", "main", config::Content::Local};
inline std::optional<main::Answer> call_page(app::App& app, const std::string& message,
                                             const config::Caller& caller = kMainPage,
                                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Shared with the callback, so an answer that comes after the time limit still finds a live
  // promise. A second answer would make set_value throw, as a promise takes one value.
  auto answered = std::make_shared<std::promise<main::Answer>>();
  auto future = answered->get_future();
  main::handle_page_message(app, message, caller, kRigKey,
                            [answered](main::Answer a) { answered->set_value(std::move(a)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline std::string command(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                           std::optional<std::string_view> key = kRigKey) {
  nlohmann::json message{{"cmd", name}, {"args", args}};
  // A nullopt key leaves the field out altogether, which differs from sending a wrong or an empty
  // key.
  if (key) message["key"] = *key;
  return json::write_compact(message);
}

// Takes plain text and encodes it as a JSON string, while value() expects text that is JSON
// already: a null answer is value("null"), a string needs its own quotes.
inline main::Answer rejected(std::string_view text) { return {false, json::string_text(text)}; }
inline main::Answer value(std::string json) { return {true, std::move(json)}; }

// Runs `body` in a forked child and gives what it answered, or "exit <n>"
// when the child ended otherwise (a body may _exit with its own code): for
// state a process keeps for its life (a session bus, a schema list).
inline std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text = body();
    [[maybe_unused]] auto n = ::write(out[1], text.data(), text.size());
    // _exit skips the destructors of static objects and the exit handlers the child inherited from
    // the test program, and does not flush copied stdio buffers a second time.
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads to the end before waiting for the child: a child blocked on a full pipe would otherwise
  // never exit. The end comes only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace tessivar::testing

namespace tessivar::main {
// Has to stand in the namespace of Answer, where GoogleTest finds it by argument-dependent lookup
// when an expectation fails.
inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "rejected ") << a.json; }
}  // namespace tessivar::main
