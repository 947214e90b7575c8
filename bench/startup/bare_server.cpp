// The start-up benchmark's baseline: a bare Beast server that links only
// Boost and OpenSSL (as the engine does, OpenSSL initialized at start) and
// answers every request with 200 and a small JSON body on one thread. It
// listens on TESSIVAR_ENGINE_PORT, as the engine does.
#include "http/bare_session.hpp"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <exception>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A failure ends the baseline loudly rather than vanishing.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), bare::session(std::move(socket)), rethrow);
  }
}

}  // namespace

int main() {
  OPENSSL_init_ssl(0, nullptr);
  const char* port = std::getenv("TESSIVAR_ENGINE_PORT");
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                           static_cast<unsigned short>(port ? std::atoi(port) : 0)));
  asio::co_spawn(io, listen(acceptor), rethrow);
  io.run();
}
