// Test helper: a virtual X display (Xvfb on a display number it picks
// itself) with a session bus of its own, for the window tests. Both are
// started children, ended by pid with the object; the bus's socket lives in
// a folder of the object's, so a bus ended by a kill leaves nothing behind.
#pragma once

#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace tessivar::testing {

struct VirtualDisplay {
  TempDir bus_folder;  // first, so it goes after the bus
  Started xvfb;
  Started bus;
  std::string display;      // ":<n>"
  std::string bus_address;  // DBUS_SESSION_BUS_ADDRESS
};

// The program's path on PATH, or nothing.
inline std::optional<std::filesystem::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The first line a child writes to its standard output, within the limit.
inline std::string first_line(Started& child, std::chrono::milliseconds limit) {
  std::string out = read_until(
      child.child.stdout_pipe.get(), [](const std::string& s) { return s.find('\n') != std::string::npos; }, limit);
  return out.substr(0, out.find('\n'));
}

// Started into `into`; false (and a test failure) when it could not start.
inline bool start_into(Started& into, const process::SpawnOptions& o) {
  auto c = process::spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  if (c) into.child = std::move(*c);
  return static_cast<bool>(c);
}

// A session bus of its own in `into`, listening in `folder` (the default
// session address puts its socket in /tmp, where a killed bus leaves it),
// its address in `address`; false (and `why` says so) when dbus-daemon is
// missing or does not start.
inline bool start_session_bus(Started& into, const std::filesystem::path& folder, std::string& address,
                              std::string& why) {
  auto bus = on_path("dbus-daemon");
  if (!bus) {
    why = "dbus-daemon is not installed";
    return false;
  }
  process::SpawnOptions b;
  b.program = *bus;
  b.args = {"--session", "--nofork", "--nopidfile", "--print-address=1", "--address=unix:dir=" + folder.string()};
  b.out = process::Stdio::pipe();
  if (start_into(into, b)) address = first_line(into, std::chrono::seconds(30));
  if (address.empty()) why = "dbus-daemon did not name its address";
  return !address.empty();
}

// A screen of `width` x `height`; nothing (and `why` says so) when a
// program is missing or does not start. The server never resets: by
// default it does when its last client leaves, and a client connecting
// meanwhile (a window manager starting while a probe disconnects) is
// turned away.
inline std::unique_ptr<VirtualDisplay> start_virtual_display(std::string& why, int width = 1400, int height = 1000) {
  auto xvfb = on_path("Xvfb");
  auto bus = on_path("dbus-daemon");
  if (!xvfb || !bus) {
    why = !xvfb ? "Xvfb is not installed" : "dbus-daemon is not installed";
    return nullptr;
  }
  auto d = std::make_unique<VirtualDisplay>();
  process::SpawnOptions x;
  x.program = *xvfb;
  x.args = {"-displayfd", "1",   "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
            "-nolisten",  "tcp", "-noreset"};
  x.out = process::Stdio::pipe();
  std::string number;
  if (start_into(d->xvfb, x)) number = first_line(d->xvfb, std::chrono::seconds(30));
  if (number.empty()) {
    why = "Xvfb did not name its display";
    return nullptr;
  }
  d->display = ":" + number;
  if (!start_session_bus(d->bus, d->bus_folder.path(), d->bus_address, why)) return nullptr;
  return d;
}

}  // namespace tessivar::testing
