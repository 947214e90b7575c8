// doubles/release_host_double: a release host of downloads (the runtime's
// archive, pack files) on 127.0.0.1 over TLS with the shared test CA
// (doubles/test_ca). Each path serves what the test set for it: a body with
// or without a length, in slow pieces, cut off halfway, a status without a
// body, a redirect; a Range request gets 206 and the rest of the body
// unless the path is told to ignore ranges. It counts the requests of each
// path. Point curl at ca_file() with CURL_CA_BUNDLE.
#pragma once

#include "doubles/http_double.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivar::doubles {

// How one path answers.
struct ReleaseServing {
  ReleaseServing() = default;
  ReleaseServing(int s, std::string b, bool len = true, bool cut = false, int p = 1, std::chrono::milliseconds pa = {})
      : status(s), body(std::move(b)), length(len), cut_off(cut), pieces(p), pause(pa) {}
  int status = 200;
  std::string body;
  bool length = true;    // Content-Length, else chunked
  bool cut_off = false;  // closes after half of what it would send
  int pieces = 1;        // written in this many pieces, `pause` apart
  std::chrono::milliseconds pause{0};
  std::string redirect;  // a Location to send (302) instead
  bool ranges = true;    // a Range request gets 206; else the whole body with 200
  // A Range request gets 206 from this byte, whatever it asked (a host
  // that gets ranges wrong); its Content-Range says so.
  std::optional<std::size_t> range_from;
};

class ReleaseHostDouble {
 public:
  // A certificate for these names (and 127.0.0.1).
  explicit ReleaseHostDouble(const std::vector<std::string>& dns_names = {"localhost"});

  bool ok() const { return http_ != nullptr; }
  std::uint16_t port() const { return http_->port(); }
  // "https://<host>:<port><path>".
  std::string url(std::string_view path, std::string_view host = "localhost") const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // What `path` answers from now on; its count starts again at 0. A path
  // never set answers 404.
  void serve(const std::string& path, ReleaseServing serving);
  int requests(const std::string& path) const;
  std::vector<ReceivedRequest> received() const { return http_->received(); }

 private:
  void answer(const ReceivedRequest& request, Connection& c);

  std::filesystem::path ca_file_;
  mutable std::mutex mu_;
  std::map<std::string, ReleaseServing> serving_;
  std::map<std::string, int> requests_;
  std::unique_ptr<HttpDouble> http_;  // last: stopped before the maps go
};

}  // namespace tessivar::doubles
