// Network policy from the server against a real agent inside the namespace
// of the Open vSwitch test service, with containers of a private Docker
// engine: node rules on a bridge, and a container's interfaces, rate limit,
// whitelist rule and network-process switch across a run and a stop,
// compared with what ovs-ofctl and ovs-vsctl show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/server/service/network/run.h"
#include "internal/server/service/node_network_whitelist/node_network_whitelist.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/netns.h"
#include "tests/support/ovs.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace models = storage::db::models;
namespace nnw = server::service::node_network_whitelist;
namespace net = server::service::network;
namespace client = server::service::service_common::client;

// Shares one certificate directory, one switch handle, one imported image and one agent across the
// suite's tests, while each test gets its own database, node row and clients. Test bodies make
// their own bridges and drive the server's services in process. Those services reach the agent at
// ip_, and the results are read back from the switch through ovs_ and from the rows through Text.
class NetworkPolicyOvsTest : public ::testing::Test {
 protected:
  // The order matters: docker_host_ must be set before BuildImage, since Docker() reads it, and
  // ip_ before the agent that is built with it. If either test service is absent the early return
  // leaves image_ empty and agent_ null, and SetUp turns that into a failure with a message.
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    ovs_ = new testsupport::Ovs();
    auto engine = testsupport::ServiceEnv("dockerd");
    if (!ovs_->ok() || !engine) return;
    docker_host_ = (*engine)["DOCKER_HOST_OVERLAY"];
    image_ = BuildImage();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = new testsupport::NetnsAgent(*ovs_, certs_, {"DOCKER_HOST=" + docker_host_}, "", ip_, 12380);
  }
  // Goes in the reverse order of creation, because the agent was built from *ovs_. After an early
  // return in the setup agent_ is still null, which delete accepts.
  static void TearDownTestSuite() {
    delete agent_;
    if (!image_.empty()) Docker({"rmi", "-f", image_});
    delete ovs_;
    delete certs_dir_;
  }

  // The first two checks also guard agent_: it is null exactly when the setup returned early, and
  // image_ is empty in that case, so the test stops before the pointer is used.
  void SetUp() override {
    ASSERT_TRUE(ovs_->ok()) << "the ovs test service is not running";
    ASSERT_FALSE(image_.empty()) << "the dockerd test service is not running or the image could not be made";
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    // clients_ was already constructed from cfg_.Server at this point, so the certificate fields
    // have to be filled in before the first client factory is added below.
    cfg_.Server.ClientCertFile = certs_.client_crt;
    cfg_.Server.ClientCertKeyFile = certs_.client_key;
    cfg_.Server.AgentServerName = "pelarix-agent";
    cfg_.Server.AgentCAFile = certs_.ca;
    ASSERT_TRUE(clients_.AddClientFactory(ip_).Ok());
    node_.Name = "n1";
    node_.IP = ip_;
    ASSERT_TRUE(node_.Create(db_.db()).Ok());
  }
  void TearDown() override {
    // Runs after a failed assertion too, and -f removes a container that is still running, so a
    // test need not stop its own.
    for (const auto& c : containers_) Docker({"rm", "-f", c});
  }

  // Packs a root filesystem of busybox and a few links to it into a tar and imports that as an
  // image under a fresh name. An empty string means that packing or importing failed.
  static std::string BuildImage() {
    testsupport::TempDir root;
    std::filesystem::create_directories(root.path() / "rootfs/bin");
    std::filesystem::copy_file("/bin/busybox", root.path() / "rootfs/bin/busybox");
    // The link target is relative, so it resolves to the busybox in the same directory inside the
    // image as well as here.
    for (const char* applet : {"sh", "sleep", "ip", "ping"})
      std::filesystem::create_symlink("busybox", root.path() / "rootfs/bin" / applet);
    // The archive is written next to rootfs, not inside it, so tar does not pack its own output.
    auto tar = utils::RunCommand({"tar", "-C", (root.path() / "rootfs").string(), "-cf", root / "rootfs.tar", "."},
                                 {.timeout = 60s});
    if (!tar.Ok() || !tar->Success()) return "";
    std::string ref = "pelarix/netpolicy:" + testsupport::UniqueName("", 10);
    bool ok = false;
    Docker({"import", root / "rootfs.tar", ref}, &ok);
    return ok ? ref : "";
  }
  // Static, so that the suite's setup and teardown can use it. Merged stderr makes the returned
  // text the error message when a command fails, and trimming makes the output of a detached run
  // the bare container id.
  static std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    return testsupport::DockerCli(docker_host_, std::move(args), ok, {.merge_stderr = true, .trim = true});
  }
  // A running container without a network; its name and Docker id.
  std::pair<std::string, std::string> RunContainer() {
    std::string name = testsupport::UniqueName("pxp", 12);
    bool ok = false;
    // With no Docker network, the container's bridge interfaces can come from the agent alone. The
    // name is recorded below even if this fails, so a container that was created but did not start
    // is still removed.
    std::string id = Docker({"run", "-d", "--name", name, "--network", "none", "--init", image_, "sleep", "3600"}, &ok);
    EXPECT_TRUE(ok) << id;
    containers_.push_back(name);
    return {name, id};
  }
  std::string Text(const std::string& sql) {
    auto r = db_.db().Query(sql, {});
    if (!r.Ok() || r->rows.empty()) return "<none>";
    return r->rows[0][0].IsNull() ? "NULL" : r->rows[0][0].Text();
  }
  nnw::Deps Deps() { return {db_.db(), clients_, nullptr}; }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static testsupport::Ovs* ovs_;
  static testsupport::NetnsAgent* agent_;
  static std::string docker_host_, image_, ip_;
  config::ServerConfig cfg_;
  // Must stay below cfg_: members are initialised in declaration order and this one reads
  // cfg_.Server.
  server::service::service_common::Clients clients_{cfg_.Server};
  testsupport::TestDB db_;
  models::Node node_;
  std::vector<std::string> containers_;
};
testsupport::TempDir* NetworkPolicyOvsTest::certs_dir_;
testsupport::TestCerts NetworkPolicyOvsTest::certs_;
testsupport::Ovs* NetworkPolicyOvsTest::ovs_;
testsupport::NetnsAgent* NetworkPolicyOvsTest::agent_;
std::string NetworkPolicyOvsTest::docker_host_, NetworkPolicyOvsTest::image_, NetworkPolicyOvsTest::ip_;

