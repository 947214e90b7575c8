// Start-up and the main window: flags, the screen argument, the slot, a
// second launch and the events to the page.
#include "base/ascii.hpp"
#include "main/main.hpp"

#include "base/programs.hpp"
#include "base/utf8.hpp"
#include "chat/chat.hpp"
#include "connect/connect.hpp"
#include "installs/installs.hpp"
#include "json/value.hpp"
#include "main/need.hpp"
#include "main/tray.hpp"
#include "platform/files.hpp"
#include "platform/proc_fs.hpp"
#include "runtime/runtime.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessivar::main {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScreenPrefix = "--screen=";

struct StartScreenSlot {
  std::mutex lock;
  std::optional<std::string> screen;
};

StartScreenSlot& start_screen_slot() {
  static StartScreenSlot* slot = new StartScreenSlot;
  return *slot;
}

std::atomic<app::App*> event_target{nullptr};

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end();
}

// Installs the engine copy beside the program's resources, when there is
// one.
boost::asio::awaitable<void> install_engine_copy() {
  auto resources = resource_dir();
  if (!resources) co_return;
  fs::path copy = *resources / "engine" / programs::kEngine;
  if (!platform::is_regular_file(copy, platform::LastLink::Refuse)) co_return;
  auto installed = co_await connect::install_bundled_engine(copy);
  if (!installed) std::fprintf(stderr, "engine install: %s\n", installed.error().c_str());
}

// How long the install of the engine copy waits for a first ask for the
// engine (the page asks once it has drawn its first screen) before it
// begins anyway: a page that never asks still gets the copy and the need
// watch.
constexpr std::chrono::seconds kCopyInstallFallback{10};

// Tells the install's end however the task ends, its frame destroyed
// unfinished included, so no engine start waits for it for good.
struct EndsCopyInstall {
  EndsCopyInstall() = default;
  EndsCopyInstall(const EndsCopyInstall&) = delete;
  EndsCopyInstall& operator=(const EndsCopyInstall&) = delete;
  ~EndsCopyInstall() { connect::end_copy_install(); }
};

// The need watch follows the install in the same task, so the copy is in
// place before the watch may start the engine.
boost::asio::awaitable<void> install_then_watch() {
  {
    EndsCopyInstall ends;
    co_await connect::copy_install_asked();
    co_await install_engine_copy();
  }
  co_await watch_engine_need();
}

boost::asio::awaitable<void> ask_copy_install_after(std::chrono::milliseconds pause) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(pause);
  co_await timer.async_wait(boost::asio::use_awaitable);
  connect::ask_copy_install();
}

}  // namespace

LaunchFlags launch_flags(const std::vector<std::string>& args) {
  return {has_arg(args, "--chat"), has_arg(args, "--hidden")};
}

std::optional<std::string> screen_arg(const std::vector<std::string>& args) {
  auto first = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                            [](const std::string& a) { return a.starts_with(kScreenPrefix); });
  if (first == args.end()) return std::nullopt;
  std::string_view name = std::string_view(*first).substr(kScreenPrefix.size());
  if (!std::all_of(name.begin(), name.end(), ascii::is_lower)) return std::nullopt;
  return std::string(name);
}

void set_start_screen(std::optional<std::string> screen) {
  std::lock_guard hold(start_screen_slot().lock);
  start_screen_slot().screen = std::move(screen);
}

std::optional<std::string> take_start_screen() {
  std::lock_guard hold(start_screen_slot().lock);
  return std::exchange(start_screen_slot().screen, std::nullopt);
}

std::optional<std::string> start_screen(const std::vector<std::string>& args, const LaunchFlags& flags) {
  if (flags.chat) return std::string("newchat");
  return screen_arg(args);
}

app::Window* hub_window(app::App& app) { return app.window(app::kMainWindow); }

void show_hub(app::App& app) {
  app::Window* window = hub_window(app);
  if (window == nullptr) return;
  app::present(*window);
  app.emit("hub:visible", "true");
}

void on_second_instance(app::App& app, const std::vector<std::string>& args, const fs::path&) {
  // Whoever launches again wants the hub back: a page that lost its web
  // process is loaded anew first.
  app.revive_page();
  if (launch_flags(args).chat) {
    if (auto opened = chat::open_new_chat(app); !opened)
      std::fprintf(stderr, "chat window: %s\n", opened.error().c_str());
    return;
  }
  show_hub(app);
  auto screen = screen_arg(args);
  if (!screen) return;
  std::string payload;
  json::append_string(payload, *screen);
  app.emit("hub:navigate", std::move(payload));
}

void set_event_target(app::App* app) { event_target.store(app); }

void emit(std::string_view name, std::string payload) {
  if (app::App* app = event_target.load()) app->emit(name, std::move(payload));
}

Status<std::string> setup(app::App& app, const LaunchFlags& flags) {
  if (auto tray = build_tray(app); !tray) return tray;
  const bool shown = flags.chat || !flags.hidden;
  if (shown) show_hub(app);
  auto ex = app.runtime().io().get_executor();
  // A shown window paints first: the install begins at the first ask for
  // the engine, which the page makes once it has drawn. Without a window
  // nothing is drawn, and it begins at once.
  connect::expect_copy_install();
  if (shown) {
    runtime::spawn(ex, ask_copy_install_after(kCopyInstallFallback), "engine copy install fallback");
  } else {
    connect::ask_copy_install();
  }
  runtime::spawn(ex, install_then_watch(), "engine need watch");
  runtime::spawn(ex, refresh_tray(app, *app.tray(kTrayId)->entry(kGroundEntry)), "tray refresh");
  return Ok{};
}

std::optional<fs::path> resource_dir() {
  auto self = platform::read_proc_exe(::getpid());
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path().parent_path() / "share" / "tessivar-hub";
}

std::vector<std::string> arguments_as_text(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  for (int i = 0; i < argc; ++i) args.push_back(utf8::make_valid(argv[i]));
  return args;
}

}  // namespace tessivar::main
