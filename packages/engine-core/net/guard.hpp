// net_guard: the outbound connection guard. The features that reach
// addresses outside the machine put each host to it with a purpose label,
// and build their HTTP clients from its builder, whose redirect rule checks
// every hop and bounds the chain. Owns the host policy slot and the
// in-memory connection log of this process.
#pragma once

#include "base/result.hpp"
#include "net/http_client.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::net_guard {

// Purpose labels, passed exactly as written.
inline constexpr std::string_view kWebPage = "Web page";
inline constexpr std::string_view kModelDownload = "Model download";
inline constexpr std::string_view kModelRuntimeDownload = "Model runtime download";
inline constexpr std::string_view kReleaseCheck = "Release check";
inline constexpr std::string_view kModelEndpoint = "Model endpoint";
inline constexpr std::string_view kDarovoTelegram = "Darovo Telegram";
inline constexpr std::string_view kImagePackDownload = "Image pack download";
inline constexpr std::string_view kCreationDownload = "Creation download";

inline constexpr std::size_t kLogCapacity = 300;

// One record of the connection log.
struct ConnectionAttempt {
  std::string host;  // exactly as the caller passed it
  std::string purpose;
  std::uint64_t at = 0;  // Unix ms; 0 for a clock before 1970
  bool allowed = false;
};

// Decides host by host; called from any thread with a lower-cased host.
using HostPolicy = std::function<bool(const std::string& host)>;

// localhost, *.localhost, ::1 and 127.0.0.0/8, brackets ignored.
bool is_loopback(std::string_view host);

bool policy_allows(std::string_view host);

// Failures carry the message for the user.
Status<std::string> check_host(std::string_view host, std::string_view purpose);
Status<std::string> check_url(std::string_view url, std::string_view purpose);

// The rule of guarded clients: at most nine redirects, every target's host
// checked like a first address.
Status<std::string> redirect_check(std::string_view purpose, const net::Url& target,
                                   const std::vector<std::string>& chain);

net::ClientBuilder client_builder(std::string_view purpose);

#ifdef TESSIVAR_TEST_HOOKS
// Test hooks: nothing in the system fills the slot or reads the log back.
void set_host_policy(std::shared_ptr<const HostPolicy> policy);
std::vector<ConnectionAttempt> connection_log();
void clear_connection_log();
#endif

}  // namespace tessivar::net_guard