TEST_F(NetworkPolicyOvsTest, ANodeRulesFlowsFollowTheRule) {
  testsupport::OvsBridge br(*ovs_, "pxn", "10.61.0.1/24");
  ASSERT_TRUE(br.ok());
  net::Network view(db_.db(), clients_);
  auto seen = view.GetNodeNetwork(node_.ID);
  ASSERT_TRUE(seen.Ok()) << seen.Message();
  bool listed = false;
  for (const auto& p : seen->PlatformNetworks) listed = listed || p.Name == br.name();
  ASSERT_TRUE(listed) << "the view lists the test's bridge";

  // The rule's network holds a container interface on the test's bridge,
  // so the rule goes there, whatever other bridges the switch has.
  models::ContainerNetwork iface;
  iface.NodeID = node_.ID;
  iface.ContainerName = "c1";
  iface.Name = "eth0";
  iface.IP = "10.62.0.9";
  iface.Netmask = "255.255.255.0";
  iface.PlatformNetwork = br.name();
  ASSERT_TRUE(iface.Create(db_.db()).Ok());

  nnw::NodeNetworkWhitelist rules(Deps(), &view);
  auto before = ovs_->Flows(br.name());
  auto rule = rules.CreateRule(node_.ID, {"10.62.0.0/24", 8080, {"tcp"}});
  ASSERT_TRUE(rule.Ok()) << rule.Message() << "\n" << agent_->Log();
  auto with = ovs_->Flows(br.name());
  EXPECT_GT(with.size(), before.size());
  bool has = false;
  // Subnet and port must appear in the same flow; two flows with one of them each would not count.
  for (const auto& f : with)
    has = has || (f.find("10.62.0.0/24") != std::string::npos && f.find("8080") != std::string::npos);
  EXPECT_TRUE(has) << ::testing::PrintToString(with);
  ASSERT_TRUE(rules.DeleteRule(node_.ID, rule->ID).Ok());
  // Compares the whole list with the one taken before the rule, so a flow left behind or changed
  // fails the test, not just a wrong count.
  EXPECT_EQ(ovs_->Flows(br.name()), before);
}

