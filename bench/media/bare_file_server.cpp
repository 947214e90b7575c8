// The baselines of the media run: Beast on the same runtime, one coroutine
// per connection, no guard and no router, every GET answered with the one
// file named on the command line. "/pieces" sends it as the engine does, a
// Content-Length head and then 256 KiB reads written one by one, but read
// on the serving thread; any other path goes through Beast's own file body
// (4 KiB reads). Prints its port, then serves until killed.
#include "http/bare_listener.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::tcp_stream;

namespace {

asio::awaitable<bool> send_file_body(tcp_stream& stream, const std::string& file, bool keep_alive) {
  http::response<http::file_body> res{http::status::ok, 11};
  boost::beast::error_code ec;
  res.body().open(file.c_str(), boost::beast::file_mode::scan, ec);
  if (ec) co_return false;
  res.set(http::field::content_type, "application/octet-stream");
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [wec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !wec;
}

asio::awaitable<bool> send_pieces(tcp_stream& stream, const std::string& file, bool keep_alive) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) co_return false;
  std::fseek(f.get(), 0, SEEK_END);
  auto size = static_cast<std::uint64_t>(std::ftell(f.get()));
  std::rewind(f.get());
  http::response<http::empty_body> res{http::status::ok, 11};
  res.set(http::field::content_type, "application/octet-stream");
  res.content_length(size);
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  std::vector<char> piece(256 * 1024);
  for (std::size_t got; (got = std::fread(piece.data(), 1, piece.size(), f.get())) > 0;) {
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(piece.data(), got), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_media_bare <file>\n";
    return 2;
  }
  std::string file = argv[1];
  bare::serve_forever([&file](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
    tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      bool sent = req.target() == "/pieces" ? co_await send_pieces(stream, file, req.keep_alive())
                                            : co_await send_file_body(stream, file, req.keep_alive());
      if (!sent || !req.keep_alive()) co_return;
    }
  });
}
