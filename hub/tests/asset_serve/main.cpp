// tessivar-asset-serve: the embedded page over loopback HTTP, for the
// browser tests. Answers every GET from the compiled asset table with the
// app scheme's lookup and content types, so Chromium loads the very bytes
// the hub serves. Prints its port on the first line of standard output and
// serves until standard input closes.
#include "assets/assets.hpp"
#include "doubles/http_double.hpp"

#include <unistd.h>

#include <cstdio>

int main() {
  using namespace tessivar;
  doubles::HttpDouble server([](const doubles::ReceivedRequest& request, doubles::Connection& connection) {
    std::string_view path = request.target;
    path = path.substr(0, path.find_first_of("?#"));
    auto asset = assets::get(path);
    if (!asset) {
      connection.reply(500, "the page is not in this build", {{"content-type", "text/plain"}});
      return;
    }
    connection.reply(200, asset->body,
                     {{"content-type", std::string(asset->content_type)}, {"cache-control", "no-store"}});
  });
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {}
  return 0;
}
