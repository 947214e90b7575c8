// The bare baselines' listener on the engine's runtime: 127.0.0.1 on a free
// port, printed on stdout, and each accepted connection its own strand and
// session. Shared by the HTTP load baseline and the media file baseline.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <iostream>
#include <thread>

namespace bare {

// Serves until the process is killed; `session(socket)` is the awaitable
// that answers one connection.
template <class Session>
[[noreturn]] void serve_forever(Session session) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  tessivar::runtime::Runtime rt;
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  auto listen = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                         asio::as_tuple(asio::use_awaitable));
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
