/*
 * Serves a test's downloads over TLS from a table of paths. A request is counted and its serving
 * copied under the lock, and the body is sent outside it, so slow pieces don't block serve() or
 * requests(). A redirect is looked at first, then a status other than 200, then the body,
 * shortened by a range where one applies.
 */
#include "doubles/release_host_double.hpp"

#include "base/ascii.hpp"
#include "doubles/test_ca.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace tessivar::doubles {
namespace {

// The start of "bytes=<n>-", when the request has one.
std::optional<std::uint64_t> range_start(const ReceivedRequest& request) {
  std::string range = request.header("Range");
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  // "bytes=500-" is 10 characters, so 3 are taken after the prefix: "500". A closed range such as
  // "bytes=0-99" was turned away above and gets the whole body.
  return ascii::parse_u64(std::string_view(range).substr(6, range.size() - 7));
}

}  // namespace

ReleaseHostDouble::ReleaseHostDouble(const std::vector<std::string>& dns_names) {
  const TlsIdentity* ca = shared_test_ca();
  if (ca == nullptr) return;
  ca_file_ = ca->cert;
  auto cert = shared_server_cert(dns_names, {"127.0.0.1"});
  if (!cert) return;
  http_ = std::make_unique<HttpDouble>([this](const ReceivedRequest& r, Connection& c) { answer(r, c); }, *cert);
}

std::string ReleaseHostDouble::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

void ReleaseHostDouble::serve(const std::string& path, ReleaseServing serving) {
  std::lock_guard lock(mu_);
  serving_[path] = std::move(serving);
  requests_[path] = 0;
}

int ReleaseHostDouble::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void ReleaseHostDouble::answer(const ReceivedRequest& request, Connection& c) {
  c.close_after();
  std::string path = request.target.substr(0, request.target.find('?'));
  ReleaseServing s;
  {
    std::lock_guard lock(mu_);
    ++requests_[path];
    auto it = serving_.find(path);
    if (it == serving_.end()) {
      c.reply(404, "Not Found");
      return;
    }
    s = it->second;
  }
  if (!s.redirect.empty()) {
    c.redirect(302, s.redirect);
    return;
  }
  if (s.status != 200) {
    c.reply(s.status, "Not Found");
    return;
  }
  int status = 200;
  Headers headers = {{"Content-Type", "application/octet-stream"}};
  std::string_view body = s.body;
  auto from = range_start(request);
  if (from && s.range_from) from = s.range_from;
  // A start at or past the end gets the whole body with 200. For 10 bytes from 4, the header reads
  // "bytes 4-9/10" and 6 bytes remain.
  if (from && s.ranges && *from < s.body.size()) {
    status = 206;
    headers.push_back({"Content-Range", "bytes " + std::to_string(*from) + "-" + std::to_string(s.body.size() - 1) +
                                            "/" + std::to_string(s.body.size())});
    body.remove_prefix(*from);
  }
  if (s.length && s.pieces == 1 && !s.cut_off) {
    c.reply(status, body, headers);
    return;
  }
  if (s.length) {
    // The full size is announced even when cut_off sends only half, so the client can tell that
    // the body is short.
    if (!c.start_sized(status, body.size(), headers)) return;
  } else if (!c.start_chunked(status, headers)) {
    return;
  }
  const std::size_t end = s.cut_off ? body.size() / 2 : body.size();
  // The +1 keeps the step above zero and covers the remainder: 10 bytes in 3 pieces go as 4, 4 and
  // 2. A count below 1 is taken as 1.
  const std::size_t step = end / static_cast<std::size_t>(std::max(s.pieces, 1)) + 1;
  for (std::size_t at = 0; at < end; at += step) {
    if (at > 0) std::this_thread::sleep_for(s.pause);
    std::string_view piece = body.substr(at, std::min(step, end - at));
    if (!(s.length ? c.write(piece) : c.chunk(piece))) return;
  }
  if (!s.cut_off && !s.length) c.end_chunked();
}

}  // namespace tessivar::doubles
