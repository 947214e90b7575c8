// The window tests' rig: the hub program under a virtual display with a
// session bus, its test hook (commands through the page's bridge, scripts
// in the main page or a tab), xdotool for the window, and screenshots kept
// in the build tree with their colours counted.
#pragma once

#include "connect_rig.hpp"
#include "json/value.hpp"
#include "main/unix_socket.hpp"
#include "platform/proc_fs.hpp"
#include "support/virtual_display.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#ifndef TESSIVAR_HUB_BIN
#error "the build names the hub program"
#endif
#ifndef TESSIVAR_TEST_OUTPUT_DIR
#error "the build names the folder the screenshot is kept in"
#endif

namespace tessivar::testing {

// A script's answer through the test hook that is exactly true.
inline bool answers_true(const std::optional<nlohmann::json>& answer) {
  return answer == nlohmann::json{{"ok", true}, {"value", true}};
}

// What a short program printed and how it ended.
struct ToolRun {
  std::optional<process::ExitStatus> status;
  std::string out;
};

inline ToolRun run_tool(const std::string& program, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> environment = {},
                        process::Stdio out = process::Stdio::pipe()) {
  process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(environment);
  o.out = out;
  Started tool = start(o);
  ToolRun run;
  if (o.out.kind == process::Stdio::Kind::Pipe)
    run.out = read_until(
        tool.child.stdout_pipe.get(), [](const std::string&) { return false; }, 30s);
  run.status = tool.child.wait_for(30s);
  return run;
}

// The distinct colours of a binary PPM picture (one or two bytes a sample,
// as its largest value says); none when it is no such picture.
// A binary PPM picture: its size and its samples (one or two bytes each, as
// its largest value says); none when it is no such picture.
struct PpmPicture {
  long width = 0, height = 0;
  std::size_t sample = 1;
  std::string pixels;
  // The pixel at (x, y) as 0xRRGGBB from each sample's high byte.
  std::uint32_t rgb(long x, long y) const {
    const std::size_t at = (static_cast<std::size_t>(y * width + x)) * 3 * sample;
    std::uint32_t colour = 0;
    for (std::size_t b = 0; b < 3 * sample; b += sample)
      colour = colour << 8 | static_cast<unsigned char>(pixels[at + b]);
    return colour;
  }
};

inline std::optional<PpmPicture> read_ppm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  long max = 0;
  PpmPicture picture;
  in >> magic >> picture.width >> picture.height >> max;
  in.get();
  if (magic != "P6" || picture.width <= 0 || picture.height <= 0 || max <= 0 || max > 65535) return std::nullopt;
  picture.sample = max > 255 ? 2 : 1;
  picture.pixels.assign(static_cast<std::size_t>(picture.width * picture.height) * 3 * picture.sample, '\0');
  if (!in.read(picture.pixels.data(), static_cast<std::streamsize>(picture.pixels.size()))) return std::nullopt;
  return picture;
}

// The colours of a binary PPM picture, each as its samples' bytes, or with
// `eight_bits` as 0xRRGGBB from each sample's high byte; none when it is no
// such picture.
inline std::optional<std::set<std::uint64_t>> ppm_colour_set(const fs::path& file, bool eight_bits = false) {
  auto picture = read_ppm(file);
  if (!picture) return std::nullopt;
  const std::string& pixels = picture->pixels;
  const std::size_t sample = picture->sample;
  std::set<std::uint64_t> colours;
  for (std::size_t i = 0; i + 3 * sample <= pixels.size(); i += 3 * sample) {
    std::uint64_t colour = 0;
    for (std::size_t b = 0; b < 3 * sample; b += eight_bits ? sample : 1)
      colour = colour << 8 | static_cast<unsigned char>(pixels[i + b]);
    colours.insert(colour);
  }
  return colours;
}

// How many distinct colours the picture has.
inline std::optional<std::size_t> ppm_colours(const fs::path& file) {
  auto colours = ppm_colour_set(file);
  if (!colours) return std::nullopt;
  return colours->size();
}

