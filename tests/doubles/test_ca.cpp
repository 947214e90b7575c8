#include "doubles/test_ca.hpp"

#include <unistd.h>
#include <atomic>
#include <random>
#include <system_error>

namespace tessivar::doubles {
namespace {

struct CaFolder {
  std::filesystem::path dir;
  std::optional<TlsIdentity> ca;
  CaFolder() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() /
          ("tessivar-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) ca = make_test_ca(dir);
  }
  ~CaFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

CaFolder& folder() {
  static CaFolder f;
  return f;
}

}  // namespace

const TlsIdentity* shared_test_ca() {
  CaFolder& f = folder();
  return f.ca ? &*f.ca : nullptr;
}

std::optional<TlsIdentity> shared_server_cert(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips) {
  const TlsIdentity* ca = shared_test_ca();
  if (ca == nullptr) return std::nullopt;
  static std::atomic<int> counter{0};
  auto dir = folder().dir / ("server-" + std::to_string(counter.fetch_add(1)));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return make_server_cert(dir, *ca, dns_names, ips);
}

}  // namespace tessivar::doubles
