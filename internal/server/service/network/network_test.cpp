/*
 * Checks, on rows built in memory, the helpers that turn stored rule text into what goes to the
 * node agent. The first test pins which interface a target address or subnet selects, the second
 * how protocol lists are stored, split and converted.
 */
#include "internal/server/service/network/network.h"

#include <gtest/gtest.h>

namespace {

namespace net = server::service::network;

net::models::ContainerNetwork Row(const char* name, const char* ip, const char* mask, const char* bridge = "br0") {
  net::models::ContainerNetwork r;
  r.Name = name;
  r.IP = ip;
  r.Netmask = mask;
  r.PlatformNetwork = bridge;
  return r;
}

// Every place that adds or removes a container rule chooses its interface
// this way, so a stop removes the flows an edit added.
TEST(NetworkRulesTest, RulesLandOnTheInterfaceTheirTargetBelongsTo) {
  std::vector<net::models::ContainerNetwork> rows = {Row("A", "10.0.0.5", "255.255.255.0"),
                                                     Row("B", "192.168.1.5", "255.255.0.0")};
  struct Case {
    const char* target;
    const char* chosen;
  } cases[] = {
      {"10.0.0.0/24", "A"}, {"10.0.0.0/16", "A"}, {"10.0.0.0", "A"}, {"10.0.0.7", "A"},       {"10.0.1.0/16", "A"},
      {"192.0.0.0/8", "B"}, {"192.168.9.9", "B"}, {"8.8.8.8", "A"},  {"not-an-address", "A"},
  };
  for (const auto& c : cases) {
    auto got = net::SelectMatchingNetwork(rows, c.target);
    ASSERT_TRUE(got.Ok()) << c.target;
    EXPECT_EQ(got->Name, c.chosen) << c.target;
  }
  // A prefix length works as a dotted mask does.
  std::vector<net::models::ContainerNetwork> prefixed = {Row("A", "192.168.0.5", "24"), Row("B", "10.1.2.7", "24")};
  EXPECT_EQ(net::SelectMatchingNetwork(prefixed, "10.1.2.0/24")->Name, "B");
  EXPECT_FALSE(net::SelectMatchingNetwork({}, "10.0.0.1").Ok());
}

TEST(NetworkRulesTest, ProtocolsAreStoredOneWayAndSentInStoredOrder) {
  EXPECT_EQ(net::NormalizeProtocols({"UDP", "tcp", "udp"}), "tcp,udp");
  EXPECT_EQ(net::NormalizeProtocols({"ICMP", "UDP", "TCP"}), "icmp,tcp,udp");
  auto p = net::ToAgentProtocols(net::SplitProtocols("icmp,tcp,udp"), false);
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(*p, (std::vector<net::nnw::Protocol>{net::nnw::ICMP, net::nnw::TCP, net::nnw::UDP}));
  // An empty list is an error. The flag decides about padded names: " tcp" is refused with false
  // and accepted with true.
  EXPECT_FALSE(net::ToAgentProtocols(net::SplitProtocols(""), false).Ok());
  EXPECT_FALSE(net::ToAgentProtocols({" tcp"}, false).Ok());
  EXPECT_TRUE(net::ToAgentProtocols({" tcp"}, true).Ok());
}

}  // namespace
