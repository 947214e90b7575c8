// The hub connection tests' rig: a temp HOME, the engine port on a free
// port, the sign-in and backend addresses and the session bus pointed where
// nothing answers (so real engines started here reach only loopback), and,
// after each test, the end of whatever still listens on the port: engines
// the hub starts are detached and would outlive a failed test.
#pragma once

#include "base/programs.hpp"
#include "clients/clients.hpp"
#include "connect/connect.hpp"
#include "doubles/fake_engine.hpp"
#include "paths/paths.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"
#include "support/free_port.hpp"
#include "support/http_client.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef TESSIVAR_ENGINE_BIN
#error "the build names the engine program"
#endif
#ifndef TESSIVAR_FAKE_ENGINE_BIN
#error "the build names the fake engine program"
#endif

namespace tessivar::connect {

// Readable outcomes in the tests' failure messages.
inline void PrintTo(const NotRunning&, std::ostream* os) { *os << "NotRunning"; }
inline void PrintTo(const Proved&, std::ostream* os) { *os << "Proved"; }
inline void PrintTo(const Outdated& o, std::ostream* os) { *os << "Outdated(" << o.note << ", " << o.running << ")"; }
inline void PrintTo(const Refused& r, std::ostream* os) { *os << "Refused(" << r.reason << ")"; }
inline void PrintTo(const EngineConnection& c, std::ostream* os) { *os << "{" << c.base_url << ", " << c.app << "}"; }

}  // namespace tessivar::connect

namespace tessivar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short pauses, so a wait ends soon after the engine is up, and long limits:
// a sanitizer build on a loaded machine can take seconds to start and to
// answer, where the hub's own limits would take it for no engine at all.
inline connect::ConnectTiming quick_timing() {
  return {.ping_timeout = 10s,
          .start_pause = 50ms,
          .start_pings = 600,
          .release_pause = 50ms,
          .release_pings = 200,
          .version_limit = 30s};
}

// A copy of the fake engine under the engine's program name (not a symbolic
// link: the kernel names a process by the file it was started from).
inline fs::path copy_fake_engine(const fs::path& folder, std::string_view name = programs::kEngine) {
  fs::create_directories(folder);
  fs::path target = folder / name;
  fs::copy_file(TESSIVAR_FAKE_ENGINE_BIN, target, fs::copy_options::overwrite_existing);
  return target;
}

// The same as a hard link where the folders allow one: a name of its own at
// no copying cost, for a program nobody changes (its file is the build's).
inline fs::path link_fake_engine(const fs::path& folder, std::string_view name = programs::kEngine) {
  fs::create_directories(folder);
  fs::path target = folder / name;
  std::error_code ec;
  fs::remove(target, ec);
  fs::create_hard_link(TESSIVAR_FAKE_ENGINE_BIN, target, ec);
  return ec ? copy_fake_engine(folder, name) : target;
}

class ConnectTest : public ::testing::Test {
 protected:
  void TearDown() override { end_listeners(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  fs::path engine_dir() const { return home.path() / ".tessivar" / "engine"; }
  fs::path work(const std::string& name) const { return home.path() / "work" / name; }

  // The hub's client record, made as the hub makes it.
  std::string hub_secret() {
    auto client = clients::ClientRegistry(paths::clients_dir()).register_app("hub", false);
    EXPECT_TRUE(client);
    return client ? client->secret : std::string();
  }

  // A build the hub can find: <engine folder>/bin/<version>/tessivar-engine.
  fs::path install_build(const std::string& version) { return link_fake_engine(engine_dir() / "bin" / version); }

  // `program serve` with the test's environment and `env` on top.
  Started serve(const fs::path& program, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    process::SpawnOptions options;
    options.program = program;
    options.args = {"serve"};
    options.env = std::move(env);
    return start(options);
  }

  // Whether the child is the one listening on the port, within the limit,
  // and has answered once: a first answer of a sanitizer build under load
  // can take longer than the hub's ping waits.
  bool listens(const Started& started, std::chrono::milliseconds limit = 30s) {
    if (!eventually([&] { return platform::port_owner(port) == started.child.pid(); }, limit)) return false;
    return call(port, {"GET", "/engine/v1/ping", {}, {}, {}, {}}).status == 200;
  }

  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    return run_task(io, std::move(task), 60s);
  }
  // A task without a value; false when it did not end in time.
  bool finish(boost::asio::awaitable<void> task) { return run(ended(std::move(task))).has_value(); }

  // Lets the work left on the runtime (the reapers of started engines) run
  // until it is done or `limit` passes.
  void drain(std::chrono::milliseconds limit = 10s) {
    io.restart();
    io.run_for(limit);
  }

  // The tasks' runtime; the reapers of engines the hub starts stay on it.
  boost::asio::io_context io;
  TempHome home;
  // Claimed for this test process and outside the range the kernel hands
  // out for port 0: another test's listener or client never takes it
  // between the pick and the engine's bind.
  const std::uint16_t port = claim_free_port();
  ScopedEnv port_env{"TESSIVAR_ENGINE_PORT", std::to_string(port)};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-session-bus").string()};
  ScopedEnv backend{"TESSIVAR_BACKEND_URL", "http://127.0.0.1:9"};
  ScopedEnv identity{"TESSIVAR_AUTH0_DOMAIN", "127.0.0.1:9"};
  ScopedEnv portal{"TESSIVAR_PORTAL_URL", "http://127.0.0.1:9"};
  ScopedEnv no_exe{"TESSIVAR_ENGINE_EXE", nullptr};

 private:
  static boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }
  // Whatever listens on the test's port now is an engine this test started
  // (the test binary's own listeners are gone with their test).
  void end_listeners() {
    for (int i = 0; i < 100; ++i) {
      auto owner = platform::port_owner(port);
      if (!owner || *owner == static_cast<std::uint32_t>(::getpid())) return;
      process::kill_tree(*owner);
      std::this_thread::sleep_for(20ms);
    }
  }
};

}  // namespace tessivar::testing
