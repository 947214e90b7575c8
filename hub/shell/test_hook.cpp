/*
 * Answers one-line requests on a Unix socket with the state of the running hub or the result of a
 * script. A listener thread accepts connections and gives each its own thread, which reads a line,
 * picks the handler and writes the reply. Work on views and widgets is posted to the main loop
 * while the connection thread blocks on a shared ScriptResult. Without TESSIVAR_TEST_HOOKS only an
 * empty start function is built.
 */
#include "shell/test_hook.hpp"

#include "main/page.hpp"
#include "main/unix_socket.hpp"
#include "shell/gobject.hpp"
#include "shell/hub_app.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessivar::shell {

#ifdef TESSIVAR_TEST_HOOKS

namespace {

using namespace std::chrono_literals;

// A page that never loads, or a call that never settles, fails the test
// that waits for it rather than hanging it.
constexpr auto kPageLimit = 120s;
constexpr int kRequestMs = 10'000;

// The answer of one script, handed from the main loop to the connection.
struct ScriptResult {
  // Guards finished and text, which the main loop writes and a connection thread reads.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string text;
};

// Runs on the main loop once the script settles. Its data is a heap-held shared_ptr, so the result
// still exists when the waiting thread has already timed out and returned.
void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptResult>> shared = take_back<std::shared_ptr<ScriptResult>>(data);
  ErrorSlot error;
  Owned<JSCValue> value =
      own(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  std::string text;
  if (value != nullptr) {
    Text s(jsc_value_to_string(value.get()));
    // A string result arrives as its bare characters, without quotes, so a script must return JSON
    // text itself for the reply to be JSON.
    text = s != nullptr ? s.get() : "null";
  } else {
    text = "{\"ok\":false,\"error\":\"the script failed: ";
    text += error.message_or("no answer");
    text += "\"}";
  }
  {
    std::lock_guard hold((*shared)->mutex);
    (*shared)->text = std::move(text);
    (*shared)->finished = true;
  }
  (*shared)->done.notify_all();
}

// Has two waits in a row, for the page load and then for the answer, each up to 120 s, so a call
// can take about 240 s before it gives up.
std::string run_in_page(HubApp& app, main::HookScript script) {
  if (!app.wait_loaded(kPageLimit)) return "{\"ok\":false,\"error\":\"the page did not load\"}";
  auto result = std::make_shared<ScriptResult>();
  app.post([&app, script = std::move(script), result] {
    WebKitWebView* view = app.gtk_view(script.view);
    if (view == nullptr) {
      std::lock_guard hold(result->mutex);
      result->text = "{\"ok\":false,\"error\":\"no such view\"}";
      result->finished = true;
      result->done.notify_all();
      return;
    }
    // The body runs as an async function: it may use await, and a returned promise is settled
    // before on_script_done is called.
    webkit_web_view_call_async_javascript_function(view, script.body.c_str(), static_cast<gssize>(script.body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_done,
                                                   hand_over(std::make_unique<std::shared_ptr<ScriptResult>>(result)));
  });
  std::unique_lock hold(result->mutex);
  // The predicate covers an answer that came before this wait began, as well as spurious wake-ups.
  if (!result->done.wait_for(hold, kPageLimit, [&] { return result->finished; }))
    return "{\"ok\":false,\"error\":\"the page did not answer\"}";
  return result->text;
}

// The tray's or the window's state, read on the main loop.
std::string loop_state(HubApp& app, std::string (HubApp::*read)()) {
  // Shared rather than on the stack, because the posted work may still run after this function has
  // timed out.
  auto result = std::make_shared<ScriptResult>();
  app.post([&app, read, result] {
    std::lock_guard hold(result->mutex);
    result->text = (app.*read)();
    result->finished = true;
    result->done.notify_all();
  });
  std::unique_lock hold(result->mutex);
  if (!result->done.wait_for(hold, kPageLimit, [&] { return result->finished; })) return "null";
  return result->text;
}

void serve_connection(HubApp& app, int fd) {
  auto line = main::read_line(fd, kRequestMs);
  if (!line || !main::peer_is_own_user(fd)) {
    ::close(fd);
    return;
  }
  std::string reply;
  // Events are read on this thread; the other named states go through loop_state, since they
  // belong to the main loop.
  if (main::is_hook_request(*line, "events")) {
    reply = app.events_json();
  } else if (main::is_hook_request(*line, "tray")) {
    reply = loop_state(app, &HubApp::tray_json);
  } else if (main::is_hook_request(*line, "window")) {
    reply = loop_state(app, &HubApp::window_json);
  } else if (main::is_hook_request(*line, "dialog")) {
    reply = loop_state(app, &HubApp::dialog_json);
  } else if (main::is_hook_request(*line, "menu")) {
    reply = loop_state(app, &HubApp::menu_json);
  } else if (main::is_hook_request(*line, "page")) {
    reply = loop_state(app, &HubApp::page_json);
  } else if (auto script = main::hook_script(*line)) {
    reply = run_in_page(app, std::move(*script));
  } else {
    // The variable script is still in scope in this branch, where it holds the error.
    reply = "{\"ok\":false,\"error\":\"" + script.error() + "\"}";
  }
  (void)main::write_all(fd, reply + "\n");
  ::close(fd);
}

}  // namespace

void start_test_hook(HubApp& app) {
  const char* path = std::getenv("TESSIVAR_HUB_TEST_SOCKET");
  if (path == nullptr || *path == '\0') return;
  auto listener = main::listen_unix(path);
  if (!listener) {
    std::fprintf(stderr, "test hook: %s\n", listener.error().c_str());
    return;
  }
  // Lives as long as the process; each connection on a thread of its own,
  // so a slow command never holds up the next request.
  std::thread([&app, fd = *listener] {
    while (true) {
      // Close-on-exec keeps the connection out of programs the hub starts.
      int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        // These two errors concern a single attempt, so accepting goes on; any other ends the
        // listener thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The detached threads keep a reference to app, which works because run leaves through _exit
      // and never destroys it.
      std::thread(serve_connection, std::ref(app), peer).detach();
    }
  }).detach();
}

#else

void start_test_hook(HubApp&) {}

#endif

}  // namespace tessivar::shell
