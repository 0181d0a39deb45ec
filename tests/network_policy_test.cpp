// Network policy from the server, in process, against a scripted fake
// agent and a real MariaDB: what each service sends, and what the rows
// hold after every refusal the agent can give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "internal/server/service/container/cri.h"
#include "internal/server/service/network/container_hooks.h"
#include "internal/server/service/network/run.h"
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/proto/network/network.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/models/cri.h"
#include "tests/support/fake_agent.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeAgent;
namespace models = storage::db::models;
namespace nnw = server::service::node_network_whitelist;
namespace net = server::service::network;
namespace container = server::service::container;
namespace pb = ::node_network_whitelist;
using server::service::service_common::Clients;

// What the fake agent answers, by method: an error status text, or a reply
// with success false and this message.
struct Answers {
  // Sent as a gRPC status of code UNKNOWN with this text. Answer looks here first, so a method
  // listed in both maps fails as a call.
  std::map<std::string, std::string> error;
  // Sent in a reply whose gRPC status is OK, so the service has to look inside it to notice.
  // GetNetworkInfo, RealCreateContainerNetwork and RealDeleteContainerNetwork have branches of
  // their own in Answer and ignore this map.
  std::map<std::string, std::string> refuse;
};

// Coded() is tested before it is dereferenced, so a status that carries no code compares as false
// instead of being read.
bool IsCode(const errcode::Status& st, const errcode::Error& e) { return st.Coded() && *st.Coded() == e; }

// The uninstall's volume steps, with no volume to remove.
struct NoVolumes : container::VolumeHooks {
  // An empty Status counts as success, so the uninstall goes on to its other steps.
  errcode::Status Settle(const container::Target&) const override { return {}; }
  errcode::Status RemoveAll(const container::Target&) const override { return {}; }
};

