// The shell operations the page calls, once the permission check has
// passed: the version, the window's theme, background and buttons, the
// drag-region script's two calls, notifications, and the updater's and the
// process's (self_update.cpp). Every other granted operation has no handler
// and is answered "not found" by the dispatcher.
#include "main/dispatch.hpp"

#include "config/config.hpp"
#include "json/value.hpp"
#include "main/command_table.hpp"
#include "main/main.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

namespace tessivar::main {

namespace {

// Takes an array of three or four integers, or "#rrggbb" with an optional "aa"; without a fourth
// part alpha stays 255. [255,128,0] and "#ff8000" both give 255, 128, 0, 255.
std::optional<app::Colour> colour_of(const nlohmann::json& value) {
  if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The range is checked before the cast to a byte, which would turn 256 into 0. A float such
      // as 1.0 is refused too.
      if (!value[i].is_number_integer() || value[i].get<std::int64_t>() < 0 || value[i].get<std::int64_t>() > 255)
        return std::nullopt;
      parts[i] = static_cast<std::uint8_t>(value[i].get<std::int64_t>());
    }
    return app::Colour{parts[0], parts[1], parts[2], parts[3]};
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  std::uint8_t parts[4] = {0, 0, 0, 255};
  // Seven characters give pairs at offsets 1, 3 and 5; nine add the one at 7.
  for (std::size_t i = 0; 1 + 2 * i < text.size(); ++i) {
    const char* first = text.data() + 1 + 2 * i;
    auto [end, ec] = std::from_chars(first, first + 2, parts[i], 16);
    // from_chars stops quietly at the first bad character, so "fg" would pass as 15 without the
    // check on `end`.
    if (ec != std::errc() || end != first + 2) return std::nullopt;
  }
  return app::Colour{parts[0], parts[1], parts[2], parts[3]};
}

// A label that is missing or not a string means the main window; an unknown string is kept and
// ends in "window not found".
std::string label_of(const nlohmann::json& args) {
  auto label = args.find("label");
  return label != args.end() && label->is_string() ? label->get<std::string>() : std::string(app::kMainWindow);
}

// Runs `work` with the labelled window on the main loop, then answers.
void with_window(app::App& app, const nlohmann::json& args, const Responder& respond,
                 std::function<std::string(app::Window&)> work) {
  // The label is copied out now because `args` is only a reference and the work runs later. The
  // window is looked up inside the loop, as it may be gone by then. `app` is held by reference and
  // must outlive the posted work.
  app.post([&app, label = label_of(args), respond, work = std::move(work)] {
    app::Window* window = app.window(label);
    if (window == nullptr) {
      respond(reject("window not found"));
      return;
    }
    // `work` returns finished JSON text, so a step without a result returns "null" and not an
    // empty string.
    respond(answer(work(*window)));
  });
}

std::string text_field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Tries the names in turn. A branch that matches returns true even when it rejects the arguments,
// since the call is then answered or will be from the main loop; returning false would invite a
// second answer.
bool run_operation(app::App& app, std::string_view name, const nlohmann::json& args, const Responder& respond) {
  if (name == "plugin:app|version") {
    // An answer carries JSON, so the plain version text has to be quoted first.
    respond(answer(json::string_text(config::kVersion)));
    return true;
  }
  if (name == "plugin:window|set_theme") {
    auto value = args.find("value");
    // A missing or null value keeps System, which follows no explicit choice by the page.
    app::WindowTheme theme = app::WindowTheme::System;
    if (value != args.end() && *value == "light") theme = app::WindowTheme::Light;
    if (value != args.end() && *value == "dark") theme = app::WindowTheme::Dark;
    // System together with a non-null value means neither name matched, so "blue", 5 and even
    // "system" are rejected here, before any window is looked up.
    if (value != args.end() && !value->is_null() && theme == app::WindowTheme::System) {
      respond(reject("invalid args `value` for command `set_theme`: unknown theme " + json::write_compact(*value)));
      return true;
    }
    with_window(app, args, respond, [theme](app::Window& w) {
      w.set_theme(theme);
      return std::string("null");
    });
    return true;
  }
  if (name == "plugin:window|set_background_color") {
    auto value = args.find("value");
    // Parsed before posting, so a bad colour is refused at once, and the lambda carries its own
    // copy of the parsed one.
    auto colour = value != args.end() ? colour_of(*value) : std::nullopt;
    if (!colour) {
      respond(reject("invalid args `value` for command `set_background_color`: expected a colour"));
      return true;
    }
    with_window(app, args, respond, [c = *colour](app::Window& w) {
      w.set_background(c);
      return std::string("null");
    });
    return true;
  }
  using WindowStep = void (app::Window::*)();
  // Steps that take no arguments and return nothing share one path; another such step needs only a
  // row here. Two names lead to toggle_maximize.
  static constexpr std::pair<std::string_view, WindowStep> kSteps[] = {
      {"plugin:window|minimize", &app::Window::minimize},
      {"plugin:window|toggle_maximize", &app::Window::toggle_maximize},
      {"plugin:window|internal_toggle_maximize", &app::Window::toggle_maximize},
      {"plugin:window|close", &app::Window::close},
      {"plugin:window|start_dragging", &app::Window::start_dragging},
  };
  for (const auto& [step_name, step] : kSteps) {
    if (name != step_name) continue;
    with_window(app, args, respond, [step](app::Window& w) {
      (w.*step)();
      return std::string("null");
    });
    return true;
  }
  if (name == "plugin:window|is_maximized") {
    // Even this read goes through the main loop, and its text is a bare JSON boolean.
    with_window(app, args, respond, [](app::Window& w) { return std::string(w.is_maximized() ? "true" : "false"); });
    return true;
  }
  if (name == "plugin:notification|is_permission_granted") {
    respond(answer("true"));
    return true;
  }
  if (name == "plugin:notification|request_permission") {
    // The inner quotes make it a JSON string; a bare word would not be valid JSON.
    respond(answer("\"granted\""));
    return true;
  }
  if (name == "plugin:notification|notify") {
    auto options = args.find("options");
    // The texts may sit in `options` or directly in the arguments: {"title":"Hi"} alone gives the
    // title "Hi" and an empty body. If `options` is there but is not an object, both texts are
    // empty.
    const nlohmann::json& o = options != args.end() ? *options : args;
    // Answered once the desktop took it or said why not: a notification
    // nobody can show is never reported as sent.
    app.notify(text_field(o, "title"), text_field(o, "body"),
               [respond](Status<std::string> shown) { respond(shown ? answer("null") : reject(shown.error())); });
    return true;
  }
  // The last chance for a name: its result is passed on, so false here leaves the call unanswered
  // for the caller to deal with.
  return run_update_operation(app, name, args, respond);
}

}  // namespace tessivar::main
