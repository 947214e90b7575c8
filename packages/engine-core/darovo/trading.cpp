/*
 * Decides from host and method alone whether a web request may go out: trading_request_allowed
 * asks is_trading_host first and limits the method only on a match.
 */
#include "darovo/trading.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <string>

namespace tessivar::darovo::plan {

bool is_trading_host(std::string_view host) {
  std::string_view trimmed = utf8::trim_space(host);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string name = ascii::lower(trimmed);
  for (std::string_view domain : kTradingDomains) {
    if (name == domain) return true;
    // The dot before the suffix keeps names that merely end in the same letters from matching.
    if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

bool trading_request_allowed(std::string_view host, std::string_view method) {
  if (!is_trading_host(host)) return true;
  return ascii::iequals(method, "GET") || ascii::iequals(method, "HEAD");
}

}  // namespace tessivar::darovo::plan
