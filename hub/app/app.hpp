// app: the application handle every hub module is given. It names what the
// modules may ask of the window shell (the main window, events to the main
// page, the main loop, exit and relaunch) without a display library, so
// they build and test without one; the shell implements it.
#pragma once

#include "runtime/awaitable_fwd.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tessivar::runtime {
class Runtime;
}  // namespace tessivar::runtime

namespace tessivar::app {

// The label of the hub's one main window.
inline constexpr std::string_view kMainWindow = "main";

// A window of the shell. Called on the main loop only.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
};

class App {
 public:
  virtual ~App() = default;
  // The window of that label, or null. Main loop only.
  virtual Window* window(std::string_view label) = 0;
  // Sends one event to the main page (a JSON payload); any thread.
  virtual void emit(std::string_view name, std::string payload) = 0;
  // Runs `work` on the main loop, later; any thread.
  virtual void post(std::function<void()> work) = 0;
  // Where task commands and background work run.
  virtual runtime::Runtime& runtime() = 0;
  // Ends the main loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the program anew with its arguments, then exits with 0.
  virtual void restart() = 0;
};

// Runs `work` on the main loop and resumes the caller on its own executor
// once it has run: the one way a task reaches the window shell.
runtime::Task<void> on_main_loop(App& app, std::function<void()> work);

// Shows the window, un-minimizes it and gives it the focus, in that order;
// each step runs whatever the one before did.
void present(Window& window);

}  // namespace tessivar::app