// Runs the server's services in process against a fake agent on a loopback address and a database
// of the test's own. A test sets answers_ or create_reply_, calls a service, then checks the
// requests the agent recorded and the rows left behind. Helpers such as Interface and ProcessRows
// write rows directly, so preparing a case sends nothing to the agent.
class NetworkPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  // Runs after all members are constructed, clients_ included, and before SetUp adds the first
  // client factory, so the certificate settings are in place by then.
  NetworkPolicyTest() {
    cfg_.Server.ClientCertFile = certs_.client_crt;
    cfg_.Server.ClientCertKeyFile = certs_.client_key;
    cfg_.Server.AgentServerName = "pelarix-agent";
    cfg_.Server.AgentCAFile = certs_.ca;
  }

  void SetUp() override {
    ip_ = testsupport::FreeLoopbackAddress();
    ASSERT_NE(ip_, "");
    agent_ = std::make_unique<FakeAgent>(
        FakeAgent::Options{{ip_ + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    ASSERT_TRUE(agent_->Started());
    // The script reads answers_ at the time of each call, so a test changes the agent's behaviour
    // just by assigning answers_ between two operations, without installing a new script.
    agent_->SetScript([this](const std::string& method, const google::protobuf::Message&,
                             google::protobuf::Message* reply) { return Answer(method, reply); });
    ASSERT_TRUE(clients_.AddClientFactory(ip_).Ok());
    models::Node n;
    n.Name = "node-1";
    n.IP = ip_;
    ASSERT_TRUE(n.Create(db_.db()).Ok());
    node_ = n;
    cri_ = Running("web", "d0c0");
  }

  // A running container of the node.
  models::Cri Running(const std::string& name, const std::string& docker_id) {
    models::Cri c;
    c.NodeID = node_.ID;
    c.Name = name;
    c.ContainerID = docker_id;
    c.Status = http_common::CRIStatusRunning;
    EXPECT_TRUE(c.Create(db_.db()).Ok());
    return c;
  }

  // Decides in a fixed order: a scripted error first, then the three methods with replies of their
  // own shape, then the generic success reply that answers_.refuse can turn into a refusal.
  grpc::Status Answer(const std::string& method, google::protobuf::Message* reply) {
    if (auto e = answers_.error.find(method); e != answers_.error.end())
      return grpc::Status(grpc::StatusCode::UNKNOWN, e->second);
    if (method == "GetNetworkInfo") {
      // The cast rests on the method name, which fixes the type of the reply message.
      auto* info = static_cast<::network::NetworkInfoResponse*>(reply);
      for (auto [name, ip] : {std::pair{"br-a", "10.20.0.1"}, {"br-b", "10.30.0.1"}}) {
        auto* b = info->add_ovs_bridges();
        b->set_name(name);
        b->set_ip(ip);
      }
      return grpc::Status::OK;
    }
    if (method == "RealCreateContainerNetwork") {
      // Set by the test through create_results_.
      auto* r = static_cast<pb::RealCreateContainerNetworkResponse*>(reply);
      *r = create_reply_;
      return grpc::Status::OK;
    }
    // Reports success whatever was asked, so tests judge deletions by the recorded requests and
    // not by the outcome.
    if (method == "RealDeleteContainerNetwork") {
      static_cast<pb::RealDeleteContainerNetworkResponse*>(reply)->set_overall_success(true);
      return grpc::Status::OK;
    }
    // Every other reply of this service carries success and a message in
    // its first two fields.
    const auto* d = reply->GetDescriptor();
    // Works through reflection so that one branch serves many reply types. A reply without a
    // success field is left at its defaults and sent with an OK status.
    const auto* success = d->FindFieldByName("success");
    if (success) {
      bool refused = answers_.refuse.count(method) > 0;
      reply->GetReflection()->SetBool(reply, success, !refused);
      const auto* msg = d->FindFieldByName("msg");
      // The reply types differ in what they call the text field, so both names are tried; a
      // refusal is sent without text if neither exists.
      if (!msg) msg = d->FindFieldByName("message");
      if (refused && msg) reply->GetReflection()->SetString(reply, msg, answers_.refuse[method]);
    }
    return grpc::Status::OK;
  }

  nnw::Deps Deps() { return {db_.db(), clients_, nullptr}; }
  // A container's network-process switch and one item, "/bin/app".
  void ProcessRows(const std::string& name, const std::string& docker_id, bool enabled) {
    // A failed ASSERT in a helper returns from the helper only: the test is marked as failed but
    // goes on in its own body.
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO container_network_process_whitelist_configs (created_at, updated_at, node_id, "
                          "container_name, container_id, enabled) VALUES (NOW(), NOW(), ?, ?, ?, ?)",
                          {node_.ID, name, docker_id, enabled})
                    .Ok());
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO container_network_process_whitelist_items (created_at, updated_at, node_id, "
                          "container_name, process_path, container_id) VALUES (NOW(), NOW(), ?, ?, '/bin/app', ?)",
                          {node_.ID, name, docker_id})
                    .Ok());
  }
  // How many switch and item rows hold the name.
  std::string ProcessRowsOf(const std::string& name) {
    return Text("SELECT (SELECT count(*) FROM container_network_process_whitelist_configs WHERE container_name = '" +
                name + "') + (SELECT count(*) FROM container_network_process_whitelist_items WHERE container_name = '" +
                name + "')");
  }
  // Stores the row without going through the service, so neither its checks nor its call for the
  // node's bridges take place. The host interface is not set, as for an interface that has not
  // been started.
  uint64_t Interface(const std::string& container, const std::string& name, const std::string& ip,
                     const std::string& bridge, const std::string& status = "configured") {
    models::ContainerNetwork r;
    r.NodeID = node_.ID;
    r.ContainerName = container;
    r.Name = name;
    r.IP = ip;
    r.Netmask = "255.255.255.0";
    r.PlatformNetwork = bridge;
    r.Status = status;
    EXPECT_TRUE(r.Create(db_.db()).Ok());
    return r.ID;
  }
  // A failed query fails the test but still returns an empty list, so callers can go on without
  // checking.
  std::vector<std::vector<storage::db::Value>> Rows(const std::string& sql) {
    auto r = db_.db().Query(sql, {});
    EXPECT_TRUE(r.Ok()) << r.Message();
    return r.Ok() ? r->rows : std::vector<std::vector<storage::db::Value>>{};
  }
  std::string Text(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty()) return "<none>";
    if (rows[0][0].IsNull()) return "NULL";
    return rows[0][0].Text();
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  config::ServerConfig cfg_;
  testsupport::TestDB db_;
  // Declared after cfg_ because its initialiser reads cfg_.Server.
  Clients clients_{cfg_.Server};
  std::string ip_;
  std::unique_ptr<FakeAgent> agent_;
  Answers answers_;
  pb::RealCreateContainerNetworkResponse create_reply_;
  models::Node node_;
  models::Cri cri_;
};
testsupport::TempDir* NetworkPolicyTest::certs_dir_;
testsupport::TestCerts NetworkPolicyTest::certs_;

TEST_F(NetworkPolicyTest, NodeRuleTargetsMustBeAddressesAndTravelCanonical) {
  net::Network view(db_.db(), clients_);
  nnw::NodeNetworkWhitelist svc(Deps(), &view);
  // Each text is close to a valid target: a prefix with a leading zero, a trailing space, a word,
  // further text after the prefix, and a prefix above the 32 bits of an IPv4 address.
  for (const char* bad : {"10.0.0.0/024", "10.0.0.0/24 ", "any", "10.0.0.0/24,priority=65535", "10.0.0.0/33"}) {
    auto r = svc.CreateRule(node_.ID, {bad, 80, {"tcp"}});
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_TRUE(IsCode(r.Err(), errcode::InvalidParams)) << bad << ": " << r.Message();
  }
  // The bad targets were turned down before any call, so the node saw none of them.
  EXPECT_TRUE(agent_->CallsOf("AddNodeNetworkRule").empty());
  auto r = svc.CreateRule(node_.ID, {"FD00::1/64", 80, {"udp", "tcp"}});
  ASSERT_TRUE(r.Ok()) << r.Message();
  auto calls = agent_->CallsOf("AddNodeNetworkRule");
  ASSERT_EQ(calls.size(), 1u);
  // Canonical form here means lower case with the host bits kept: FD00::1/64 travels as fd00::1/64
  // and is not cut down to fd00::/64.
  EXPECT_THAT(calls[0].request, HasSubstr("cidr: \"fd00::1/64\""));
  // The same rule written another way is the stored one.
  auto again = svc.CreateRule(node_.ID, {"fd00:0::1/64", 80, {"tcp", "udp", "tcp"}});
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again->ID, r->ID);
  EXPECT_EQ(agent_->CallsOf("AddNodeNetworkRule").size(), 1u);
}

