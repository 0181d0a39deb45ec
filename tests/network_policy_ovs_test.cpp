// Network policy from the server against a real agent inside the namespace
// of the Open vSwitch test service: a node rule's flows appear on the bridge
// the view names and go again with the rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "tests/support/fake_agent.h"
#include "tests/support/ovs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace models = storage::db::models;
namespace nnw = server::service::node_network_whitelist;
namespace net = server::service::network;

TEST(NetworkPolicyOvsTest, ANodeRulesFlowsFollowTheRule) {
  testsupport::Ovs ovs;
  ASSERT_TRUE(ovs.ok()) << "the ovs test service is not running";
  testsupport::TempDir certs_dir;
  auto certs = testsupport::MakeTestCerts(certs_dir.path().string());
  std::string ip = testsupport::FreeLoopbackAddress();
  ASSERT_NE(ip, "");
  testsupport::OvsBridge br(ovs, "pxn", "10.61.0.1/24");
  ASSERT_TRUE(br.ok());
  testsupport::NetnsAgent agent(ovs, certs, {}, "", ip, 12380);
  ASSERT_TRUE(agent.up()) << agent.Log();

  config::ServerConfig cfg;
  cfg.Server.ClientCertFile = certs.client_crt;
  cfg.Server.ClientCertKeyFile = certs.client_key;
  cfg.Server.AgentServerName = "pelarix-agent";
  cfg.Server.AgentCAFile = certs.ca;
  server::service::service_common::Clients clients(cfg.Server);
  ASSERT_TRUE(clients.AddClientFactory(ip).Ok());
  testsupport::TestDB db;
  models::Node node;
  node.Name = "n1";
  node.IP = ip;
  ASSERT_TRUE(node.Create(db.db()).Ok());

  net::Network view(db.db(), clients);
  auto seen = view.GetNodeNetwork(node.ID);
  ASSERT_TRUE(seen.Ok()) << seen.Message();
  bool listed = false;
  for (const auto& p : seen->PlatformNetworks) listed = listed || p.Name == br.name();
  ASSERT_TRUE(listed) << "the view lists the test's bridge";

  // Only the test's bridge is certain to be in the view; the rule's address
  // lies in a container interface on it, so the rule goes there.
  models::ContainerNetwork iface;
  iface.NodeID = node.ID;
  iface.ContainerName = "c1";
  iface.Name = "eth0";
  iface.IP = "10.62.0.9";
  iface.Netmask = "255.255.255.0";
  iface.PlatformNetwork = br.name();
  ASSERT_TRUE(iface.Create(db.db()).Ok());

  nnw::NodeNetworkWhitelist rules({db.db(), clients, nullptr}, &view);
  auto before = ovs.Flows(br.name());
  auto rule = rules.CreateRule(node.ID, {"10.62.0.0/24", 8080, {"tcp"}});
  ASSERT_TRUE(rule.Ok()) << rule.Message() << "\n" << agent.Log();
  auto with = ovs.Flows(br.name());
  EXPECT_GT(with.size(), before.size());
  bool has = false;
  for (const auto& f : with) has = has || (f.find("10.62.0.0/24") != std::string::npos && f.find("8080") != std::string::npos);
  EXPECT_TRUE(has) << ::testing::PrintToString(with);
  ASSERT_TRUE(rules.DeleteRule(node.ID, rule->ID).Ok());
  EXPECT_EQ(ovs.Flows(br.name()), before);
}

}  // namespace
