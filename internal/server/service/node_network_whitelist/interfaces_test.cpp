/*
 * Checks the format rules of an interface configuration by starting from one accepted item and
 * spoiling a single field per case. Each case works on its own copy, so a failure points to one
 * rule. The last part covers the optional and alternative forms that must pass.
 */
#include <gtest/gtest.h>

#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"

namespace {

// These values reach ovs-docker and ip on the node at the next run.
TEST(InterfaceValuesTest, EachValueMustHaveItsFormat) {
  http_common::NetworkItem good{0, "eth1", "10.20.0.5", "255.255.255.0", "10.20.0.1", "02:42:ac:11:00:02", "br-a"};
  EXPECT_TRUE(server::service::node_network_whitelist::CheckInterfaceValues(good).Ok());
  struct Case {
    const char* what;
    std::function<void(http_common::NetworkItem&)> change;
  } cases[] = {
      {"name with a blank", [](auto& b) { b.Name = "eth 1"; }},
      {"name as an option", [](auto& b) { b.Name = "--help"; }},
      {"name too long", [](auto& b) { b.Name = "eth0123456789abc"; }},
      {"ip with a prefix", [](auto& b) { b.IP = "10.20.0.5/24"; }},
      {"ip as a host name", [](auto& b) { b.IP = "node-1"; }},
      {"ipv6 ip", [](auto& b) { b.IP = "fd00::5"; }},
      {"netmask with holes", [](auto& b) { b.Netmask = "255.0.255.0"; }},
      {"netmask too long", [](auto& b) { b.Netmask = "33"; }},
      {"gateway text", [](auto& b) { b.Gateway = "10.20.0.1;reboot"; }},
      {"mac short", [](auto& b) { b.Mac = "02:42:ac:11:00"; }},
      {"mac with letters", [](auto& b) { b.Mac = "02:42:ac:11:00:zz"; }},
      {"bridge as an option", [](auto& b) { b.PlatformNetwork = "-br"; }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.change(b);
    auto st = server::service::node_network_whitelist::CheckInterfaceValues(b);
    ASSERT_FALSE(st.Ok()) << c.what;
    // Coded() is dereferenced next, so a status without a code must end the test here.
    ASSERT_NE(st.Coded(), nullptr) << c.what;
    EXPECT_EQ(st.Coded()->Code(), errcode::InvalidParams.Code()) << c.what;
  }
  // The mask may also be a prefix length: "24" passes while "33" above exceeds the 32 bits of an
  // IPv4 address.
  auto prefix = good;
  prefix.Netmask = "24";
  prefix.Gateway = "";
  prefix.Mac = "";
  EXPECT_TRUE(server::service::node_network_whitelist::CheckInterfaceValues(prefix).Ok());
}

}  // namespace