TEST_F(NetworkPolicyTest, NodeRulesGoToTheBridgeThatHoldsTheAddress) {
  Interface("c1", "eth0", "10.0.0.12", "br-a");
  Interface("c2", "eth0", "10.0.0.1", "br-b");
  net::Network view(db_.db(), clients_);
  ASSERT_TRUE(nnw::NodeNetworkWhitelist(Deps(), &view).CreateRule(node_.ID, {"10.0.0.1/32", 0, {"icmp"}}).Ok());
  auto calls = agent_->CallsOf("AddNodeNetworkRule");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].request, HasSubstr("platform_bridge: \"br-b\""));
  // Comes from the fake's GetNetworkInfo reply: the address that goes with the chosen bridge, not
  // the interface's own 10.0.0.1.
  EXPECT_THAT(calls[0].request, HasSubstr("node_ip: \"10.30.0.1\""));
}

// Each refusal of the agent, and what the rows say afterwards: what the
// node does.
TEST_F(NetworkPolicyTest, RefusalsLeaveTheRowsAsTheNodeIs) {
  net::Network view(db_.db(), clients_);
  nnw::NodeNetworkWhitelist rules(Deps(), &view);
  // Created while answers_ is still empty, so the agent accepts it. The refusals below are then
  // tried on a rule that both the row and the node hold.
  auto rule = rules.CreateRule(node_.ID, {"10.9.0.0/16", 22, {"tcp"}});
  ASSERT_TRUE(rule.Ok()) << rule.Message();
  const std::string rule_row = "SELECT network FROM node_network_whitelists WHERE id = " + rule->ID;

  Interface("web", "eth0", "10.20.0.5", "br-a");
  nnw::ContainerNetworkWhitelist crules(Deps());
  auto crule = crules.CreateWhitelist(node_.ID, "web", {"10.8.0.0/16", 443, {"tcp"}});
  ASSERT_TRUE(crule.Ok()) << crule.Message();
  // A deleted container rule may stay in the table with deleted_at set, so the query has to leave
  // such rows out. The query for the node rule has no such condition, and there the row itself
  // must be gone after a deletion.
  const std::string crule_row =
      "SELECT cidr FROM container_network_whitelists WHERE deleted_at IS NULL AND id = " + *crule;

  struct Case {
    const char* what;
    Answers answers;
    // Captures the services and rules by reference and runs inside the loop below, after the
    // case's answers are in place.
    std::function<errcode::Status()> op;
    const errcode::Error& code;
    std::string row;
    std::string expected;
  } cases[] = {
      {"node rule update refused in the reply",
       {{}, {{"UpdateNodeNetworkRule", "添加新规则失败: x (已回滚旧规则)"}}},
       [&] {
         return rules.UpdateRule(node_.ID, rule->ID, {"10.7.0.0/16", 22, {"tcp"}}).Err();
       },
       errcode::NetworkWhitelistUpdateError,
       rule_row,
       "10.9.0.0/16"},
      {"node rule delete refused in the reply",
       {{}, {{"DeleteNodeNetworkRule", "删除 TCP 协议规则失败: x"}}},
       [&] { return rules.DeleteRule(node_.ID, rule->ID); },
       errcode::NetworkWhitelistDeleteError,
       rule_row,
       "10.9.0.0/16"},
      {"container rule update refused in the reply",
       {{}, {{"UpdateContainerNetworkRule", "删除旧规则失败: x"}}},
       [&] {
         return crules.UpdateWhitelist(node_.ID, "web", *crule, {"10.6.0.0/16", 443, {"tcp"}});
       },
       errcode::NetworkWhitelistUpdateError,
       crule_row,
       "10.8.0.0/16"},
      {"container rule delete refused in the reply",
       {{}, {{"DeleteContainerNetworkRule", "规则删除失败: x"}}},
       [&] { return crules.DeleteWhitelist(node_.ID, "web", *crule); },
       errcode::NetworkWhitelistDeleteError,
       crule_row,
       "10.8.0.0/16"},
  };
  for (auto& c : cases) {
    answers_ = c.answers;
    errcode::Status st = c.op();
    EXPECT_TRUE(IsCode(st, c.code)) << c.what << ": " << st.Message();
    EXPECT_EQ(Text(c.row), c.expected) << c.what;
  }
  // Flows that are already gone count as removed.
  answers_ = {{}, {{"DeleteNodeNetworkRule", "未找到匹配的规则"}}};
  EXPECT_TRUE(rules.DeleteRule(node_.ID, rule->ID).Ok());
  EXPECT_EQ(Text(rule_row), "<none>");
}

