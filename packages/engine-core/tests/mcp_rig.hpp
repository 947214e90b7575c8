// A manager of MCP servers on a runtime of its own, with mcp.json in a temp
// folder and a subscription to its events, for the tests of the mcp module.
#pragma once

#include "mcp/manager.hpp"
#include "mcp/server.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "support/run_coro.hpp"
#include "support/started_child.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivar::testing {

class McpRig {
 public:
  explicit McpRig(mcp::McpTiming timing = {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)})
      : rt_(2, 2) {
    manager =
        std::make_shared<mcp::McpManager>(dir / "mcp.json", "0.1.32", bus, rt_.io().get_executor(), rt_.pool(), timing);
    rt_.start();
  }
  ~McpRig() {
    mcp::stop_all(*manager);
    // stop_all only kills the children; their exit watchers then fail the
    // requests still waiting, so the handshakes and readers end and let go
    // of their records and of the manager. Stopping the runtime before that
    // would leave a waiting request's frame holding its own record for good.
    eventually([&] { return manager.use_count() == 1; });
    manager.reset();
    rt_.stop();
  }
  McpRig(const McpRig&) = delete;
  McpRig& operator=(const McpRig&) = delete;

  // Runs the task on the manager's runtime and waits for its end.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return *start(std::move(task)).get();
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future).get();
  }
  // The same without waiting (a future needs a value it can default).
  template <class T>
  std::future<std::optional<T>> start(boost::asio::awaitable<T> task) {
    return start_future(rt_.io(), std::move(task));
  }

  // The same on the runtime's other thread, away from the manager's.
  template <class T>
  std::future<std::optional<T>> start_elsewhere(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.threads().back(), boxed(std::move(task)), boost::asio::use_future);
  }

  // Keeps the manager's thread busy from its return until it goes: what
  // runs there (the links' readers, the companion tasks) waits meanwhile.
  class Hold {
   public:
    explicit Hold(boost::asio::io_context& io) {
      std::promise<void> entered;
      auto in = entered.get_future();
      boost::asio::post(io, [entered = std::move(entered), released = release_.get_future()]() mutable {
        entered.set_value();
        released.wait();
      });
      in.wait();
    }
    ~Hold() { release_.set_value(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::promise<void> release_;
  };
  std::unique_ptr<Hold> hold_manager_thread() { return std::make_unique<Hold>(rt_.io()); }

  void write_file(const std::string& text) { std::ofstream(dir / "mcp.json", std::ios::binary) << text; }

  // The table as it is now (taken under its lock).
  std::map<std::string, std::shared_ptr<mcp::McpServer>> table() {
    return run([](std::shared_ptr<mcp::McpManager> m)
                   -> boost::asio::awaitable<std::map<std::string, std::shared_ptr<mcp::McpServer>>> {
      auto held = co_await m->lock_table();
      co_return std::map<std::string, std::shared_ptr<mcp::McpServer>>(held->begin(), held->end());
    }(manager));
  }

  std::vector<std::string> log_texts(const std::string& name) const {
    std::vector<std::string> texts;
    for (const auto& line : manager->log_lines(name)) texts.push_back(line.stream + ": " + line.text);
    return texts;
  }

  // The same without what the link adds for a child that does not speak the
  // protocol: the initialize line it was sent, and the handshake's failure
  // when such a child ends by itself.
  std::vector<std::string> log_texts_outside_link(const std::string& name) const {
    std::vector<std::string> texts;
    for (auto& text : log_texts(name))
      if (!text.starts_with("out: ") && !text.starts_with("system: Handshake failed: ")) texts.push_back(text);
    return texts;
  }

  // The kinds of the events published since the last call.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    while (auto r = events.try_read()) {
      if (auto* e = std::get_if<runtime::EngineEvent>(&*r)) kinds.push_back(e->kind);
    }
    return kinds;
  }

  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::eventually(done, limit);
  }

  static mcp::McpServer::State state_of(const mcp::McpServer& record) { return record.state.copy(); }

  TempDir dir;
  runtime::EventBus bus;
  runtime::EventSubscription events = runtime::subscribe(bus);
  std::shared_ptr<mcp::McpManager> manager;

 private:
  runtime::Runtime rt_;
};

}  // namespace tessivar::testing
