/*
 * Decides whether a connection to a host may go ahead and keeps a log of the decisions. A URL
 * check parses down to a host check, which lets loopback through, asks the installed policy about
 * other hosts and records the answer. Clients built here run the same host check on redirects. The
 * policy and the log are process-wide, each behind its own mutex.
 */
#include "net/guard.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>

namespace tessivar::net_guard {
namespace {

struct Log {
  std::mutex mutex;
  std::deque<ConnectionAttempt> records;
};
Log& log() {
  // Never freed, so a connection checked while statics are being destroyed still finds a live
  // mutex.
  static Log* l = new Log();
  return *l;
}

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<const HostPolicy> policy;
};
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

void record(std::string_view host, std::string_view purpose, bool allowed) {
  auto& l = log();
  std::lock_guard lock(l.mutex);
  l.records.push_back({std::string(host), std::string(purpose), now_ms(), allowed});
  while (l.records.size() > kLogCapacity) l.records.pop_front();
}

}  // namespace

// Brackets are stripped first, so "[::1]" is compared as "::1"; a host that is empty after that is
// not loopback.
bool is_loopback(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return false;
  auto h = ascii::lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // inet_pton takes exactly the dotted-decimal form for IPv4 (four parts,
  // no octal or hex), so "127.evil.example" stays a name.
  unsigned char addr[16];
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static constexpr unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(addr, addr + 16, kLoop6);
  }
  return inet_pton(AF_INET, h.c_str(), addr) == 1 && addr[0] == 127;
}

bool policy_allows(std::string_view host) {
  if (is_loopback(host)) return true;
  std::shared_ptr<const HostPolicy> policy;
  {
    // Held only to copy the pointer: the policy then runs unlocked, and the copy keeps it alive if
    // another thread replaces it meanwhile.
    std::shared_lock lock(slot().mutex);
    policy = slot().policy;
  }
  if (!policy || !*policy) return true;
  return (*policy)(ascii::lower(host));
}

Status<std::string> check_host(std::string_view host, std::string_view purpose) {
  // Returns before record(), so loopback connections never appear in the log.
  if (is_loopback(host)) return Ok{};
  bool allowed = policy_allows(host);
  record(host, purpose, allowed);
  if (allowed) return Ok{};
  return Err("This app does not connect to " + std::string(host) + ". The connection was blocked.");
}

Status<std::string> check_url(std::string_view url, std::string_view purpose) {
  auto parsed = net::Url::parse(url);
  if (!parsed) return Err("Invalid address: " + std::string(net::url_error_text(parsed.error())));
  return check_host(parsed->host(), purpose);
}

Status<std::string> redirect_check(std::string_view purpose, const net::Url& target,
                                   const std::vector<std::string>& chain) {
  // The default rule goes first; a redirect it refuses never reaches the host policy or the log.
  if (auto within = net::default_redirect_rule(target, chain); !within) return within;
  return check_host(target.host(), purpose);
}

net::ClientBuilder client_builder(std::string_view purpose) {
  net::ClientBuilder b;
  // The label is an owned copy, since the rule can run after the caller's purpose text is gone.
  b.redirect_rule([label = std::string(purpose)](const net::Url& target, const std::vector<std::string>& chain) {
    return redirect_check(label, target, chain);
  });
  return b;
}

#ifdef TESSIVAR_TEST_HOOKS
void set_host_policy(std::shared_ptr<const HostPolicy> policy) {
  std::unique_lock lock(slot().mutex);
  slot().policy = std::move(policy);
}

std::vector<ConnectionAttempt> connection_log() {
  std::lock_guard lock(log().mutex);
  return {log().records.begin(), log().records.end()};
}

void clear_connection_log() {
  std::lock_guard lock(log().mutex);
  log().records.clear();
}
#endif

}  // namespace tessivar::net_guard