TEST_F(NetworkPolicyTest, RefusedSwitchesKeepThePreviousValue) {
  nnw::NodeNetworkProcessWhitelist node_switch(Deps());
  nnw::ContainerNetworkProcessWhitelist container_switch(Deps());
  // These refusals arrive as failed calls, not as replies with success false, so this test covers
  // the other way in which the agent says no.
  answers_ = {{{"EnableNodeNetworkProcessWhitelist", "SetNodeNetworkControlStatus failed, code: 3"},
               {"EnableContainerNetworkProcessWhitelist", "failed to set network control status: x"}},
              {}};
  // A first request that the node refuses leaves the switch off.
  EXPECT_TRUE(IsCode(node_switch.EnableNodeNetworkProcessWhitelist(node_.ID, true),
                     errcode::NetworkProcessWhitelistEnableError));
  EXPECT_FALSE(*node_switch.GetWhitelistStatus(node_.ID));
  EXPECT_TRUE(
      IsCode(container_switch.EnableWhitelist("web", node_.ID, true), errcode::NetworkProcessWhitelistEnableError));
  EXPECT_FALSE(*container_switch.GetWhitelistStatus("web", node_.ID));
  // On, then a refused switch-off: still on.
  answers_ = {};
  // Both switches are now on in the rows and on the agent, so the refused switch-off below has a
  // previous value other than the default to keep.
  ASSERT_TRUE(node_switch.EnableNodeNetworkProcessWhitelist(node_.ID, true).Ok());
  ASSERT_TRUE(container_switch.EnableWhitelist("web", node_.ID, true).Ok());
  answers_ = {{{"EnableNodeNetworkProcessWhitelist", "x"}, {"EnableContainerNetworkProcessWhitelist", "x"}}, {}};
  EXPECT_FALSE(node_switch.EnableNodeNetworkProcessWhitelist(node_.ID, false).Ok());
  EXPECT_TRUE(*node_switch.GetWhitelistStatus(node_.ID));
  EXPECT_FALSE(container_switch.EnableWhitelist("web", node_.ID, false).Ok());
  EXPECT_TRUE(*container_switch.GetWhitelistStatus("web", node_.ID));

  // Items: a path the node lacks leaves no row; a refused removal puts the
  // row back under its id.
  answers_ = {{{"AddNodeNetworkProcessRule", "path does not exist: /opt/x"}}, {}};
  auto added = node_switch.AddWhitelistItem(node_.ID, "/opt/x");
  EXPECT_TRUE(IsCode(added.Err(), errcode::InvalidPathError));
  EXPECT_EQ(Text("SELECT count(*) FROM node_network_process_whitelist_items"), "0");
  answers_ = {};
  auto id = node_switch.AddWhitelistItem(node_.ID, "/usr/bin/curl");
  ASSERT_TRUE(id.Ok());
  // The item was added with the agent's consent just before, so the row looked up below by the
  // same id must be the one that the refused removal kept or restored.
  answers_ = {{{"DeleteNodeNetworkProcessRule", "RemoveNodeProcessFromWhitelist failed, code: 2"}}, {}};
  EXPECT_TRUE(IsCode(node_switch.RemoveWhitelistItem(node_.ID, *id), errcode::NetworkProcessWhitelistRemoveError));
  EXPECT_EQ(Text("SELECT process_path FROM node_network_process_whitelist_items WHERE id = " + std::to_string(*id)),
            "/usr/bin/curl");
}

