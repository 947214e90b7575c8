// The bare baselines' listener on the engine's runtime: 127.0.0.1 on a free
// port, printed on stdout, and each accepted connection its own strand and
// session. Shared by the HTTP load baseline and the media file baseline.
// Threaded as the engine's server is: the accept loop on the first I/O
// thread, the connections handed in turn to the others (all of them when
// there is one), so a ratio against it measures the work per request and not
// how many threads serve.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

namespace bare {

// Serves until the process is killed; `session(socket)` is the awaitable
// that answers one connection.
template <class Session>
[[noreturn]] void serve_forever(Session session) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tessivar::runtime::Runtime rt;
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::vector<asio::any_io_executor> spread = rt.threads();
  if (spread.size() > 1) spread.erase(spread.begin());
  std::size_t next = 0;
  std::cout << acceptor.local_endpoint().port() << std::endl;
  auto listen = [&]() -> asio::awaitable<void> {
    for (;;) {
      asio::any_io_executor thread = spread[next % spread.size()];
      ++next;
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(thread), asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      auto ex = socket.get_executor();
      tessivar::runtime::spawn(ex, session(std::move(socket)), "bare session");
    }
  };
  tessivar::runtime::spawn(rt.io().get_executor(), listen(), "bare listener");
  rt.start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace bare