class HubWindowTest : public ConnectTest {
 protected:
  void SetUp() override {
    std::string why;
    display = start_virtual_display(why);
    if (!display) {
      if (why == "Xvfb is not installed")
        GTEST_SKIP() << why << ": the window tests need it (scripts/setup installs it)";
      FAIL() << why;
    }
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
    // The engine's setup is recorded as done, so the page's first-run
    // setup stays closed over the screens under test; the setup's own
    // test removes the file.
    fs::create_directories(engine_dir());
    fs::permissions(home.path() / ".tessivar", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(engine_dir(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(setup_file()) << R"({"done":true,"path":"local","at":1})";
  }

  fs::path setup_file() const { return engine_dir() / "setup.json"; }

  std::vector<std::pair<std::string, std::optional<std::string>>> hub_env() const {
    return {{"DISPLAY", display->display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"DBUS_SESSION_BUS_ADDRESS", display->bus_address},
            {"XDG_RUNTIME_DIR", run_dir.string()},
            {"TESSIVAR_HUB_TEST_SOCKET", hook_path.string()},
            {"TESSIVAR_ENGINE_EXE", TESSIVAR_ENGINE_BIN}};
  }

  // The hub, with `more` set in its environment beside the rig's.
  Started start_hub(std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    process::SpawnOptions o;
    o.program = TESSIVAR_HUB_BIN;
    o.args = std::move(args);
    o.env = hub_env();
    o.env.insert(o.env.end(), more.begin(), more.end());
    o.err = process::Stdio::append_to(home.path() / "hub.err");
    return start(o);
  }

  // One request of the test hook and its answer, parsed.
  std::optional<nlohmann::json> hook(const nlohmann::json& request) {
    int fd = -1;
    if (!eventually([&] { return (fd = main::connect_unix(hook_path)) >= 0; }, 60s)) return std::nullopt;
    std::optional<std::string> line;
    if (main::write_all(fd, json::write_compact(request) + "\n")) line = main::read_line(fd, 150'000);
    ::close(fd);
    if (!line) return std::nullopt;
    auto parsed = json::parse(*line);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  std::optional<nlohmann::json> js(const std::string& body) { return hook({{"js", body}}); }
  // A script in the view of that label, a browser tab's ("chat-browser-<tab>").
  std::optional<nlohmann::json> js_in(const std::string& view, const std::string& body) {
    return hook({{"js", body}, {"view", view}});
  }

  // The hub's window, visible or any.
  std::optional<unsigned long> window(bool visible) {
    std::vector<std::string> args = {"search"};
    if (visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", "^Tessivar Hub$"});
    ToolRun run = run_tool("xdotool", args, {{"DISPLAY", display->display}});
    if (!run.status || run.status->code != 0 || run.out.empty()) return std::nullopt;
    return std::stoul(run.out);
  }

  // The whole screen as a PNG in the build tree; its colours counted.
  std::optional<std::size_t> screenshot(const fs::path& png) {
    const fs::path xwd = home.path() / "screen.xwd", ppm = home.path() / "screen.ppm";
    fs::remove(ppm);
    auto shot = run_tool("xwd", {"-root", "-silent", "-display", display->display, "-out", xwd.string()}, {},
                         process::Stdio::null());
    shot_note = "xwd " + (shot.status ? std::to_string(shot.status->shell_code()) : std::string("running"));
    if (!shot.status || !shot.status->success()) return std::nullopt;
    auto converted = run_tool("xwdtopnm", {xwd.string()}, {}, process::Stdio::append_to(ppm));
    shot_note +=
        ", xwdtopnm " + (converted.status ? std::to_string(converted.status->shell_code()) : std::string("running"));
    if (!converted.status || !converted.status->success()) return std::nullopt;
    fs::remove(png);
    (void)run_tool("pnmtopng", {ppm.string()}, {}, process::Stdio::append_to(png));
    std::error_code ec;
    shot_note += ", " + std::to_string(fs::file_size(ppm, ec)) + " bytes of picture";
    last_shot = ppm;
    return ppm_colours(ppm);
  }

  // Whether the last screenshot shows the colour 0xRRGGBB (8-bit samples),
  // each channel within a few steps: the page's colours pass through the
  // compositor's conversions.
  bool last_shot_has(std::uint32_t rgb) {
    auto colours = ppm_colour_set(last_shot, true);
    if (!colours) return false;
    auto near = [](std::uint64_t a, std::uint64_t b) {
      for (int shift : {0, 8, 16}) {
        const int x = static_cast<int>((a >> shift) & 0xff), y = static_cast<int>((b >> shift) & 0xff);
        if (x - y > 4 || y - x > 4) return false;
      }
      return true;
    };
    for (std::uint64_t c : *colours)
      if (near(c, rgb)) return true;
    return false;
  }

  // The share of the last screenshot's pixels, inside the page's rectangle
  // (x, y, width, height in the page's pixels), that `keep` takes; none
  // without a shot or a window. The page fills the undecorated window, so
  // its origin is the window's.
  std::optional<double> last_shot_share(const std::array<long, 4>& rect,
                                        const std::function<bool(std::uint32_t)>& keep) {
    auto id = window(true);
    auto picture = read_ppm(last_shot);
    if (!id || !picture) return std::nullopt;
    ToolRun run =
        run_tool("xdotool", {"getwindowgeometry", "--shell", std::to_string(*id)}, {{"DISPLAY", display->display}});
    long left = -1, top = -1;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) left = std::stol(line.substr(2));
      if (line.rfind("Y=", 0) == 0) top = std::stol(line.substr(2));
    }
    if (left < 0 || top < 0) return std::nullopt;
    long kept = 0, all = 0;
    for (long y = top + rect[1]; y < top + rect[1] + rect[3] && y < picture->height; ++y)
      for (long x = left + rect[0]; x < left + rect[0] + rect[2] && x < picture->width; ++x, ++all)
        if (keep(picture->rgb(x, y))) ++kept;
    if (all == 0) return std::nullopt;
    return static_cast<double>(kept) / static_cast<double>(all);
  }

  ToolRun xdotool(std::vector<std::string> args) {
    return run_tool("xdotool", std::move(args), {{"DISPLAY", display->display}});
  }

  // The window's top left corner on the screen.
  std::optional<std::pair<int, int>> position(unsigned long id) {
    ToolRun run = xdotool({"getwindowgeometry", std::to_string(id)});
    std::smatch m;
    static const std::regex kPosition(R"(Position: (-?\d+),(-?\d+))");
    if (!std::regex_search(run.out, m, kPosition)) return std::nullopt;
    return std::pair{std::stoi(m[1]), std::stoi(m[2])};
  }

  // The centre of the page's element, on the screen.
  std::optional<std::pair<int, int>> centre(unsigned long id, const std::string& selector) {
    auto rect = js("const r = document.querySelector(" + json::string_text(selector) +
                   ")?.getBoundingClientRect(); return r ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / "
                   "2)] : null");
    auto at = position(id);
    if (!rect || !(*rect)["value"].is_array() || !at) return std::nullopt;
    return std::pair{at->first + (*rect)["value"][0].get<int>(), at->second + (*rect)["value"][1].get<int>()};
  }

  // A press of the pointer's button (1 primary, 3 secondary) on the element.
  bool click(unsigned long id, const std::string& selector, int button = 1) {
    auto at = centre(id, selector);
    if (!at) return false;
    ToolRun run = xdotool({"mousemove", "--sync", std::to_string(at->first), std::to_string(at->second), "click",
                           std::to_string(button)});
    return run.status && run.status->success();
  }

  // The engine program listens on the test's port.
  bool engine_listens() {
    return eventually(
        [&] {
          auto owner = platform::port_owner(port);
          auto exe = owner ? platform::read_proc_exe(static_cast<pid_t>(*owner)) : std::nullopt;
          return exe && platform::is_program(*exe, programs::kEngine);
        },
        60s);
  }

  std::unique_ptr<VirtualDisplay> display;
  std::string shot_note;
  fs::path last_shot;
  const fs::path run_dir = home.path() / "run";
  const fs::path hook_path = home.path() / "hook.sock";
};

}  // namespace tessivar::testing