TEST_F(NetworkPolicyTest, InterfaceConfigurationsAreCheckedAndFrozenWhileUp) {
  net::Network view(db_.db(), clients_);
  nnw::ContainerNetworkConfig cfg(Deps(), &view);
  http_common::NetworkItem body{0, "eth1", "10.20.0.7", "255.255.255.0", "", "", "br-a"};
  auto missing_bridge = body;
  // br-z is not among the two bridges that the fake agent reports, so the check needs the node's
  // view and not just the form of the name.
  missing_bridge.PlatformNetwork = "br-z";
  auto bad_ip = body;
  // Starts with a valid address, so the whole text has to be parsed; accepting the leading part
  // would let the rest through.
  bad_ip.IP = "10.20.0.7 --mtu=1";
  for (const auto& b : {missing_bridge, bad_ip}) {
    auto r = cfg.CreateNetwork(node_.ID, "web", b);
    EXPECT_TRUE(IsCode(r.Err(), errcode::InvalidParams)) << b.PlatformNetwork << " " << b.IP;
  }
  auto id = cfg.CreateNetwork(node_.ID, "web", body);
  ASSERT_TRUE(id.Ok()) << id.Message();
  // Sets the state directly in place of a start, since this test is about the configuration rows
  // and has no container running.
  db_.db().Exec("UPDATE container_networks SET status = 'up' WHERE id = ?", {*id}).Message();
  body.IP = "10.20.0.8";
  EXPECT_TRUE(IsCode(cfg.UpdateNetwork(node_.ID, "web", *id, body), errcode::IsBeingUsedError));
  EXPECT_TRUE(IsCode(cfg.DeleteNetwork(node_.ID, "web", *id), errcode::IsBeingUsedError));
  EXPECT_EQ(Text("SELECT ip FROM container_networks WHERE id = " + std::to_string(*id)), "10.20.0.7");
  db_.db().Exec("UPDATE container_networks SET status = 'down' WHERE id = ?", {*id}).Message();
  // The same body that was refused while the interface was up is accepted once it is down, so the
  // status alone made the difference.
  EXPECT_TRUE(cfg.UpdateNetwork(node_.ID, "web", *id, body).Ok());
  EXPECT_TRUE(cfg.DeleteNetwork(node_.ID, "web", *id).Ok());
}

// A start whose interfaces the node could not all make: what it made goes
// again, and no row holds an address for a container that does not run.
TEST_F(NetworkPolicyTest, AFailedNetworkCreationLeavesNothingUp) {
  Interface("web", "eth0", "10.20.0.5", "br-a");
  Interface("web", "eth1", "10.30.0.5", "br-b");
  net::RunSteps steps(db_.db(), clients_, nullptr);

  // In the first case the reply names what was made, so there is one port to take away again. In
  // the second the call itself fails, the server gets no list of ports, and no deletion is sent.
  struct Case {
    const char* what;
    bool error_status;
    int deletes;  // RealDeleteContainerNetwork calls afterwards
  } cases[] = {{"one interface failed in the reply", false, 1}, {"the call failed", true, 0}};
  for (const auto& c : cases) {
    agent_->ClearCalls();
    // The reply is a member shared by both cases, so it is emptied first; otherwise the second
    // case would add its results to those of the first.
    create_reply_.Clear();
    auto* ok = create_reply_.add_results();
    ok->set_success(true);
    ok->set_interface_name("eth0");
    ok->set_host_interface("3a1b2c_l");
    ok->set_mac_address("02:00:00:00:00:01");
    auto* bad = create_reply_.add_results();
    bad->set_success(false);
    bad->set_interface_name("eth1");
    bad->set_error_message("add-port failed");
    answers_ = {};
    // Answer checks for an error before it looks at create_reply_, so the results filled in above
    // are not sent in this case.
    if (c.error_status) answers_.error["RealCreateContainerNetwork"] = "failed to apply OVS rules: x";
    errcode::Status st = steps.CreateContainerNetworksSync(node_, cri_);
    EXPECT_FALSE(st.Ok()) << c.what;
    EXPECT_EQ(Text("SELECT count(*) FROM container_networks WHERE status = 'up'"), "0") << c.what;
    // The failure is also recorded on the container's own row, not only in the returned status.
    EXPECT_EQ(Text("SELECT status FROM cris WHERE id = " + std::to_string(cri_.ID)),
              http_common::ContainerNetworkCreateFailed)
        << c.what;
    auto deletes = agent_->CallsOf("RealDeleteContainerNetwork");
    // An ASSERT, because the lines below read deletes[0].
    ASSERT_EQ(static_cast<int>(deletes.size()), c.deletes) << c.what;
    if (c.deletes) {
      // The request names the port that the agent reported for eth0. eth1 was not made, so asking
      // for its removal would be wrong.
      EXPECT_THAT(deletes[0].request, HasSubstr("host_interface: \"3a1b2c_l\""));
      EXPECT_THAT(deletes[0].request, Not(HasSubstr("eth1")));
    }
  }
  // Interfaces without a port on the node keep NULL, never "": the column
  // is unique.
  EXPECT_EQ(Text("SELECT count(*) FROM container_networks WHERE host_interface = ''"), "0");
}

TEST_F(NetworkPolicyTest, QosIdsAreClearedOnlyWhenTheNodeClearedThem) {
  auto id = Interface("web", "eth0", "10.20.0.5", "br-a", "up");
  // Puts the row in the state of a started interface with a rate limit: a port on the node, a QoS
  // record and a queue.
  db_.db()
      .Exec(
          "UPDATE container_networks SET host_interface = 'p1', egress_qos_id = 'q1', egress_queue_id = 'u1' WHERE id "
          "= ?",
          {id})
      .Message();
  // Changed in this copy only and not saved; ClearQos is handed the copy.
  cri_.DownloadBandwidth = 1;
  net::RunSteps steps(db_.db(), clients_, nullptr);
  // A refusal inside an OK reply. The ids must stay, since they name a record that the node still
  // has, and the second ClearQos below clears them once the agent agrees.
  answers_ = {{}, {{"ClearRateLimit", "qos record busy"}}};
  steps.ClearQos(node_, cri_);
  EXPECT_EQ(Text("SELECT egress_qos_id FROM container_networks WHERE id = " + std::to_string(id)), "q1");
  answers_ = {};
  steps.ClearQos(node_, cri_);
  EXPECT_EQ(Text("SELECT egress_qos_id FROM container_networks WHERE id = " + std::to_string(id)), "NULL");
}

