/*
 * Checks the address helpers from the outside, mostly with tables of input and expected result.
 * The cases pair different spellings of one address, texts that look alike but differ, and
 * malformed texts that must be refused. Canonical forms are compared letter by letter, since one
 * address may have one spelling only; containment is checked on parsed values.
 */
#include "pkg/utils/net.h"

#include <gtest/gtest.h>

namespace {

// The last two rows compare equal texts and still expect false: SameIP needs both sides to parse,
// so a host name or an empty text is not even the same as itself.
TEST(NetTest, AddressesCompareAsParsedValues) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},        {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", "127.0.0.1", true},    {"::1", "0:0:0:0:0:0:0:1", true},
      {"10.0.0.1", "10.0.0.12", false},        {"10.0.0.1", "10.0.0.1 ", false},  // blanks make no address
      {"010.0.0.1", "10.0.0.1", false},                                           // nor do leading zeros
      {"host.example", "host.example", false}, {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::SameIP(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_TRUE(utils::IsIP("fe80::1"));
  EXPECT_FALSE(utils::IsIP("1.2.3.256"));
  EXPECT_FALSE(utils::IsIP("node-1"));
}

// The port is appended after a colon in each case; a host name fails the IPv6 parse and so passes
// through without brackets, like IPv4.
TEST(NetTest, DialTargetsBracketIPv6Only) {
  EXPECT_EQ(utils::JoinHostPort("10.0.0.2", 12380), "10.0.0.2:12380");
  EXPECT_EQ(utils::JoinHostPort("::1", 12380), "[::1]:12380");
  EXPECT_EQ(utils::JoinHostPort("fd00::2", 12380), "[fd00::2]:12380");
  EXPECT_EQ(utils::JoinHostPort("node-1.example", 12380), "node-1.example:12380");
}

// Each line carries more than the address: an index, an interface name, a scope and, for eth0, a
// broadcast address that must not show up in the result. The order of the lines is kept.
TEST(NetTest, ReadsTheAddressesOfIpAddr) {
  const char* out =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "1: lo    inet6 ::1/128 scope host \\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 10.0.0.12/24 brd 10.0.0.255 scope global eth0\\       valid_lft forever\n"
      "2: eth0    inet6 fe80::1/64 scope link \\       valid_lft forever preferred_lft forever\n";
  EXPECT_EQ(utils::AddressesOfIPAddr(out), (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.12", "fe80::1"}));
  EXPECT_TRUE(utils::AddressesOfIPAddr("").empty());
}

// A mapped address shrinks to IPv4 and hex digits become lower case, while a trailing blank or a
// leading zero is refused rather than tidied up.
TEST(NetTest, CanonicalText) {
  EXPECT_EQ(utils::CanonicalIP("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(utils::CanonicalIP("2001:DB8::1"), "2001:db8::1");
  EXPECT_EQ(utils::CanonicalIP("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(utils::CanonicalIP("10.0.0.5 "), std::nullopt);
  EXPECT_EQ(utils::CanonicalIP("010.0.0.5"), std::nullopt);
}

}  // namespace

namespace {

// What reaches a node's flow table must be an address or a network, written
// one way only.
TEST(NetTest, CidrTextsParseOrAreRefused) {
  // The mapped "/120" row counts IPv6 bits and so comes out as 120 - 96 = 24. The row with
  // ",priority=65535" shows that nothing may trail the length.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"10.0.0.0/24", "10.0.0.0/24"},
      {"10.0.0.5/24", "10.0.0.5/24"},  // host bits are kept
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"FD00::1/64", "fd00::1/64"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.0/120", "10.0.0.0/24"},
      {"10.0.0.0/024", nullptr},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/24 ", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/24,priority=65535", nullptr},
      {"any", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = utils::CanonicalCIDR(c.text);
    if (!c.canonical) {
      // A wrongly accepted text is printed with what it became.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
      continue;
    }
    // Must stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.canonical) << c.text;
  }
}

TEST(NetTest, PrefixesContainAddressesAsValues) {
  auto net = utils::ParseCIDR("10.0.0.0/24");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*utils::ParseIP("10.0.0.12")));
  EXPECT_FALSE(net->Contains(*utils::ParseIP("10.0.1.1")));
  auto one = utils::ParseCIDR("10.0.0.1");
  ASSERT_TRUE(one);
  // A bare address gets 128 bits, so all 16 bytes have to match.
  EXPECT_TRUE(one->Contains(*utils::ParseIP("10.0.0.1")));
  EXPECT_FALSE(one->Contains(*utils::ParseIP("10.0.0.12")));  // never a text prefix
  // Length 0 is held as 96 bits: just the mapped marker is compared, and each IPv4 address carries
  // it.
  EXPECT_TRUE(utils::ParseCIDR("0.0.0.0/0")->Contains(*utils::ParseIP("192.168.1.1")));
}

}  // namespace
