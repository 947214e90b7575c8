// The baseline of the HTTP load run: Beast on the same runtime, one
// coroutine per connection, a fixed small JSON body, no guard and no router.
// Prints its port, then serves until killed.
#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <iostream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"api":1,"engine":"tessivar","version":"0.1.32"})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    auto ex = socket.get_executor();
    tessivar::runtime::spawn(ex, session(std::move(socket)), "bare session");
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