// The network-process sync of a start runs after a delay; an uninstall may
// come first, and even an install under the same name. Either way no
// switch or item row outlives the container, and a sync that finds its
// container gone calls nothing on the node and leaves the new container's
// rows alone.
TEST_F(NetworkPolicyTest, NoNetworkProcessRowOutlivesTheUninstall) {
  // The order in which the delayed sync and the uninstall take effect. The third value adds a new
  // install of the same name between the two.
  enum class Order { kSyncFirst, kUninstallFirst, kInstalledAgainMeanwhile };
  struct Case {
    Order order;
    const char* trace;
    const char* name;  // another each time: one's deletion suffix may fall within the same second
  } cases[] = {
      {Order::kSyncFirst, "the sync, then the uninstall", "web"},
      {Order::kUninstallFirst, "the uninstall, then the sync", "api"},
      {Order::kInstalledAgainMeanwhile, "the uninstall and a new install of the name, then the sync", "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::string name = c.name;
    // The first case uses the fixture's container web with Docker id d0c0. The others make a
    // container of their own and replace cri_, so the later checks on cri_ refer to the container
    // of the case.
    if (c.order != Order::kSyncFirst) cri_ = Running(name, "d0c1");
    // The empty Docker id marks rows that no sync has touched: after a sync they hold the
    // container's id, which the first case checks.
    ProcessRows(name, "", true);

    // One background worker, held until the test lets the sync run.
    utils::TaskPool background("sync", 1, 0);
    std::promise<void> gate;
    bool opened = false;
    // Setting a promise twice throws, and this is called both by the test body and by the guard
    // below, so the flag lets only the first call through.
    auto open = [&] {
      if (!opened) gate.set_value();
      opened = true;
    };
    // Opens the gate when a failed ASSERT leaves the loop early. It is declared after the pool and
    // the gate and so is destroyed before them, which lets the worker go while both still exist.
    struct OpenAtExit {
      std::function<void()> open;
      ~OpenAtExit() { open(); }
    } at_exit{open};
    // The shared future can be copied, so the task can own it and wait without a reference to the
    // gate.
    ASSERT_TRUE(background.TrySubmit([held = gate.get_future().share()] { held.wait(); }));
    container::Hooks hooks;
    // No delay is needed, because the held worker already sets the order.
    hooks.net = std::make_shared<const net::ContainerRunHooks>(db_.db(), clients_, &background,
                                                               net::RunSteps::Options{.sync_delay = {}});
    hooks.volumes = std::make_shared<const NoVolumes>();
    // Returns with the sync only queued. The row and container it was given are those of this
    // moment, and the uninstall below makes them out of date.
    hooks.net->AfterStart({node_, cri_});
    container::Cri service(db_.db(), cfg_, clients_, nullptr, hooks);

    if (c.order == Order::kSyncFirst) {
      open();
      // The checks that follow depend on what the queued sync did, so the gate must be open before
      // the pool is shut down and the shutdown must come before the checks.
      background.Shutdown();
      EXPECT_EQ(Text("SELECT container_id FROM container_network_process_whitelist_items WHERE container_name = '" +
                     name + "'"),
                cri_.ContainerID)
          << "the sync ran on the live container";
      ASSERT_TRUE(service.UninstallContainer(node_.ID, name).Ok());
    } else {
      ASSERT_TRUE(service.UninstallContainer(node_.ID, name).Ok());
      if (c.order == Order::kInstalledAgainMeanwhile) {
        Running(name, "d0c2");
        ProcessRows(name, "d0c2", true);
      }
      // Forgets the calls made up to and including the uninstall, so the two expectations below
      // speak about the sync alone.
      agent_->ClearCalls();
      open();
      background.Shutdown();
      EXPECT_TRUE(agent_->CallsOf("EnableContainerNetworkProcessWhitelist").empty());
      EXPECT_TRUE(agent_->CallsOf("AddContainerNetworkProcessRule").empty());
    }
    if (c.order == Order::kInstalledAgainMeanwhile) {
      // One switch and one item, both from the new install. Rows left from the old container would
      // raise the number.
      EXPECT_EQ(ProcessRowsOf(name), "2");
      EXPECT_EQ(Text("SELECT count(*) FROM container_network_process_whitelist_configs WHERE container_id = 'd0c2'") +
                    "+" +
                    Text("SELECT count(*) FROM container_network_process_whitelist_items WHERE container_id = 'd0c2'"),
                "1+1")
          << "the new container's rows keep its Docker id";
      // An uninstalled container no longer keeps its plain name in the table, so the one row
      // counted here is the new install.
      EXPECT_EQ(Text("SELECT count(*) FROM cris WHERE name = '" + name + "'"), "1");
    } else {
      EXPECT_EQ(ProcessRowsOf(name), "0");
      EXPECT_EQ(Text("SELECT count(*) FROM cris WHERE name = '" + name + "'"), "0");
    }
  }
}

// A stop turns the container's switch on in the rows and on the node,
// takes the rules off, and turns the switch off again. An uninstall may
// commit while the node still works on the rules, and even a new install
// of the name: the stop's later writes then store nothing, so no row
// outlives the container and the new container has only rows of its own.
// The fake agent holds the stop's rule deletion until then. A stop that
// finds the container uninstalled before its first write does nothing.
TEST_F(NetworkPolicyTest, AStopWritesNoProcessRowAfterTheUninstall) {
  enum class Again { kNo, kWithoutRows, kWithRows };
  struct Case {
    // In the held cases the uninstall overlaps the stop; in the other it has finished before the
    // stop starts.
    bool held;  // the uninstall commits while the node holds the stop, else before the stop
    Again again;
    const char* trace;
    const char* name;  // another each time: one's deletion suffix may fall within the same second
  } cases[] = {
      {true, Again::kNo, "the uninstall", "app"},
      {true, Again::kWithoutRows, "the uninstall and a new install of the name", "cache"},
      {true, Again::kWithRows, "the uninstall and a new install of the name with a switch and an item", "queue"},
      {false, Again::kNo, "the uninstall before the stop", "log"},
  };
  container::Hooks hooks;
  // No background pool is passed, since this test starts no container through the hooks.
  hooks.net = std::make_shared<const net::ContainerRunHooks>(db_.db(), clients_, nullptr);
  hooks.volumes = std::make_shared<const NoVolumes>();
  container::Cri service(db_.db(), cfg_, clients_, nullptr, hooks);
  net::RunSteps steps(db_.db(), clients_, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    const std::string name = c.name;
    // The stop works from this copy, which still describes the old container after its row is gone
    // and the name is in use again.
    models::Cri stopped = Running(name, "d0c1");
    // The switch begins as off, so the first enabling call recorded below can only come from the
    // stop.
    ProcessRows(name, "d0c1", false);
    agent_->ClearCalls();
    if (c.held) {
      // Two gates that open once: reached tells the test that the stop has arrived at the rule
      // deletion, and go lets the agent answer it. call_once is needed because Go is called by the
      // test and again by the guard, and setting a promise twice throws. The futures are declared
      // after the promises they are made from.
      struct Hold {
        std::promise<void> reached, go;
        std::shared_future<void> reached_f = reached.get_future().share(), go_f = go.get_future().share();
        std::once_flag reached_once, go_once;
        void Reach() {
          std::call_once(reached_once, [&] { reached.set_value(); });
        }
        void Go() {
          std::call_once(go_once, [&] { go.set_value(); });
        }
      };
      // Shared, because the script stays installed after this pass of the loop and still refers to
      // it. In the last case that old gate is already open, so the script would not block there.
      auto hold = std::make_shared<Hold>();
      agent_->SetScript(
          [this, hold](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
            // Just this method is held; other calls are answered at once, so the uninstall can
            // finish while the stop is waiting.
            if (method == "DeleteContainerNetworkProcessRule") {
              hold->Reach();
              hold->go_f.wait();
            }
            return Answer(method, reply);
          });
      // Needs a thread of its own, because the call does not return until the test opens the
      // second gate.
      auto stopping = std::async(std::launch::async, [&] { steps.BeforeStop(node_, stopped); });
      // Goes before the stop's future, whose end waits for the stop: a
      // failed check lets the held call go first.
      struct GoAtExit {
        std::shared_ptr<Hold> hold;
        ~GoAtExit() { hold->Go(); }
      } go_at_exit{hold};
      // The time limit turns a stop that does not ask for the deletion into a failed check instead
      // of a test that hangs.
      ASSERT_EQ(hold->reached_f.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "the stop asks the node to delete the rule";
      // Succeeds only if the stop holds no lock on the container's row while it waits for the
      // node, since the uninstall has to change that row.
      ASSERT_TRUE(service.UninstallContainer(node_.ID, name).Ok());
      if (c.again != Again::kNo) Running(name, "d0c2");
      if (c.again == Again::kWithRows) ProcessRows(name, "d0c2", true);
      hold->Go();
      stopping.get();
      // The stop's calls on the node are those of a stop that met no uninstall.
      auto enables = agent_->CallsOf("EnableContainerNetworkProcessWhitelist");
      ASSERT_EQ(enables.size(), 2u);
      EXPECT_EQ(enables[0].request, "container_id: \"d0c1\" enabled: true");
      // Text format leaves out a false bool, so a request with just the container id is the one
      // that turns the switch off.
      EXPECT_EQ(enables[1].request, "container_id: \"d0c1\"");
      EXPECT_EQ(agent_->CallsOf("DeleteContainerNetworkProcessRule").size(), 1u);
    } else {
      ASSERT_TRUE(service.UninstallContainer(node_.ID, name).Ok());
      steps.BeforeStop(node_, stopped);
      // The recorded calls were last cleared before the uninstall, so this covers the uninstall as
      // well as the stop.
      EXPECT_TRUE(agent_->CallsOf("EnableContainerNetworkProcessWhitelist").empty());
      EXPECT_TRUE(agent_->CallsOf("DeleteContainerNetworkProcessRule").empty());
    }

    if (c.again == Again::kWithRows) {
      // The new container's switch was stored as on. If the stop's last write went by name alone
      // it would turn this row off, and the result would be "d0c2 0".
      EXPECT_EQ(Text("SELECT concat(container_id, ' ', enabled) FROM container_network_process_whitelist_configs "
                     "WHERE container_name = '" +
                     name + "'"),
                "d0c2 1")
          << "the new container's switch is its own";
      // Joins the ids of all items under the name, so an item put back by the stop would show up
      // as a second id next to d0c2.
      EXPECT_EQ(Text("SELECT group_concat(container_id) FROM container_network_process_whitelist_items WHERE "
                     "container_name = '" +
                     name + "'"),
                "d0c2");
      EXPECT_EQ(ProcessRowsOf(name), "2");
    } else {
      // This matters most for the case without rows: a container of this name exists again, so a
      // stop that checked only for the name would store a switch or an item for it.
      EXPECT_EQ(ProcessRowsOf(name), "0") << "no row of the uninstalled container, none for a new one";
    }
  }
}

// An operator's switch or item for a container whose uninstall is in
// progress waits for it, then finds the container gone: no row of the
// container outlives it. The test holds the uninstall's transaction open
// until the operator's call waits for its lock.
TEST_F(NetworkPolicyTest, ProcessWhitelistWritesWaitForAnUninstallInProgress) {
  nnw::ContainerNetworkProcessWhitelist service(Deps());
  net::RunSteps steps(db_.db(), clients_, nullptr);
  struct Case {
    const char* name;
    // Goes through the service as an operator's request would. Err() reduces the result of adding
    // an item to a status, so both writes fit one type.
    std::function<errcode::Status()> write;
  } cases[] = {
      {"on", [&] { return service.EnableWhitelist("on", node_.ID, true); }},
      {"add", [&] { return service.AddWhitelistItem("add", node_.ID, "/bin/app").Err(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::Cri row = Running(c.name, "d0c3");
    // The item needs the switch on.
    ASSERT_TRUE(db_.db()
                    .Exec("INSERT INTO container_network_process_whitelist_configs (created_at, updated_at, node_id, "
                          "container_name, container_id, enabled) VALUES (NOW(), NOW(), ?, ?, 'd0c3', 1)",
                          {node_.ID, c.name})
                    .Ok());
    agent_->ClearCalls();
    // This transaction plays the uninstall: deleting the container's row locks it until the
    // commit, and the whitelist rows go in the same transaction, so other connections see both
    // changes together.
    auto tx = db_.db().Begin();
    ASSERT_TRUE(tx.Ok()) << tx.Message();
    ASSERT_TRUE(row.Delete(**tx).Ok());
    ASSERT_TRUE(steps.CleanWhitelistOnContainerUninstall(**tx, c.name, node_.ID).Ok());
    // On another thread, because the write is expected to block on the row locked above until this
    // thread commits.
    auto written = std::async(std::launch::async, c.write);
    // Waits until a locking read shows up in the database, so the commit below happens while the
    // write is already waiting. It is an EXPECT so that a timeout still reaches the commit, which
    // releases the lock that the other thread may need.
    EXPECT_TRUE(db_.WaitForStatement("FOR UPDATE", std::chrono::seconds(20)))
        << "the write waits for the container's row";
    ASSERT_TRUE((*tx)->Commit().Ok());
    // Once the lock is free the write reads the container again and finds it deleted, so it
    // reports ContainerNotFound instead of storing a row.
    errcode::Status st = written.get();
    EXPECT_TRUE(IsCode(st, errcode::ContainerNotFound)) << st.Message();
    EXPECT_EQ(Text(std::string("SELECT (SELECT count(*) FROM container_network_process_whitelist_configs WHERE "
                               "container_name = '") +
                   c.name + "') + (SELECT count(*) FROM container_network_process_whitelist_items WHERE " +
                   "container_name = '" + c.name + "')"),
              "0");
    // The refusal also comes before any call, so the node does not hear of a switch or item for a
    // container that is gone.
    EXPECT_TRUE(agent_->CallsOf("EnableContainerNetworkProcessWhitelist").empty());
    EXPECT_TRUE(agent_->CallsOf("AddContainerNetworkProcessRule").empty());
  }
}

}  // namespace
