// The checks and re-printing of request values that reach commands and
// flow texts.
#include "internal/agent/logic/node_network_whitelist/check.h"

#include <gtest/gtest.h>

#include "internal/agent/logic/node_network_whitelist/flows.h"

namespace agent::logic::node_network_whitelist {
namespace {

// Runs each accepted form of a netmask, the plain number, the dotted mask and the IPv6-mapped
// address, and each way to fail. Both ends of the range, 0 and 32, appear because the shift and
// the bit count have their edge cases there.
TEST(NetworkChecksTest, NetmasksAsNumbersOrMasks) {
  struct Case {
    const char* netmask;
    int prefix;  // -1: fails
    const char* failure;
  } cases[] = {
      {"24", 24, ""},
      {"255.255.255.0", 24, ""},
      {"255.255.240.0", 20, ""},
      {"0.0.0.0", 0, ""},
      {"0", 0, ""},
      {"255.255.255.255", 32, ""},
      {"::ffff:255.255.0.0", 16, ""},
      {"33", -1, "CIDR 33 out of range (0-32)"},
      {"-1", -1, "CIDR -1 out of range (0-32)"},
      {"255.0.255.0", -1, "invalid netmask: 255.0.255.0"},
      {"ffff::", -1, "invalid netmask: ffff::"},
      {"mask", -1, "invalid netmask format: mask"},
      {"", -1, "invalid netmask format: "},
  };
  for (const auto& c : cases) {
    auto got = ConvertNetmaskToCIDR(c.netmask);
    if (c.prefix >= 0) {
      // ASSERT leaves the test on a failure, so the next line does not read a value that is not
      // there.
      ASSERT_TRUE(got.Ok()) << c.netmask << ": " << got.Message();
      EXPECT_EQ(*got, c.prefix) << c.netmask;
    } else {
      // The exact text shows which check refused the value: "-1" parses as a number and fails on
      // range, while "mask" fails as no address at all.
      EXPECT_EQ(got.Message(), c.failure) << c.netmask;
    }
  }
  EXPECT_EQ(PrefixToMask(20), "255.255.240.0");
  EXPECT_EQ(PrefixToMask(0), "0.0.0.0");
  EXPECT_EQ(PrefixToMask(32), "255.255.255.255");
}

// An accepted block comes back with its host bits cleared, and a plain address comes back without
// a "/32". The refused texts include a signed prefix and a match field appended after the prefix,
// which would otherwise end up in a flow.
TEST(NetworkChecksTest, AddressesAreReprintedOrRefused) {
  struct Case {
    const char* text;
    const char* canonical;  // empty: refused
  } cases[] = {
      {"10.1.0.1", "10.1.0.1"},
      {"192.168.5.7/24", "192.168.5.0/24"},
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"010.1.0.1", ""},
      {"10.1.0", ""},
      {"10.1.0.1/33", ""},
      {"10.1.0.1/", ""},
      {"10.1.0.1/+8", ""},
      {"10.1.0.1/24,tp_dst=22", ""},
      {"10.1.0.1 ", ""},
      {"::1", ""},
  };
  for (const auto& c : cases) {
    auto got = CanonicalIPv4Block(c.text);
    if (*c.canonical) {
      ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Message();
      EXPECT_EQ(*got, c.canonical);
    } else {
      EXPECT_FALSE(got.Ok()) << c.text;
    }
  }
  EXPECT_FALSE(CanonicalIPv4("10.0.0.0/8").Ok()) << "a block where an address belongs";
  EXPECT_EQ(CanonicalMac("02:AB:00:00:00:0F").ValueOr(""), "02:ab:00:00:00:0f");
  // In turn: too short, a digit that is not hex, wrong separators, and a trailing space that makes
  // 18 characters.
  for (const char* bad : {"02:ab:00:00:00", "02:ab:00:00:00:0g", "02-ab-00-00-00-0f", "02:ab:00:00:00:0f "})
    EXPECT_FALSE(CanonicalMac(bad).Ok()) << bad;
}

TEST(NetworkChecksTest, NamesThatCommandsCouldMistake) {
  for (const char* good : {"br0", "br-int", "eth1.100", "a_b", "123456789012345"})
    EXPECT_TRUE(CheckLinkName("bridge", good).Ok()) << good;
  // The digits here are 16 characters, one more than the longest name accepted above.
  for (const char* bad : {"", "--help", "-", "+", "br 0", "br0;", "1234567890123456", "br/0"})
    EXPECT_EQ(CheckLinkName("bridge", bad).Message(), std::string("invalid bridge name \"") + bad + "\"");
  for (const char* good : {"web-1", "c1", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(CheckContainerRef("container", good).Ok()) << good;
  // ".hidden" fails on its first character alone; as a link name it would pass.
  for (const char* bad : {"", "--rm", "-c", ".hidden", "a b", "a/b"})
    EXPECT_FALSE(CheckContainerRef("container", bad).Ok()) << bad;
  EXPECT_TRUE(CheckRecordId("QoS id", "4d12f833-05d4-4c1e-b7eb-c9a767fed675").Ok());
  EXPECT_FALSE(CheckRecordId("QoS id", "--all").Ok());
}

// The strict form drops the actions and the spaces after commas but keeps the priority, as
// deleting exactly one flow with --strict needs it.
TEST(NetworkChecksTest, StrictMatchOfAFlowText) {
  EXPECT_EQ(StrictOfText("table=0, priority=1000, ip, nw_proto=17, nw_dst=10.0.0.5, actions=drop"),
            "table=0,priority=1000,ip,nw_proto=17,nw_dst=10.0.0.5");
  Flow f{1500, "172.16.0.0/16", "10.2.0.5", "ct_state=+est", "tcp,tp_src=80"};
  EXPECT_EQ(f.Text(),
            "priority=1500,ip,nw_src=172.16.0.0/16,nw_dst=10.2.0.5,ct_state=+est,tcp,tp_src=80,actions=normal");
  // Both routes to the strict form must agree, or a flow written from Text() could not be found
  // again by Strict().
  EXPECT_EQ(StrictOfText(f.Text()), f.Strict());
  EXPECT_EQ(f.Match(), "ip,nw_src=172.16.0.0/16,nw_dst=10.2.0.5,ct_state=+est,tcp,tp_src=80");
}

}  // namespace
}  // namespace agent::logic::node_network_whitelist
