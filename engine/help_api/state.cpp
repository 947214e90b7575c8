#include "help_api/state.hpp"

namespace tessivar::help_api {

Result<net::HttpClient*, std::string> HelpState::client(const boost::asio::any_io_executor& caller) {
  std::call_once(client_once_, [&] {
    // The library's defaults; each request brings its own time limit.
    auto made = net::ClientBuilder().build(executor_ ? executor_ : caller);
    if (made) client_.emplace(std::move(*made));
    else client_error_ = std::move(made).error().message;
  });
  if (!client_) return Err(client_error_);
  return &*client_;
}

}  // namespace tessivar::help_api