TEST_F(NetworkPolicyOvsTest, ARunAndAStopLeaveTheBridgesAsTheyWere) {
  testsupport::OvsBridge a(*ovs_, "pxa", "10.63.1.1/24");
  testsupport::OvsBridge b(*ovs_, "pxb", "10.63.2.1/24");
  ASSERT_TRUE(a.ok() && b.ok());
  auto [name, docker_id] = RunContainer();
  models::Cri c;
  c.NodeID = node_.ID;
  c.Name = name;
  c.ContainerID = docker_id;
  c.Status = http_common::CRIStatusRunning;
  c.Level = 2;
  c.DownloadBandwidth = 1;
  ASSERT_TRUE(c.Create(db_.db()).Ok());

  net::Network view(db_.db(), clients_);
  nnw::ContainerNetworkConfig interfaces(Deps(), &view);
  // The two interfaces give the same mask in both accepted forms, dotted here and as the prefix
  // length "24" on the next line.
  auto eth1 = interfaces.CreateNetwork(node_.ID, name, {0, "eth1", "10.63.1.10", "255.255.255.0", "", "", a.name()});
  auto eth2 = interfaces.CreateNetwork(node_.ID, name, {0, "eth2", "10.63.2.10", "24", "", "", b.name()});
  ASSERT_TRUE(eth1.Ok() && eth2.Ok()) << eth1.Message() << eth2.Message();
  models::ContainerNetworkWhitelist rule;
  rule.NodeID = node_.ID;
  rule.ContainerName = name;
  rule.CIDR = "10.63.2.0/24";
  rule.Port = 80;
  rule.Protocol = "tcp";
  ASSERT_TRUE(rule.Create(db_.db()).Ok());

  // The baseline for the end of the test, taken after the rows exist. Bridge a still has no port
  // here, because configuring an interface only stores it; AfterStart plugs it in.
  const auto flows_a = ovs_->Flows(a.name()), flows_b = ovs_->Flows(b.name());
  EXPECT_EQ(ovs_->Vsctl({"list-ports", a.name()}), "");
  net::RunSteps::Options opts;
  opts.sync_delay = 0ms;
  net::RunSteps steps(db_.db(), clients_, nullptr, opts);

  ASSERT_TRUE(steps.AfterStart(node_, c).Ok()) << agent_->Log();
  std::string port_a = Text("SELECT host_interface FROM container_networks WHERE id = " + std::to_string(*eth1));
  std::string port_b = Text("SELECT host_interface FROM container_networks WHERE id = " + std::to_string(*eth2));
  // list-ports prints one name per line, so equality means that the row's port is on the bridge
  // and is the only one there.
  EXPECT_EQ(ovs_->Vsctl({"list-ports", a.name()}), port_a);
  EXPECT_EQ(ovs_->Vsctl({"list-ports", b.name()}), port_b);
  EXPECT_EQ(Text("SELECT count(*) FROM container_networks WHERE status = 'up'"), "2");
  // The download limit: the port's QoS record is the one the row names.
  std::string qos = Text("SELECT egress_qos_id FROM container_networks WHERE id = " + std::to_string(*eth1));
  EXPECT_NE(qos, "NULL");
  EXPECT_EQ(ovs_->Vsctl({"get", "port", port_a, "qos"}), qos);
  // The rule sits on the interface of its subnet.
  bool rule_flow = false;
  for (const auto& f : ovs_->Flows(b.name()))
    rule_flow = rule_flow || (f.find("10.63.2.0/24") != std::string::npos && f.find("tp_dst=80") != std::string::npos);
  EXPECT_TRUE(rule_flow) << ::testing::PrintToString(ovs_->Flows(b.name()));

  // Level 2 keeps the container from a neighbour on its bridge until a
  // rule made through the service lets it through.
  testsupport::Netns peer("pxpp");
  ASSERT_TRUE(peer.ok());
  const std::string peer_port = testsupport::UniqueName("pxvp", 12);
  ASSERT_TRUE(testsupport::PlugNetns(*ovs_, a.name(), peer_port, peer.name(), "eth0", "10.63.1.50/24"));
  // Sends one packet per try with a one second wait and stops at the first answer, so a larger
  // count gives a new rule time to take effect without slowing a quick success.
  auto reaches = [&](int tries) {
    bool ok = false;
    for (int i = 0; i < tries && !ok; ++i) Docker({"exec", name, "ping", "-c", "1", "-W", "1", "10.63.1.50"}, &ok);
    return ok;
  };
  EXPECT_FALSE(reaches(2));
  nnw::ContainerNetworkWhitelist rules(Deps());
  auto allowed = rules.CreateWhitelist(node_.ID, name, {"10.63.1.50", 0, {"icmp"}});
  ASSERT_TRUE(allowed.Ok()) << allowed.Message() << agent_->Log();
  EXPECT_TRUE(reaches(5));
  ASSERT_TRUE(rules.DeleteWhitelist(node_.ID, name, *allowed).Ok());
  bool blocked = false;
  // The opposite of reaches(5): the loop ends at the first ping that fails, which allows for a
  // short time in which the deleted rule still lets packets through.
  for (int i = 0; i < 5 && !blocked; ++i) blocked = !reaches(1);
  EXPECT_TRUE(blocked);

  // The network-process switch reaches the running container and back.
  nnw::ContainerNetworkProcessWhitelist processes(Deps());
  // Asks the agent itself and not the database, so it shows that the switch arrived on the node. A
  // failed call returns false, but the expectation inside has then already failed the test.
  auto status = [&] {
    ::node_network_whitelist::GetContainerNetworkProcessWhitelistStatusRequest req;
    req.set_container_id(docker_id);
    auto r = clients_.GetClientFactory(ip_)->NodeNetworkWhitelistClient->GetContainerNetworkProcessWhitelistStatus(
        client::Ctx::WithTimeout(30s), req);
    EXPECT_TRUE(r.Ok()) << r.Message();
    return r.Ok() && r->enabled();
  };
  ASSERT_TRUE(processes.EnableWhitelist(name, node_.ID, true).Ok());
  EXPECT_TRUE(status());
  ASSERT_TRUE(processes.EnableWhitelist(name, node_.ID, false).Ok());
  EXPECT_FALSE(status());

  // Undoes what AfterStart did while the container still runs. The neighbour's port was plugged in
  // by the test after the baseline, so it is the one port expected to remain on bridge a.
  steps.BeforeStop(node_, c);
  EXPECT_EQ(ovs_->Flows(a.name()), flows_a);
  EXPECT_EQ(ovs_->Flows(b.name()), flows_b);
  EXPECT_EQ(ovs_->Vsctl({"list-ports", a.name()}), peer_port) << "only the test's own neighbour stays";
  EXPECT_EQ(ovs_->Vsctl({"list-ports", b.name()}), "");
  EXPECT_EQ(Text("SELECT count(*) FROM container_networks WHERE status = 'down'"), "2");
  EXPECT_EQ(Text("SELECT egress_qos_id FROM container_networks WHERE id = " + std::to_string(*eth1)), "NULL");
  // Prints bare UUIDs, so empty output means that no matching QoS record is left in the switch, in
  // addition to the id being cleared in the row.
  EXPECT_EQ(ovs_->Vsctl({"--bare", "--columns=_uuid", "find", "qos", "external_ids:container_id=" + name}), "");
}

}  // namespace
