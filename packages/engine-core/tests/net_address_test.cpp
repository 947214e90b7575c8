// The address rules on tables of their own: prefixes of any bit length, the
// IPv6 forms judged by the IPv4 address they carry, and the name rules.
#include "net/address.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace tessivar::net {
namespace {

TEST(NetAddress, RangesOfAnyLengthAndEmbeddedIpv4) {
  // Prefixes that end inside a byte, on both families.
  static constexpr V4Range kV4[] = {{{100, 64, 0, 0}, 10}, {{198, 18, 0, 0}, 15}, {{1, 2, 3, 4}, 32}};
  // fe80 with 10 bits reaches up to febf, so fec0 is outside; fc with 7 bits takes in fd but not
  // fe.
  static constexpr V6Range kV6[] = {{{0xfe, 0x80}, 10}, {{0xfc}, 7}};
  static constexpr AddressRules kRules{kV4, kV6};
  const std::pair<std::string_view, bool> cases[] = {
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"100.63.255.255", true},
      {"198.19.0.1", false},
      {"198.20.0.1", true},
      {"1.2.3.4", false},
      {"1.2.3.5", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"fd00::1", false},
      {"fe00::1", true},
      {"::ffff:100.64.0.1", false},
      {"::ffff:100.128.0.1", true},
      {"64:ff9b::164.40.0.1", true},
      {"64:ff9b::6440:1", false},
      {"2002:6440:1::", false},
      {"2002:102:305::", true},
  };
  for (auto [text, expected] : cases) {
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public(*ip, kRules), expected) << text;
  }
  // With no ranges even loopback counts as public: is_public brings no table of its own for it.
  static constexpr AddressRules kNone{};
  EXPECT_TRUE(is_public(*IpAddress::parse("127.0.0.1"), kNone));
  // The local-use NAT64 prefix carries no address a table could judge.
  for (std::string_view text : {"64:ff9b:1::808:808", "64:ff9b:1:ab::", "64:ff9b:1:ffff:ffff:ffff:ffff:ffff"}) {
    // Refused under the empty table too, so the answer comes from the prefix and not from a range.
    EXPECT_FALSE(is_public(*IpAddress::parse(text), kNone)) << text;
    EXPECT_FALSE(is_public(*IpAddress::parse(text), kRules)) << text;
  }
  EXPECT_TRUE(is_public(*IpAddress::parse("64:ff9b:2::"), kNone));
  EXPECT_TRUE(is_public(*IpAddress::parse("64:ff9b::808:808"), kNone));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_FALSE(IpAddress::parse("1.2.3"));
}

TEST(NetAddress, NameRulesFoldCaseAndTrailingDots) {
  static constexpr std::string_view kWhole[] = {"localhost"};
  static constexpr std::string_view kSuffixes[] = {".local", ".home.arpa"};
  // The first member decides names without a dot: when true they are local whatever the lists say,
  // as "notlocal" shows.
  static constexpr NameRules kDotted{false, kWhole, kSuffixes};
  static constexpr NameRules kDotless{true, {}, kSuffixes};
  struct Case {
    std::string_view host;
    bool dotted, dotless;
  };
  // Trailing dots go before the dot test, so "LOCALHOST." is dotless and "..." ends up empty. A
  // suffix needs its leading dot: "home.arpa" does not end in ".home.arpa".
  const Case cases[] = {
      {"localhost", true, true},
      {"LOCALHOST.", true, true},
      {"a.localhost", false, false},
      {"printer.LOCAL", true, true},
      {"printer.local..", true, true},
      {"local", false, true},
      {"x.home.arpa", true, true},
      {"home.arpa", false, false},
      {"example.com", false, false},
      {"", false, true},
      {"...", false, true},
      {"notlocal", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_name(c.host, kDotted), c.dotted) << c.host;
    EXPECT_EQ(is_local_name(c.host, kDotless), c.dotless) << c.host;
  }
}

}  // namespace
}  // namespace tessivar::net
