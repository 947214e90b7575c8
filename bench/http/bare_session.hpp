// The bare servers' one connection: requests read and answered with 200 and
// a fixed small JSON body, no guard and no router, until the peer closes.
// Shared by the HTTP load baseline and the start-up baseline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace bare {

inline boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  boost::beast::tcp_stream stream(std::move(socket));
  boost::beast::flat_buffer buffer;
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

}  // namespace bare
