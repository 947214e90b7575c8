// The baseline of the HTTP load run: Beast on the same runtime, one
// coroutine per connection, a fixed small JSON body, no guard and no router.
// Prints its port, then serves until killed.
#include "bare_session.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <iostream>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    tessivar::runtime::spawn(ex, bare::session(std::move(socket)), "bare session");
  }
}

}  // namespace

int main() {
  tessivar::runtime::Runtime rt;
  tcp::acceptor acceptor(rt.io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  tessivar::runtime::spawn(rt.io().get_executor(), listen(acceptor), "bare listener");
  rt.start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
