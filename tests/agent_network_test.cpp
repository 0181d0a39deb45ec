// The agent's network control through its gRPC interface over mutual TLS,
// on a real Open vSwitch (userspace datapath) and real iptables inside the
// namespace of the ovs test service, with containers of a private Docker
// engine. The agent runs inside that namespace; the test reaches it through
// a loopback relay and looks at the namespace with ovs-vsctl, ovs-ofctl,
// ip and iptables run inside it.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/proto/network/network.grpc.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.grpc.pb.h"
#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"
#include "tests/support/docker_cli.h"
#include "tests/support/grpc_client.h"
#include "tests/support/netns.h"
#include "tests/support/ovs.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

namespace nnw = ::node_network_whitelist;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Netns;
using testsupport::OvsBridge;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::UniqueName;
using Flows = std::vector<std::string>;

// The list is taken by value, so a braced literal can be passed and sorted without touching the
// caller's. Tests compare flow lists with EXPECT_EQ, which goes element by element: sorting lets a
// case list its flows in reading order, but it relies on Flows() returning the same lexical order.
// A flow listed twice would count twice.
Flows Sorted(Flows f) {
  std::sort(f.begin(), f.end());
  return f;
}

nnw::NetworkAddress Cidr(const std::string& block) {
  nnw::NetworkAddress a;
  a.set_cidr(block);
  return a;
}
// The counterpart of Cidr for a single address: cidr stays empty. Ip("") therefore gives a request
// in which both fields are empty, which one refusal case needs.
nnw::NetworkAddress Ip(const std::string& ip) {
  nnw::NetworkAddress a;
  a.set_ip(ip);
  return a;
}

// The suite shares one namespace, one agent, one stub and two images through static members, since
// starting them for each test would be slow. Only containers_ belongs to a single test. Tests
// therefore have to undo what they change in the agent (whitelist entries, switches) and work on
// bridges with unique names, or they would disturb the tests that run after them.
class AgentNetworkTest : public ::testing::Test {
 protected:
  // The order matters: the agent needs the running namespace, the certificates and the engine's
  // address, and Docker() reads docker_host_ while the images are built. When a service is missing
  // the function returns early, with agent_ and stub_ still null and the strings empty. It reports
  // nothing itself; SetUp turns each of these states into a failure.
  static void SetUpTestSuite() {
    certs_dir_ = new TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    ovs_ = new testsupport::Ovs();
    auto engine = testsupport::ServiceEnv("dockerd");
    if (!ovs_->ok() || !engine) return;
    // The overlay2 engine: its containers report the merged directory
    // that network-process rules resolve paths in.
    docker_host_ = (*engine)["DOCKER_HOST_OVERLAY"];
    // An applet is usable in a container only if it is listed here, because each one is a link
    // made by BuildImage. A test that runs another command through Exec needs its name added, or
    // docker exec fails.
    image_ = BuildImage({"sh", "sleep", "ip", "ping", "nc", "cat", "ln", "echo", "chmod", "mkdir"});
    // sleep has to be there even in the bare image, because RunContainer starts every container
    // with it. The missing ip is what AnImageWithoutIpIsAttached depends on.
    bare_image_ = BuildImage({"sh", "sleep"});
    // DOCKER_HOST points the agent at the engine that Docker() uses as well. With a different
    // engine the agent would not find the containers that the tests start.
    agent_ = new testsupport::NetnsAgent(*ovs_, certs_, {"DOCKER_HOST=" + docker_host_});
    // NewStub returns a unique_ptr; release() hands the stub to the static raw pointer, so
    // TearDownTestSuite has to delete it.
    stub_ = nnw::NodeNetworkWhitelist::NewStub(agent_->Channel()).release();
  }
  // Undoes the set-up in reverse: the stub before its agent, the agent before the namespace it
  // runs in, the certificates last. It also runs after an early return in SetUpTestSuite, which is
  // fine because delete on a null pointer does nothing and an image that was not built is skipped
  // by its empty name.
  static void TearDownTestSuite() {
    delete stub_;
    delete agent_;
    for (const auto* image : {&image_, &bare_image_})
      if (!image->empty()) Docker({"rmi", "-f", *image});
    delete ovs_;
    delete certs_dir_;
  }

  // The order of the checks protects the last one. After an early return in SetUpTestSuite agent_
  // is null, and either the first or the second ASSERT then fails and leaves the function before
  // agent_->up() is reached. Moving the agent check up would dereference null.
  void SetUp() override {
    ASSERT_TRUE(ovs_->ok()) << "the ovs test service is not running";
    ASSERT_FALSE(docker_host_.empty()) << "the dockerd test service is not running";
    ASSERT_FALSE(image_.empty() || bare_image_.empty()) << "the test images could not be made";
    ASSERT_TRUE(agent_->up()) << agent_->Log();
  }

  // A busybox image with the applets these tests use inside containers
  // (`applets`), or with hardly any, as application images come.
  static std::string BuildImage(const std::vector<std::string>& applets) {
    // The image is made from an exported file tree, without a base image or a registry. Its root
    // holds busybox, the links to it and an empty /tmp, and no shared libraries, so the host's
    // /bin/busybox must be one that runs without them. A missing busybox makes copy_file throw.
    TempDir root;
    std::filesystem::create_directories(root.path() / "rootfs/bin");
    std::filesystem::create_directories(root.path() / "rootfs/tmp");
    std::filesystem::copy_file("/bin/busybox", root.path() / "rootfs/bin/busybox");
    // The link target is relative, so it resolves to the busybox beside it both here and in the
    // container. Busybox picks the applet from the name it was called by. The process rule test
    // counts on this layout: /bin/sh resolves to /bin/busybox.
    for (const auto& applet : applets) std::filesystem::create_symlink("busybox", root.path() / "rootfs/bin" / applet);
    // -C with "." makes the archive's paths start at the image root, not at the temporary
    // directory. Ok() must be tested before tar-> is used: it says whether there is a result at
    // all, and Success() whether tar itself succeeded.
    auto tar = utils::RunCommand({"tar", "-C", (root.path() / "rootfs").string(), "-cf", root / "rootfs.tar", "."},
                                 {.timeout = 60s});
    if (!tar.Ok() || !tar->Success()) return "";
    // A tag of its own for each build keeps runs on the same engine apart, and the forced rmi in
    // TearDownTestSuite then removes this run's image only. A failed import gives "", which SetUp
    // reports.
    std::string ref = "pelarix/netbox:" + UniqueName("", 10);
    bool ok = false;
    Docker({"import", root / "rootfs.tar", ref}, &ok);
    return ok ? ref : "";
  }

  static std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    // stderr is merged into the returned text, so a failing command explains itself in the
    // assertion that prints it. The price is that a warning of the client would end up in output
    // that is read as a value, such as an id or a pid.
    return testsupport::DockerCli(docker_host_, std::move(args), ok, {.merge_stderr = true});
  }

  // A running container of the test image without a network of its own;
  // removed when the test ends.
  std::string RunContainer(const std::string& image = image_) {
    // The name rather than the id is kept, because the requests name containers and a test may run
    // a new container under the same name. An empty network ("none") leaves only loopback, so an
    // eth1 found later was made by the agent.
    std::string name = UniqueName("pxc", 14);
    bool ok = false;
    std::string out = Docker({"run", "-d", "--name", name, "--network", "none", "--init", image, "sleep", "3600"}, &ok);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. The
    // name is recorded even after a failed run: docker may have created the container without
    // starting it, and TearDown should remove that too.
    EXPECT_TRUE(ok) << out;
    containers_.push_back(name);
    return name;
  }
  // Runs after a failed assertion as well, so containers do not outlive their test. Removal goes
  // by name, which also catches a container that was run again under the name of the first.
  void TearDown() override {
    for (const auto& c : containers_) Docker({"rm", "-f", c});
  }
  // The command runs directly, not through a shell: redirections or && need an explicit sh -c, and
  // the program must exist in the image. ok turns false both when docker cannot start the command
  // and when the command exits with an error, so a missing program looks like a failed one.
  std::string Exec(const std::string& container, std::vector<std::string> cmd, bool* ok = nullptr) {
    cmd.insert(cmd.begin(), {"exec", container});
    return Docker(cmd, ok);
  }

  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (nnw::NodeNetworkWhitelist::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp) {
    // Every call gets a new context, since gRPC does not allow one to be used twice. The returned
    // status covers only half of the outcome: the flow rule and rate limit calls answer OK and put
    // a refusal in the reply, while RealCreateContainerNetwork and the process rule calls refuse
    // with an error status. Callers have to check the right one.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 180s);
    return (stub_->*method)(&ctx, req, resp);
  }

  // A bridge that the test owns, with the node's address on it.
  std::unique_ptr<OvsBridge> Bridge(const std::string& cidr) {
    // The bridge lives as long as the returned pointer, so a test holds it until its end. An empty
    // cidr gives a bridge without an address, enough for tests that look only at records. Like
    // RunContainer, this can only report a failure, not stop the test.
    auto b = std::make_unique<OvsBridge>(*ovs_, "pxb", cidr);
    EXPECT_TRUE(b->ok());
    return b;
  }

  // Runs a command in the service's namespace, not in a container. Without ok a failure goes
  // unnoticed apart from the output, so pass ok where the exit status is the answer, as for ip
  // link show on a link that should be gone.
  std::string InNs(const std::vector<std::string>& argv, bool* ok = nullptr) {
    auto r = ovs_->Run(argv);
    if (ok) *ok = r.ok;
    return r.out;
  }

  // Plain pointers, so that the order of destruction is the one written in TearDownTestSuite and
  // not left to static destruction at program exit.
  static TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static testsupport::Ovs* ovs_;
  static testsupport::NetnsAgent* agent_;
  static nnw::NodeNetworkWhitelist::Stub* stub_;
  static std::string docker_host_, image_, bare_image_;
  // GoogleTest makes a new fixture object for each test, so this list starts empty every time and
  // holds only the names of the current test.
  std::vector<std::string> containers_;
};

// The definitions of the static members. The null start values count: TearDownTestSuite deletes
// these pointers whether or not the set-up got far enough to fill them.
TempDir* AgentNetworkTest::certs_dir_ = nullptr;
testsupport::TestCerts AgentNetworkTest::certs_;
testsupport::Ovs* AgentNetworkTest::ovs_ = nullptr;
testsupport::NetnsAgent* AgentNetworkTest::agent_ = nullptr;
nnw::NodeNetworkWhitelist::Stub* AgentNetworkTest::stub_ = nullptr;
std::string AgentNetworkTest::docker_host_;
std::string AgentNetworkTest::image_;
std::string AgentNetworkTest::bare_image_;

// ---- node whitelist rules

nnw::AddNodeNetworkRuleRequest NodeRule(const std::string& bridge, std::vector<nnw::Protocol> protocols, uint32_t port,
                                        const nnw::NetworkAddress& addr, const std::string& node_ip = "10.1.0.1") {
  // Port 0 means every port. Protocols are added in the given order and repeats are kept, because
  // some cases send the same protocol twice. The default node address is the one the node rule
  // tests put on their bridge.
  nnw::AddNodeNetworkRuleRequest r;
  r.set_node_ip(node_ip);
  r.set_platform_bridge(bridge);
  r.set_port(port);
  *r.mutable_network() = addr;
  for (auto p : protocols) r.add_protocols(p);
  return r;
}

// A rule is deleted by describing it again, not by an id. Copying each field from the add request
// guarantees that both calls describe the same flows; a field left out here would make the delete
// look for other ones.
nnw::DeleteNodeNetworkRuleRequest AsDelete(const nnw::AddNodeNetworkRuleRequest& a) {
  nnw::DeleteNodeNetworkRuleRequest d;
  d.set_node_ip(a.node_ip());
  d.set_platform_bridge(a.platform_bridge());
  d.set_port(a.port());
  *d.mutable_network() = a.network();
  *d.mutable_protocols() = a.protocols();
  return d;
}

// Each case adds a rule, compares everything Flows() returns with the expected list, deletes the
// rule and finds the table empty. That empty table is also the starting point of the next case, so
// a flow left behind fails the following cases too.
TEST_F(AgentNetworkTest, NodeRulesWriteTheirFlowsAndDeleteExactlyThem) {
  auto br = Bridge("10.1.0.1/24");
  // The two directions of one rule: fwd from the node to the block, rev for the answers. TCP on
  // port 443 gives four flows, two on fwd matching tp_dst=443 at priority 2000 and two on rev
  // matching tp_src=443 at priority 2100.
  const std::string fwd = "nw_src=10.1.0.1,nw_dst=192.168.5.0/24", rev = "nw_src=192.168.5.0/24,nw_dst=10.1.0.1";
  // The count in `added` and the size of `flows` are separate facts. For ICMP the agent reports 3
  // flows written, but the request flow is written twice and the table keeps one copy, so `flows`
  // has 2 entries and the delete reports 2. For TCP with a port both are 4.
  struct Case {
    const char* name;
    nnw::AddNodeNetworkRuleRequest rule;
    const char* added;
    Flows flows;
  } cases[] = {
      {"tcp with a port",
       NodeRule(br->name(), {nnw::TCP}, 443, Cidr("192.168.5.0/24")),
       "成功添加 4 条规则",
       {"priority=2000,tcp," + fwd + ",tp_dst=443 actions=NORMAL",
        "priority=2000,tcp," + fwd + ",tp_dst=443,tcp_flags=+syn actions=NORMAL",
        "priority=2100,tcp," + rev + ",tp_src=443,tcp_flags=+ack actions=NORMAL",
        "priority=2100,ct_state=+est,tcp," + rev + ",tp_src=443 actions=NORMAL"}},
      {"tcp on every port",
       NodeRule(br->name(), {nnw::TCP}, 0, Cidr("192.168.5.0/24")),
       "成功添加 4 条规则",
       {"priority=2000,tcp," + fwd + " actions=NORMAL", "priority=2000,tcp," + fwd + ",tcp_flags=+syn actions=NORMAL",
        "priority=2100,tcp," + rev + ",tcp_flags=+ack actions=NORMAL",
        "priority=2100,ct_state=+est,tcp," + rev + " actions=NORMAL"}},
      {"udp with a port",
       NodeRule(br->name(), {nnw::UDP}, 53, Cidr("192.168.5.0/24")),
       "成功添加 2 条规则",
       {"priority=2000,udp," + fwd + ",tp_dst=53 actions=NORMAL",
        "priority=2100,udp," + rev + ",tp_src=53 actions=NORMAL"}},
      {"icmp writes its request flow twice",
       NodeRule(br->name(), {nnw::ICMP}, 70000, Cidr("192.168.5.0/24")),
       "成功添加 3 条规则",
       {"priority=2000,icmp," + fwd + ",icmp_type=8 actions=NORMAL",
        "priority=2100,icmp," + rev + ",icmp_type=0 actions=NORMAL"}},
      {"a protocol listed twice is written once",
       NodeRule(br->name(), {nnw::UDP, nnw::UDP, nnw::UDP}, 53, Cidr("192.168.5.0/24")),
       "成功添加 2 条规则",
       {"priority=2000,udp," + fwd + ",tp_dst=53 actions=NORMAL",
        "priority=2100,udp," + rev + ",tp_src=53 actions=NORMAL"}},
      {"an address and a block with host bits are re-printed",
       NodeRule(br->name(), {nnw::UDP}, 0, Ip("192.168.7.9")),
       "成功添加 2 条规则",
       {"priority=2000,udp,nw_src=10.1.0.1,nw_dst=192.168.7.9 actions=NORMAL",
        "priority=2100,udp,nw_src=192.168.7.9,nw_dst=10.1.0.1 actions=NORMAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nnw::AddNodeNetworkRuleResponse added;
    // The call has to succeed at the gRPC level even when the rule is refused; success() in the
    // reply is the verdict on the rule.
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule, c.rule, &added).ok());
    EXPECT_TRUE(added.success()) << added.msg();
    EXPECT_EQ(added.msg(), c.added);
    // The whole list is compared, so an extra flow fails the case just as a missing one does. A
    // search for the expected flows would not show the extra one.
    EXPECT_EQ(ovs_->Flows(br->name()), Sorted(c.flows));

    nnw::DeleteNodeNetworkRuleResponse deleted;
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteNodeNetworkRule, AsDelete(c.rule), &deleted).ok());
    EXPECT_TRUE(deleted.success()) << deleted.msg();
    // The expected number is that of the flows in the table, not the one the add reported. The
    // match is exact, including the spaces around the number.
    EXPECT_EQ(deleted.msg(), "成功删除 " + std::to_string(c.flows.size()) + " 条规则");
    EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());

    // A node rule's delete that finds nothing answers success = false. Container rules differ
    // here: their delete answers success with a count of 0, so the two kinds cannot share this
    // check.
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteNodeNetworkRule, AsDelete(c.rule), &deleted).ok());
    EXPECT_FALSE(deleted.success()) << "nothing was left to delete";
    EXPECT_EQ(deleted.msg(), "未找到匹配的规则");
  }
}

// Both rules join the same two addresses, and the match of the first one, TCP without a port, also
// covers packets for port 443. A delete that took every flow covered by that match, as a
// non-strict del-flows does, would remove the second rule's flows as well.
TEST_F(AgentNetworkTest, DeletingARuleLeavesTheFlowsOfOtherRulesBetweenTheSameAddresses) {
  auto br = Bridge("10.1.0.1/24");
  auto any_port = NodeRule(br->name(), {nnw::TCP, nnw::ICMP}, 0, Cidr("192.168.5.0/24"));
  auto one_port = NodeRule(br->name(), {nnw::TCP}, 443, Cidr("192.168.5.0/24"));
  nnw::AddNodeNetworkRuleResponse added;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule, any_port, &added).ok());
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule, one_port, &added).ok());
  Flows both = ovs_->Flows(br->name());
  // TCP on every port gives 4 flows, ICMP 2 and TCP on port 443 another 4. None of them coincide,
  // so the table holds 10. Without this check, the counts after the delete could be right for the
  // wrong reason.
  ASSERT_EQ(both.size(), 10u);

  nnw::DeleteNodeNetworkRuleResponse deleted;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteNodeNetworkRule, AsDelete(any_port), &deleted).ok());
  // The 4 TCP and 2 ICMP flows of the first rule, which leaves 10 - 6 = 4.
  EXPECT_EQ(deleted.msg(), "成功删除 6 条规则");
  Flows left = ovs_->Flows(br->name());
  EXPECT_EQ(left.size(), 4u);
  for (const auto& f : left) EXPECT_THAT(f, HasSubstr("443")) << "only the port rule's flows remain";
}

// The rule changes in protocol, address and port at once, so old and new have no flow in common.
// Comparing the whole table then shows both halves of the update: four TCP flows gone and two UDP
// flows there.
TEST_F(AgentNetworkTest, UpdatingANodeRuleReplacesItsFlows) {
  auto br = Bridge("10.1.0.1/24");
  nnw::AddNodeNetworkRuleResponse added;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule,
                   NodeRule(br->name(), {nnw::TCP}, 80, Cidr("192.168.5.0/24")), &added)
                  .ok());
  // The node address and the bridge are given once for the whole update; only the network, the
  // port and the protocols differ between the old and the new rule. A rule can therefore not be
  // moved to another bridge this way.
  nnw::UpdateNodeNetworkRuleRequest up;
  up.set_node_ip("10.1.0.1");
  up.set_platform_bridge(br->name());
  *up.mutable_old_node_rule()->mutable_network() = Cidr("192.168.5.0/24");
  up.mutable_old_node_rule()->set_port(80);
  up.mutable_old_node_rule()->add_protocols(nnw::TCP);
  *up.mutable_new_node_rule()->mutable_network() = Ip("192.168.6.6");
  // No port is set on the new rule, so it stays 0 and the expected UDP flows carry neither tp_dst
  // nor tp_src.
  up.mutable_new_node_rule()->add_protocols(nnw::UDP);
  nnw::UpdateNodeNetworkRuleResponse reply;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::UpdateNodeNetworkRule, up, &reply).ok());
  EXPECT_TRUE(reply.success()) << reply.msg();
  EXPECT_EQ(reply.msg(), "规则更新成功（双向规则已生效）");
  EXPECT_EQ(ovs_->Flows(br->name()), Sorted({"priority=2000,udp,nw_src=10.1.0.1,nw_dst=192.168.6.6 actions=NORMAL",
                                             "priority=2100,udp,nw_src=192.168.6.6,nw_dst=10.1.0.1 actions=NORMAL"}));

  // A new rule that could never be added is refused before the old one
  // goes.
  Flows before = ovs_->Flows(br->name());
  *up.mutable_old_node_rule() = up.new_node_rule();
  *up.mutable_new_node_rule()->mutable_network() = Cidr("192.168.6.0/40");
  // The old rule named here is the one that is installed now, so an update that removed it before
  // checking the new one would empty the table. The prefix 40 is beyond the 32 bits of an IPv4
  // address. Equal flows before and after show that the check came first.
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::UpdateNodeNetworkRule, up, &reply).ok());
  EXPECT_FALSE(reply.success());
  EXPECT_THAT(reply.msg(), AllOf(HasSubstr("参数错误: 新规则: "), HasSubstr("192.168.6.0/40")));
  EXPECT_EQ(ovs_->Flows(br->name()), before);
}

// ---- container whitelist rules and access control

nnw::AddContainerNetworkRuleRequest ContainerRule(const std::string& bridge, std::vector<nnw::Protocol> protocols,
                                                  uint32_t port, const nnw::NetworkAddress& addr) {
  // The container name and address are fixed, which is enough for tests that only read flows: the
  // expected flows match the address and never mention the name. A test with a real container has
  // to overwrite both fields before sending.
  nnw::AddContainerNetworkRuleRequest r;
  r.set_container_name("c1");
  r.set_container_ip("10.2.0.5");
  r.set_platform_bridge(bridge);
  r.set_port(port);
  *r.mutable_network() = addr;
  for (auto p : protocols) r.add_protocols(p);
  return r;
}

// Chosen over the node version by the argument's type. The two messages have different shapes: the
// add request holds port, network and protocols at the top level, the delete request inside a
// nested rule, so they are copied one by one.
nnw::DeleteContainerNetworkRuleRequest AsDelete(const nnw::AddContainerNetworkRuleRequest& a) {
  nnw::DeleteContainerNetworkRuleRequest d;
  d.set_container_name(a.container_name());
  d.set_containerip(a.container_ip());
  d.set_platform_bridge(a.platform_bridge());
  d.mutable_rule()->set_port(a.port());
  *d.mutable_rule()->mutable_network() = a.network();
  *d.mutable_rule()->mutable_protocols() = a.protocols();
  return d;
}

// The same cycle as for node rules, but with different flows and priorities, 1200 outward and 1500
// for answers. The lists are therefore written out again and cannot be derived from the node
// cases.
TEST_F(AgentNetworkTest, ContainerRulesWriteTheirFlowsAndDeleteExactlyThem) {
  auto br = Bridge("10.2.0.1/24");
  // The two directions seen from the container: out to the block and back from it. Only some
  // protocols use back, so a case that names just out also states that no return flow is written.
  const std::string out = "nw_src=10.2.0.5,nw_dst=172.16.0.0/16", back = "nw_src=172.16.0.0/16,nw_dst=10.2.0.5";
  // The port changes more than the match here. TCP on port 80 gives four flows, two each way,
  // while TCP on every port gives a single outward flow. UDP has one flow and ICMP two. For these
  // rules, unlike node ICMP rules, the reported number equals the number of flows in the table.
  struct Case {
    const char* name;
    nnw::AddContainerNetworkRuleRequest rule;
    const char* added;
    Flows flows;
  } cases[] = {
      {"tcp with a port",
       ContainerRule(br->name(), {nnw::TCP}, 80, Cidr("172.16.0.0/16")),
       "成功添加 4 条单向规则",
       {"priority=1200,tcp," + out + ",tp_dst=80 actions=NORMAL",
        "priority=1200,tcp," + out + ",tp_dst=80,tcp_flags=+syn actions=NORMAL",
        "priority=1500,tcp," + back + ",tp_src=80,tcp_flags=+ack actions=NORMAL",
        "priority=1500,ct_state=+est,tcp," + back + ",tp_src=80 actions=NORMAL"}},
      {"tcp on every port",
       ContainerRule(br->name(), {nnw::TCP}, 0, Cidr("172.16.0.0/16")),
       "成功添加 1 条单向规则",
       {"priority=1200,tcp," + out + " actions=NORMAL"}},
      {"udp has no return flow",
       ContainerRule(br->name(), {nnw::UDP}, 53, Cidr("172.16.0.0/16")),
       "成功添加 1 条单向规则",
       {"priority=1200,udp," + out + ",tp_dst=53 actions=NORMAL"}},
      {"icmp echo and reply",
       ContainerRule(br->name(), {nnw::ICMP}, 0, Cidr("172.16.0.0/16")),
       "成功添加 2 条单向规则",
       {"priority=1200,icmp," + out + ",icmp_type=8 actions=NORMAL",
        "priority=1500,icmp," + back + ",icmp_type=0 actions=NORMAL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nnw::AddContainerNetworkRuleResponse added;
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule, c.rule, &added).ok());
    EXPECT_TRUE(added.success()) << added.msg();
    EXPECT_EQ(added.msg(), c.added);
    EXPECT_EQ(ovs_->Flows(br->name()), Sorted(c.flows));
    nnw::DeleteContainerNetworkRuleResponse deleted;
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkRule, AsDelete(c.rule), &deleted).ok());
    EXPECT_TRUE(deleted.success()) << deleted.msg();
    // The text has no spaces around the number, unlike the node rule's message. Both are compared
    // exactly, so the two formats must be kept apart.
    EXPECT_EQ(deleted.msg(), "成功删除" + std::to_string(c.flows.size()) + "条规则");
    EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());
    // A rule whose flows are gone deletes nothing and still succeeds.
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkRule, AsDelete(c.rule), &deleted).ok());
    EXPECT_TRUE(deleted.success());
    EXPECT_EQ(deleted.msg(), "成功删除0条规则");
  }
}

// The reply's counts make the difference between the two rules visible. Replacing all flows would
// give the same table in the end but would report removals, and would cut traffic that both rules
// allow.
TEST_F(AgentNetworkTest, UpdatingAContainerRuleTouchesOnlyTheFlowsThatDiffer) {
  auto br = Bridge("10.2.0.1/24");
  nnw::AddContainerNetworkRuleResponse added;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule,
                   ContainerRule(br->name(), {nnw::TCP}, 80, Cidr("172.16.0.0/16")), &added)
                  .ok());
  nnw::UpdateContainerNetworkRuleRequest up;
  up.set_container_name("c1");
  up.set_containerip("10.2.0.5");
  up.set_platform_bridge(br->name());
  // A pointer into the request, used to fill the old rule once and then copy it into the new one.
  // The copy is independent: the protocol added to the new rule afterwards does not appear in the
  // old one.
  auto* o = up.mutable_old_rule();
  *o->mutable_network() = Cidr("172.16.0.0/16");
  o->set_port(80);
  o->add_protocols(nnw::TCP);
  *up.mutable_new_rule() = *o;
  up.mutable_new_rule()->add_protocols(nnw::UDP);
  nnw::UpdateContainerNetworkRuleResponse reply;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::UpdateContainerNetworkRule, up, &reply).ok());
  EXPECT_TRUE(reply.success()) << reply.msg();
  // Old: TCP on port 80, four flows. New: the same four and one UDP flow. Four are common, so one
  // is added and none is removed, and the table ends with 5.
  EXPECT_EQ(reply.msg(), "成功更新规则: 新增1条, 删除0条");
  EXPECT_EQ(ovs_->Flows(br->name()).size(), 5u);

  // The same rule again changes nothing.
  *up.mutable_old_rule() = up.new_rule();
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::UpdateContainerNetworkRule, up, &reply).ok());
  EXPECT_EQ(reply.msg(), "成功更新规则: 新增0条, 删除0条");

  // Back to ICMP only: five flows go, two come.
  up.mutable_new_rule()->clear_protocols();
  up.mutable_new_rule()->add_protocols(nnw::ICMP);
  // The old rule is TCP and UDP here, five flows in all, and the new one ICMP, two flows, with
  // nothing in common. Port 80 is still set in the new rule and has no influence on ICMP flows.
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::UpdateContainerNetworkRule, up, &reply).ok());
  EXPECT_EQ(reply.msg(), "成功更新规则: 新增2条, 删除5条");
  EXPECT_EQ(ovs_->Flows(br->name()).size(), 2u);
}

// The switch is a single drop flow for the container's source address. The test follows it through
// on, on again, off and off again, because repeating a state must neither fail nor change the
// result.
TEST_F(AgentNetworkTest, AccessControlDropsEverythingTheContainerSends) {
  auto br = Bridge("10.2.0.1/24");
  nnw::EnableContainerNetworkAccessRequest req;
  req.set_container_name("c1");
  req.set_container_ip("10.2.0.5");
  req.set_platform_bridge(br->name());
  req.set_access_control(true);
  nnw::EnableContainerNetworkAccessResponse reply;
  // The second round sends the identical request. The check after the loop allows exactly one
  // flow, so a second drop flow from the repeated call would be noticed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableContainerNetworkAccess, req, &reply).ok());
    EXPECT_TRUE(reply.success()) << reply.error_message();
  }
  // The flow carries a cookie, unlike the whitelist flows expected elsewhere. It is part of the
  // printed text and therefore of the comparison.
  EXPECT_THAT(ovs_->Flows(br->name()), ElementsAre("cookie=0x1234, priority=1200,ip,nw_src=10.2.0.5 actions=drop"));
  req.set_access_control(false);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableContainerNetworkAccess, req, &reply).ok());
    EXPECT_TRUE(reply.success()) << "disabling without a drop flow succeeds too";
  }
  EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());
}

// Values that would change what a command does are refused before any
// command runs, in each call's own failure form.
TEST_F(AgentNetworkTest, InjectionsAreRefusedAndTheFlowTableStaysAsItWas) {
  // The table gets one valid rule first. On an empty table a command that deleted flows would
  // leave no trace; with two known flows both an addition and a removal show in the last
  // comparison.
  auto br = Bridge("10.1.0.1/24");
  nnw::AddNodeNetworkRuleResponse seed;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule,
                   NodeRule(br->name(), {nnw::ICMP}, 0, Cidr("192.168.5.0/24")), &seed)
                  .ok());
  const Flows before = ovs_->Flows(br->name());
  ASSERT_EQ(before.size(), 2u);

  // Every message is compared in full, since the prefix depends on which check refuses the value:
  // a bad node address or bridge has it, a bad network block does not. Note the port limit with
  // ICMP: 70000 passes when ICMP is listed once, as another test shows, but is refused when it is
  // listed twice, because two entries count as a mix even if they are equal.
  struct NodeCase {
    const char* name;
    nnw::AddNodeNetworkRuleRequest req;
    const char* msg;
  } node_cases[] = {
      {"bridge --help", NodeRule("--help", {nnw::TCP}, 1, Cidr("1.2.3.0/24")),
       "参数错误: invalid bridge name \"--help\""},
      {"bridge +", NodeRule("+", {nnw::TCP}, 1, Cidr("1.2.3.0/24")), "参数错误: invalid bridge name \"+\""},
      {"unknown bridge", NodeRule("pxnosuchbr", {nnw::TCP}, 1, Cidr("1.2.3.0/24")),
       "参数错误: bridge \"pxnosuchbr\" does not exist"},
      {"match fields in the address", NodeRule(br->name(), {nnw::TCP}, 1, Cidr("1.2.3.0/24,tp_dst=22")),
       "\"1.2.3.0/24,tp_dst=22\" is not an IPv4 address or block"},
      {"actions in the node address", NodeRule(br->name(), {nnw::TCP}, 1, Cidr("1.2.3.0/24"), "10.1.0.1,actions=drop"),
       "参数错误: \"10.1.0.1,actions=drop\" is not an IPv4 address"},
      {"prefix out of range", NodeRule(br->name(), {nnw::TCP}, 1, Cidr("1.2.3.0/33")),
       "\"1.2.3.0/33\" is not an IPv4 address or block"},
      {"protocol outside the list", NodeRule(br->name(), {static_cast<nnw::Protocol>(7)}, 1, Cidr("1.2.3.0/24")),
       "参数错误: 不支持的协议: 7"},
      {"tcp port 70000", NodeRule(br->name(), {nnw::TCP}, 70000, Cidr("1.2.3.0/24")),
       "参数错误: TCP/UDP协议端口号必须为0-65535"},
      {"icmp twice with port 70000", NodeRule(br->name(), {nnw::ICMP, nnw::ICMP}, 70000, Cidr("1.2.3.0/24")),
       "参数错误: 混合协议时端口号必须为0-65535"},
      {"empty ip", NodeRule(br->name(), {nnw::TCP}, 1, Ip("")), "network.ip 和 network.cidr 不能同时为空"},
  };
  // Each request is built from a good one with one bad value. A gRPC error would fail the ASSERT,
  // so the refusal has to come in the reply.
  for (const auto& c : node_cases) {
    SCOPED_TRACE(c.name);
    nnw::AddNodeNetworkRuleResponse reply;
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule, c.req, &reply).ok());
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.msg(), c.msg);
  }

  auto bad_container_ip = ContainerRule(br->name(), {nnw::TCP}, 1, Cidr("1.2.3.0/24"));
  // A container address must be a single address, although the rule's network may be a block. With
  // /0 in a source match the flow would no longer be limited to this container.
  bad_container_ip.set_container_ip("10.2.0.5/0");
  nnw::AddContainerNetworkRuleResponse creply;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule, bad_container_ip, &creply).ok());
  EXPECT_EQ(creply.msg(), "参数错误: \"10.2.0.5/0\" is not an IPv4 address");

  nnw::DeleteContainerNetworkRuleResponse dreply;
  // The bridge is the only bad value here. The delete returns the bridge check's text without the
  // prefix that the add puts before it, so the two calls need different expectations.
  auto del = AsDelete(ContainerRule("-", {nnw::TCP}, 1, Cidr("1.2.3.0/24")));
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkRule, del, &dreply).ok());
  EXPECT_EQ(dreply.msg(), "invalid bridge name \"-\"") << "the delete answers its bare text";

  nnw::EnableContainerNetworkAccessRequest acc;
  acc.set_container_name("c1");
  acc.set_container_ip("0.0.0.0/0");
  acc.set_platform_bridge(br->name());
  acc.set_access_control(false);
  nnw::EnableContainerNetworkAccessResponse areply;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableContainerNetworkAccess, acc, &areply).ok());
  EXPECT_EQ(areply.error_message(), "参数校验失败: \"0.0.0.0/0\" is not an IPv4 address");

  // Checked once after all the refused calls. A difference tells that one of them got through, but
  // not which one.
  EXPECT_EQ(ovs_->Flows(br->name()), before);
}

// ---- container interfaces

nnw::NetworkInterface Iface(const std::string& name, const std::string& ip, const std::string& netmask,
                            const std::string& bridge, const std::string& bridge_ip, const std::string& gateway = "",
                            const std::string& mac = "") {
  nnw::NetworkInterface i;
  i.set_interface_name(name);
  i.set_ip_address(ip);
  i.set_netmask(netmask);
  i.set_platform_bridge(bridge);
  i.set_bridge_ip(bridge_ip);
  i.set_gateway(gateway);
  i.set_mac_address(mac);
  return i;
}

nnw::RealDeleteContainerNetworkRequest DeleteOf(const std::string& container,
                                                const nnw::RealCreateContainerNetworkRequest& create,
                                                const nnw::RealCreateContainerNetworkResponse& created) {
  // Builds the delete from the create request and its reply. They are joined by position, which
  // holds because the results come in the order of the requested interfaces. The reply must be
  // that of the latest create: after a re-attach the host interface names of the first reply are
  // out of date.
  nnw::RealDeleteContainerNetworkRequest d;
  d.set_container_name(container);
  for (int i = 0; i < create.interfaces_size(); ++i) {
    const auto& in = create.interfaces(i);
    auto* x = d.add_interfaces();
    x->set_interface_name(in.interface_name());
    x->set_platform_bridge(in.platform_bridge());
    // The reply may have fewer results than the request has interfaces, for instance after a
    // failed create. Such an interface gets an empty host name instead of a read past the end.
    x->set_host_interface(i < created.results_size() ? created.results(i).host_interface() : "");
    x->set_container_ip(in.ip_address());
    x->set_netmask(in.netmask());
    x->set_bridge_ip(in.bridge_ip());
  }
  return d;
}

int Count(const std::string& text, const std::string& part) {
  // The search moves on by one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa". An empty part would match at every position and once at the end, so callers
  // pass a real text.
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(AgentNetworkTest, ContainerInterfacesAttachRouteAndGoAgainWithoutTrace) {
  auto near = Bridge("10.3.1.1/24");
  auto far = Bridge("192.168.33.1/24");
  std::string c = RunContainer();
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c);
  // Level 2 is used because its flows are few and known, which lets the test compare the near
  // bridge's whole table.
  req.set_template_level(2);
  *req.add_interfaces() = Iface("eth1", "10.3.1.10", "24", near->name(), "10.3.1.1", "", "02:00:00:03:01:0A");
  // On another subnet than its bridge: translated, routed, and given its
  // gateway on the bridge.
  *req.add_interfaces() = Iface("eth2", "10.3.9.10", "255.255.255.0", far->name(), "192.168.33.1", "10.3.9.1");
  nnw::RealCreateContainerNetworkResponse created;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent_->Log();
  ASSERT_TRUE(created.overall_success());
  ASSERT_EQ(created.results_size(), 2);
  for (const auto& r : created.results()) {
    EXPECT_TRUE(r.success()) << r.error_message();
    EXPECT_FALSE(r.host_interface().empty());
  }
  // The request had the MAC in upper case (0A) and the reply has it in lower case, so it is not
  // simply the request's text handed back.
  EXPECT_EQ(created.results(0).mac_address(), "02:00:00:03:01:0a");
  EXPECT_THAT(Exec(c, {"ip", "-o", "addr", "show", "eth1"}), HasSubstr("inet 10.3.1.10/24"));
  EXPECT_THAT(Exec(c, {"ip", "-o", "addr", "show", "eth2"}), HasSubstr("inet 10.3.9.10/24"));

  // The flows of level 2 on each new port: the node's address on the
  // bridge, nothing else of IPv4.
  std::string port = created.results(0).host_interface();
  // The flows match the port by its OpenFlow number, while the reply gives its name. The number is
  // assigned by the switch when the port is added, so it has to be asked for and cannot be written
  // into the expected flows.
  std::string ofport = ovs_->Vsctl({"get", "Interface", port, "ofport"});
  EXPECT_EQ(ovs_->Flows(near->name()), Sorted({"priority=1200,ip,in_port=" + ofport + ",nw_dst=10.3.1.1 actions=NORMAL",
                                               "priority=1000,ip,in_port=" + ofport + " actions=drop"}));
  // This mark ties the port to its container, and it holds the name the request used, not Docker's
  // id. The agent's refusal of ports of other containers, tested below, goes by this ownership.
  EXPECT_EQ(ovs_->Vsctl({"get", "Interface", port, "external_ids:container_id"}), c);

  // Other tests' bridges come and go in the namespace meanwhile: only the
  // lines that name this test's bridges or addresses are its state.
  auto cross_subnet_state = [&] {
    // Collects NAT rules, forwarding rules, routes and the far bridge's addresses into one text
    // that can be counted in and compared as a whole later. A line is kept if it contains a bridge
    // name or "10.3.", so another test using addresses that start this way at the same time would
    // show up here.
    std::string all = InNs({"iptables", "-t", "nat", "-S"}) + InNs({"iptables", "-S", "FORWARD"}) +
                      InNs({"ip", "route", "show"}) + InNs({"ip", "-o", "addr", "show", far->name()});
    std::string ours;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);)
      if (line.find(near->name()) != std::string::npos || line.find(far->name()) != std::string::npos ||
          line.find("10.3.") != std::string::npos)
        ours += line + "\n";
    return ours;
  };
  std::string state = cross_subnet_state();
  // Counted rather than searched for: iptables accepts the same rule any number of times and -S
  // prints each copy, so HasSubstr would not notice a rule that was added twice.
  EXPECT_EQ(Count(state, "-A POSTROUTING -s 10.3.9.10/32 ! -d 10.3.9.10/32 -j MASQUERADE"), 1) << state;
  EXPECT_EQ(Count(state, "-A FORWARD -i " + far->name() + " -j ACCEPT"), 1) << state;
  EXPECT_EQ(Count(state, "-A FORWARD -o " + far->name() + " -j ACCEPT"), 1) << state;
  EXPECT_EQ(Count(state, "10.3.9.10 dev " + far->name()), 1) << state;
  EXPECT_EQ(Count(state, "inet 10.3.9.1/24"), 1) << state;
  // Packets between the container's subnet and others cross the node only if the kernel forwards
  // them. The setting belongs to the whole namespace, so it is checked but not put back.
  EXPECT_EQ(utils::TrimSpace(InNs({"cat", "/proc/sys/net/ipv4/ip_forward"})), "1");
  EXPECT_THAT(state, Not(HasSubstr("10.3.1.10"))) << "the container on its bridge's subnet needs none of it";

  // The server runs the container again under its name and applies the
  // network again, naming the ports of the last run: the dead ports go,
  // and nothing of the cross-subnet set-up is added twice.
  Docker({"rm", "-f", c});
  // Removing the container destroyed its network namespace and with it both ends of its veth
  // pairs. The switch still has the records of those ports, which is the state the next create has
  // to clear up.
  bool ok = false;
  Docker({"run", "-d", "--name", c, "--network", "none", "--init", image_, "sleep", "3600"}, &ok);
  ASSERT_TRUE(ok);
  // Names the ports of the first run in the request, by position as in DeleteOf. This is how the
  // agent learns which old ports belong to these interfaces.
  for (int i = 0; i < 2; ++i) req.mutable_interfaces(i)->set_host_interface(created.results(i).host_interface());
  nnw::RealCreateContainerNetworkResponse again;
  st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &again);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // An exact comparison of the collected lines: a second MASQUERADE or FORWARD rule, a missing
  // route or a changed order would all make the texts differ.
  EXPECT_EQ(cross_subnet_state(), state);
  // list-ports prints one port per line, so equality with a single name also proves that the dead
  // port is gone.
  EXPECT_EQ(ovs_->Vsctl({"list-ports", near->name()}), again.results(0).host_interface());
  EXPECT_EQ(ovs_->Vsctl({"list-ports", far->name()}), again.results(1).host_interface());

  nnw::RealDeleteContainerNetworkResponse deleted;
  // Built from the reply of the second create, since its port names are the ones that exist now.
  ASSERT_TRUE(
      Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, again), &deleted).ok());
  EXPECT_TRUE(deleted.overall_success());
  for (const auto& r : deleted.results()) EXPECT_TRUE(r.success()) << r.error_message();
  for (const auto* b : {near.get(), far.get()}) {
    EXPECT_EQ(ovs_->Vsctl({"list-ports", b->name()}), "");
    EXPECT_THAT(ovs_->Flows(b->name()), IsEmpty());
  }
  // Starts as true so that only a failed command can make the check pass. ip exits with an error
  // when the link does not exist, and docker exec passes that status on.
  bool has_eth1 = true;
  Exec(c, {"ip", "link", "show", "eth1"}, &has_eth1);
  EXPECT_FALSE(has_eth1);
  state = cross_subnet_state();
  EXPECT_THAT(state, Not(HasSubstr("10.3.9.10")));
  // The bridge keeps what other containers on it may use.
  EXPECT_EQ(Count(state, "-A FORWARD -i " + far->name() + " -j ACCEPT"), 1);
  EXPECT_EQ(Count(state, "inet 10.3.9.1/24"), 1);
  // The delete keeps the bridge's two FORWARD rules on purpose, as checked just above, so the test
  // removes them itself. Without this they would stay in the shared namespace after the bridge is
  // gone.
  InNs({"iptables", "-D", "FORWARD", "-i", far->name(), "-j", "ACCEPT"});
  InNs({"iptables", "-D", "FORWARD", "-o", far->name(), "-j", "ACCEPT"});
}

// One container goes through levels 1 to 5 in turn, attached and detached each time. Because every
// round ends with an empty table, the flows seen in a round are those of its level alone.
TEST_F(AgentNetworkTest, EachSecurityLevelWritesItsFlows) {
  auto br = Bridge("10.4.0.1/24");
  std::string c = RunContainer();
  struct Case {
    int level;
    Flows flows;  // "P" stands for the port's number
  } cases[] = {
      {1,
       {"priority=1000,ip,in_port=P,nw_dst=10.4.0.1 actions=drop",
        "priority=1500,ip,in_port=P,nw_dst=10.4.0.254 actions=NORMAL",
        "priority=1500,ip,in_port=P,nw_dst=10.4.0.10 actions=NORMAL",
        "priority=1000,ip,in_port=P,nw_dst=10.4.0.11 actions=drop",
        "priority=1000,ip,in_port=P,nw_dst=10.4.0.12 actions=drop"}},
      {2, {"priority=1200,ip,in_port=P,nw_dst=10.4.0.1 actions=NORMAL", "priority=1000,ip,in_port=P actions=drop"}},
      {3, {"priority=1200,ip,in_port=P,nw_dst=10.4.0.1 actions=NORMAL", "priority=1000,ip,in_port=P actions=drop"}},
      {4, {"priority=1000,ip,in_port=P actions=drop", "priority=1000,udp,nw_dst=10.4.0.10 actions=drop"}},
      {5, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("level " + std::to_string(k.level));
    nnw::RealCreateContainerNetworkRequest req;
    req.set_container_name(c);
    req.set_template_level(k.level);
    auto* i = req.add_interfaces();
    *i = Iface("eth1", "10.4.0.10", "24", br->name(), "10.4.0.1", "10.4.0.254");
    // Its own address, its gateway and an empty entry get no drop flow.
    for (const char* ip : {"10.4.0.10", "10.4.0.254", "", "10.4.0.11", "10.4.0.12"}) i->add_bridge_container_ips(ip);
    nnw::RealCreateContainerNetworkResponse created;
    auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Each attach makes a new port, so the number has to be read again in every round and is put
    // into the expected flows only now.
    std::string ofport = ovs_->Vsctl({"get", "Interface", created.results(0).host_interface(), "ofport"});
    Flows want;
    // The whole text "in_port=P" is replaced, not a lone P, so no other part of a flow can be hit.
    // The UDP flow of level 4 has no in_port and passes through unchanged.
    for (auto f : k.flows) want.push_back(std::regex_replace(f, std::regex("in_port=P"), "in_port=" + ofport));
    EXPECT_EQ(ovs_->Flows(br->name()), Sorted(want));
    nnw::RealDeleteContainerNetworkResponse deleted;
    ASSERT_TRUE(
        Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, created), &deleted).ok());
    EXPECT_TRUE(deleted.overall_success()) << deleted.results(0).error_message();
    // This also covers the UDP flow of level 4, which is not tied to the port. A delete that
    // looked only for flows with the port's number would leave it on the bridge.
    EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());
  }
}

// Each case takes a request that would work and spoils one thing in it. Whatever the cause, the
// bridge must end without ports and flows and the container without eth1. Later cases depend on
// that, as they use the same bridge and container.
TEST_F(AgentNetworkTest, AFailedCreateLeavesNothingBehindAndSaysWhy) {
  auto br = Bridge("10.6.0.1/24");
  std::string c = RunContainer();
  // The texts are parts of the error message, and all of them must occur. The first case adds a
  // copy of eth1: the first interface attaches, the second fails with "Port already attached", and
  // the one that worked has to be taken back.
  struct Case {
    const char* name;
    std::function<void(nnw::RealCreateContainerNetworkRequest&)> change;
    std::vector<std::string> texts;
  } cases[] = {
      {"the second interface fails to attach",
       [](auto& r) { *r.add_interfaces() = r.interfaces(0); },
       {"one or more interfaces failed to create: eth1: ovs-docker command failed: exit status 1",
        "Port already attached"}},
      {"level 0", [](auto& r) { r.set_template_level(0); }, {"failed to apply OVS rules: invalid template level"}},
      {"an option for a name", [](auto& r) { r.set_container_name("--rm"); }, {"invalid container name \"--rm\""}},
      {"an interface named like an option",
       [](auto& r) { r.mutable_interfaces(0)->set_interface_name("-eth1"); },
       {"invalid interface -eth1: invalid interface name \"-eth1\""}},
      {"a MAC with more in it",
       [](auto& r) { r.mutable_interfaces(0)->set_mac_address("02:00:00:00:00:01 --mtu=1"); },
       {"is not a MAC address"}},
      {"a netmask with a gap",
       [](auto& r) { r.mutable_interfaces(0)->set_netmask("255.0.255.0"); },
       {"invalid netmask 255.0.255.0 for interface eth1: invalid netmask: 255.0.255.0"}},
      {"no bridge address",
       [](auto& r) { r.mutable_interfaces(0)->set_bridge_ip(""); },
       {"BridgeIp为空,interface=eth1"}},
      {"an unknown bridge",
       [](auto& r) { r.mutable_interfaces(0)->set_platform_bridge("pxnosuchbr"); },
       {"bridge \"pxnosuchbr\" does not exist"}},
      {"no bridge at all",
       [](auto& r) { r.mutable_interfaces(0)->set_platform_bridge(""); },
       {"platformBridge must be specified for at least one interface"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    nnw::RealCreateContainerNetworkRequest req;
    req.set_container_name(c);
    req.set_template_level(2);
    *req.add_interfaces() = Iface("eth1", "10.6.0.10", "24", br->name(), "10.6.0.1");
    k.change(req);
    nnw::RealCreateContainerNetworkResponse created;
    auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created);
    // This call reports failure through the gRPC status with the reason as its message; the reply
    // carries nothing to check.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    for (const auto& t : k.texts) EXPECT_THAT(st.error_message(), HasSubstr(t));
    EXPECT_EQ(ovs_->Vsctl({"list-ports", br->name()}), "");
    EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());
    // An interface could remain in the container although the bridge looks empty, so the container
    // is asked as well.
    bool has_eth1 = true;
    Exec(c, {"ip", "link", "show", "eth1"}, &has_eth1);
    EXPECT_FALSE(has_eth1);
  }
}

// A port of another container named in a request is never touched.
TEST_F(AgentNetworkTest, PortsOfOtherContainersAreRefused) {
  // Ownership is tested in both calls that take a port name. Level 5 is used because it writes no
  // flows, which leaves the port as the only thing to watch.
  auto br = Bridge("10.6.1.1/24");
  std::string owner = RunContainer(), other = RunContainer();
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(owner);
  req.set_template_level(5);
  *req.add_interfaces() = Iface("eth1", "10.6.1.10", "24", br->name(), "10.6.1.1");
  nnw::RealCreateContainerNetworkResponse created;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created).ok());
  std::string port = created.results(0).host_interface();

  // Create for another container naming that port as its old one.
  req.set_container_name(other);
  // The request is otherwise valid for the second container and has its own address, so the
  // foreign port is the only reason for a refusal.
  req.mutable_interfaces(0)->set_host_interface(port);
  req.mutable_interfaces(0)->set_ip_address("10.6.1.11");
  nnw::RealCreateContainerNetworkResponse refused;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &refused);
  EXPECT_THAT(st.error_message(),
              HasSubstr("interface " + port + " does not belong to interface eth1 of container " + other));
  // Delete for another container naming it.
  auto del = DeleteOf(other, req, created);
  nnw::RealDeleteContainerNetworkResponse deleted;
  // Unlike create, the delete answers OK and reports the refusal per interface, which is why the
  // reply is checked and not the status.
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, del, &deleted).ok());
  EXPECT_FALSE(deleted.overall_success());
  EXPECT_THAT(deleted.results(0).error_message(), HasSubstr("does not belong"));
  // Exact equality covers two things: the owner's port is still there, and the refused create left
  // no port for the other container.
  EXPECT_EQ(ovs_->Vsctl({"list-ports", br->name()}), port) << "the owner's port is still attached";
  bool up = false;
  Exec(owner, {"ip", "link", "show", "eth1"}, &up);
  EXPECT_TRUE(up);
}

// There is no call for the clean-up itself: it happens while an interface is created on the
// bridge. The test puts four ports on the bridge first, creates a fifth through the agent and
// looks at which ones are left. Only the port that is marked as a container's and has no link may
// go.
TEST_F(AgentNetworkTest, StalePortCleanUpRemovesOnlyDeadContainerPorts) {
  auto br = Bridge("10.7.0.1/24");
  std::string b = br->name();
  // Linux limits interface names to 15 characters, and below a "c" or an "x" is appended to some
  // of these names for the other end. Longer names here would make the ip command fail.
  std::string internal = UniqueName("pxi", 10), patch = UniqueName("pxp", 10), dead = UniqueName("pxd", 10),
              down = UniqueName("pxw", 10);
  bool ok = false;
  // The node's own ports: an internal port, a patch port (neither has a
  // link that is "state UP"), and a container port whose link exists but
  // is down; then a container port whose link is gone.
  ovs_->Vsctl({"add-port", b, internal, "--", "set", "interface", internal, "type=internal"}, &ok);
  ASSERT_TRUE(ok);
  ovs_->Vsctl({"add-port", b, patch, "--", "set", "interface", patch, "type=patch", "options:peer=" + patch + "x"},
              &ok);
  ASSERT_TRUE(ok);
  // Both ends are created but never set up, so the link exists in state down. A clean-up that
  // asked only whether a link is up would wrongly take this port.
  ASSERT_TRUE(ovs_->Run({"ip", "link", "add", down, "type", "veth", "peer", "name", down + "c"}).ok);
  ovs_->Vsctl({"add-port", b, down, "--", "set", "interface", down, "external_ids:container_id=pxother"}, &ok);
  ASSERT_TRUE(ok);
  // Only the database record is made; no link of this name was ever created. That stands in for a
  // container that ended without being detached. The mark is what separates it from the patch
  // port, which has no link either.
  ovs_->Vsctl({"add-port", b, dead, "--", "set", "interface", dead, "external_ids:container_id=pxgone"}, &ok);
  ASSERT_TRUE(ok);

  std::string c = RunContainer();
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c);
  req.set_template_level(5);
  *req.add_interfaces() = Iface("eth1", "10.7.0.10", "24", b, "10.7.0.1");
  nnw::RealCreateContainerNetworkResponse created;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created).ok());
  std::string ports = ovs_->Vsctl({"list-ports", b});
  // The port that was just created is in the list too: the clean-up must not take the new port for
  // a dead one.
  for (const auto& kept : {internal, patch, down, created.results(0).host_interface()})
    EXPECT_THAT(ports, HasSubstr(kept));
  EXPECT_THAT(ports, Not(HasSubstr(dead)));
  nnw::RealDeleteContainerNetworkResponse deleted;
  ASSERT_TRUE(
      Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, created), &deleted).ok());
}

// ---- rate limits

// A port as ovs-docker attaches one for `container`, without a container:
// rate limits need only the port and its marks.
std::string ContainerPort(const testsupport::Ovs& ovs, const std::string& bridge, const std::string& container) {
  // Makes a veth pair in the namespace and puts one end on the bridge; the other end, the same
  // name with a "c", stays where it is. The caller chooses the container name freely, because
  // nothing looks for a running container.
  std::string port = UniqueName("pxq", 12);
  bool ok = ovs.Run({"ip", "link", "add", port, "type", "veth", "peer", "name", port + "c"}).ok;
  // The container_id mark is what the rate limit calls go by when they decide whose port it is.
  // Without it every call on this port would be refused.
  ovs.Vsctl({"add-port", bridge, port, "--", "set", "interface", port, "external_ids:container_id=" + container}, &ok);
  EXPECT_TRUE(ok);
  return port;
}

// An egress limit consists of a QoS record, a queue and the port's reference to them. Open vSwitch
// does not delete QoS and Queue records when nothing refers to them any more, so each replacement
// or clear has to destroy them. The test therefore looks for records by owner, not only at the
// port.
TEST_F(AgentNetworkTest, EgressLimitsAreQosRecordsThatNeverPileUp) {
  auto br = Bridge("");
  std::string owner = UniqueName("pxqc", 12), other = UniqueName("pxqc", 12);
  std::string port = ContainerPort(*ovs_, br->name(), owner), foreign = ContainerPort(*ovs_, br->name(), other);
  // Finds the records of a table by the owner's mark and prints one id per line. Comparing the
  // result with a single id thus also proves that there is no second record, and "" means that
  // none is left.
  auto records = [&](const std::string& table) {
    return ovs_->Vsctl({"--bare", "--columns=_uuid", "find", table, "external_ids:container_id=" + owner});
  };

  nnw::RateLimitRequest set;
  set.set_container_name(owner);
  set.add_port_configs()->set_host_interface(port);
  set.mutable_egress()->set_rate_bps(1000000);
  // Two reply objects, because e below refers into the first one. Receiving the second reply into
  // the same object would invalidate that reference while the old ids are still needed.
  nnw::QoSResponse first, second;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::SetRateLimit, set, &first).ok());
  ASSERT_TRUE(first.success()) << first.message();
  EXPECT_EQ(first.message(), "成功设置1个接口限速");
  ASSERT_EQ(first.applied_rules_size(), 1);
  const auto& e = first.applied_rules(0);
  EXPECT_EQ(e.direction(), nnw::EGRESS);
  EXPECT_EQ(e.rate(), 1000000u);
  EXPECT_EQ(ovs_->Vsctl({"get", "port", port, "qos"}), e.qos_id());
  EXPECT_EQ(ovs_->Vsctl({"get", "qos", e.qos_id(), "type"}), "linux-htb");
  // The rate asked for, 1000000, is on the queue. The QoS record has a much higher maximum of its
  // own, so the queue is what limits the port. ovs-vsctl prints these values with quotes, which
  // belong to the expected text.
  EXPECT_EQ(ovs_->Vsctl({"get", "qos", e.qos_id(), "other_config:max-rate"}), "\"10000000000000\"");
  EXPECT_EQ(ovs_->Vsctl({"get", "qos", e.qos_id(), "queues"}), "{0=" + e.queue_id() + "}");
  EXPECT_EQ(ovs_->Vsctl({"get", "queue", e.queue_id(), "other_config:max-rate"}), "\"1000000\"");

  // Limiting again replaces the records: the old ones go in the same
  // transaction.
  set.mutable_egress()->set_rate_bps(2000000);
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::SetRateLimit, set, &second).ok());
  ASSERT_EQ(second.applied_rules_size(), 1);
  // The new id must differ, or the record would have been changed in place. Together with the two
  // searches below it shows that the old pair is gone and not just detached.
  EXPECT_NE(second.applied_rules(0).qos_id(), e.qos_id());
  EXPECT_EQ(records("qos"), second.applied_rules(0).qos_id());
  EXPECT_EQ(records("queue"), second.applied_rules(0).queue_id());

  // Another container's port is refused, and so are this port's records
  // when another container names them.
  nnw::RateLimitRequest wrong = set;
  // A copy of the valid request with only the port changed, so that ownership is the only thing
  // that can be wrong.
  wrong.mutable_port_configs(0)->set_host_interface(foreign);
  nnw::QoSResponse refused;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::SetRateLimit, wrong, &refused).ok());
  EXPECT_FALSE(refused.success());
  // The message keeps its normal form and counts 0 interfaces, so success() has to be read as
  // well. "[]" below is how ovs-vsctl prints an unset reference.
  EXPECT_EQ(refused.message(), "成功设置0个接口限速");
  EXPECT_EQ(ovs_->Vsctl({"get", "port", foreign, "qos"}), "[]");

  nnw::ClearRateLimitRequest clear;
  // Port and record ids are right and belong together; only the container name is another one.
  // Knowing the ids must not be enough to clear a limit.
  clear.set_container_name(other);
  clear.set_direction(nnw::EGRESS);
  auto* p = clear.add_ports();
  p->set_host_interface(port);
  p->set_qos_id(second.applied_rules(0).qos_id());
  p->set_queue_id(second.applied_rules(0).queue_id());
  nnw::QoSResponse cleared;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_FALSE(cleared.success());
  EXPECT_THAT(cleared.message(), HasSubstr("does not belong to container " + other));
  EXPECT_EQ(records("qos"), second.applied_rules(0).qos_id());

  // The same request with the owner's name. That it works now shows that the name was the reason
  // for the refusal before.
  clear.set_container_name(owner);
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_TRUE(cleared.success()) << cleared.message();
  EXPECT_EQ(cleared.message(), "成功清除 1 个接口限速");
  EXPECT_EQ(ovs_->Vsctl({"get", "port", port, "qos"}), "[]");
  EXPECT_EQ(records("qos"), "");
  EXPECT_EQ(records("queue"), "");

  // A clear whose detach fails says so and makes no entry.
  clear.mutable_ports(0)->set_host_interface(UniqueName("pxgone", 12));
  // The port does not exist, so the detach cannot succeed. applied_rules stays empty: an interface
  // is listed only when its limit was really cleared.
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_FALSE(cleared.success());
  EXPECT_EQ(cleared.applied_rules_size(), 0);
  EXPECT_THAT(cleared.message(), HasSubstr("清除失败"));

  // An egress clear needs both ids. With one of them empty the answer names the interface and the
  // missing ids, before it matters that the port does not exist.
  clear.mutable_ports(0)->set_queue_id("");
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_EQ(cleared.message(), "接口 " + clear.ports(0).host_interface() + " 缺少QoS/Queue ID");
  clear.set_direction(nnw::DIRECTION_UNSPECIFIED);
  // Without a direction nothing is chosen to be cleared, which counts as a failure with 0
  // interfaces rather than as a clear of both directions.
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_FALSE(cleared.success());
  EXPECT_EQ(cleared.message(), "成功清除 0 个接口限速");
}

// Ingress limits are two columns of the interface, rate and burst, and not records of their own.
// Setting a limit again simply overwrites them, so there are no ids to hand back and nothing that
// could pile up.
TEST_F(AgentNetworkTest, IngressLimitsAreThePortsPolicing) {
  auto br = Bridge("");
  std::string owner = UniqueName("pxqc", 12);
  std::string port = ContainerPort(*ovs_, br->name(), owner);
  // The expected burst is a tenth of the rate, rounded down and at least 1: 8000 gives 800, 15
  // gives 1, and 9 would give 0 and is raised to 1. A rate of 0 is written as it is, with burst 1.
  struct Case {
    uint64_t kbps;
    const char* burst;
  } cases[] = {{15, "1"}, {9, "1"}, {8000, "800"}, {0, "1"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kbps);
    nnw::RateLimitRequest set;
    set.set_container_name(owner);
    set.add_port_configs()->set_host_interface(port);
    set.mutable_ingress()->set_rate_kbps(k.kbps);
    nnw::QoSResponse reply;
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::SetRateLimit, set, &reply).ok());
    ASSERT_EQ(reply.applied_rules_size(), 1);
    // The request is in kbit/s and the reply in bit/s, so 15 comes back as 15000. The column
    // itself keeps kbit/s.
    EXPECT_EQ(reply.applied_rules(0).rate(), k.kbps * 1000);
    EXPECT_EQ(reply.applied_rules(0).direction(), nnw::INGRESS);
    EXPECT_EQ(ovs_->Vsctl({"get", "interface", port, "ingress_policing_rate"}), std::to_string(k.kbps));
    EXPECT_EQ(ovs_->Vsctl({"get", "interface", port, "ingress_policing_burst"}), k.burst);
  }
  nnw::ClearRateLimitRequest clear;
  clear.set_container_name(owner);
  clear.set_direction(nnw::INGRESS);
  clear.add_ports()->set_host_interface(port);
  nnw::QoSResponse cleared;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::ClearRateLimit, clear, &cleared).ok());
  EXPECT_TRUE(cleared.success()) << cleared.message();
  // A clear sets both columns to 0. That makes it different from a limit of 0, which leaves a
  // burst of 1.
  EXPECT_EQ(ovs_->Vsctl({"get", "interface", port, "ingress_policing_rate"}), "0");
  EXPECT_EQ(ovs_->Vsctl({"get", "interface", port, "ingress_policing_burst"}), "0");
}

// ---- the host's network inventory

TEST_F(AgentNetworkTest, InventoryReportsBridgesWithTheAddressesOfTheirHostSideTwins) {
  // Two ways for a bridge to have an address: the first has it on itself, the second only through
  // the host side of the veth pair that is its uplink. For the second the agent has to go from the
  // port's name to the twin's name to find it.
  auto plain = Bridge("10.5.0.1/24");
  auto uplinked = Bridge("");
  std::string tail = UniqueName("", 6);
  // The two names share the same tail after "ovs-eth" and "host-eth", and this is the connection
  // between them that the test sets up. The tail is kept short so that the names stay within the
  // 15 characters Linux allows.
  std::string uplink = "ovs-eth" + tail, twin = "host-eth" + tail;
  ASSERT_TRUE(ovs_->Run({"ip", "link", "add", uplink, "type", "veth", "peer", "name", twin}).ok);
  ASSERT_TRUE(ovs_->Run({"ip", "addr", "add", "10.5.16.5/20", "dev", twin}).ok);
  bool ok = false;
  ovs_->Vsctl({"add-port", uplinked->name(), uplink}, &ok);
  ASSERT_TRUE(ok);

  // The inventory is another service of the same agent and is reached over the same kind of
  // channel, so it needs its own stub and context instead of Call.
  auto inventory = ::network::Network::NewStub(agent_->Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  ::network::NetworkInfoResponse info;
  ASSERT_TRUE(inventory->GetNetworkInfo(&ctx, ::network::Empty(), &info).ok());
  EXPECT_EQ(info.container_nics_size(), 0);
  EXPECT_EQ(info.physical_nics_size(), 0) << "the namespace has veth links only";
  // The reply may include bridges that other tests have in the namespace, so ours are looked up by
  // name and their number is not checked. The ASSERT comes before the lookups because operator[]
  // would create an empty entry for a missing name.
  std::map<std::string, ::network::OVSBridge> bridges;
  for (const auto& b : info.ovs_bridges()) bridges[b.name()] = b;
  ASSERT_TRUE(bridges.count(plain->name()) && bridges.count(uplinked->name()));
  const auto& p = bridges[plain->name()];
  EXPECT_EQ(p.ip(), "10.5.0.1");
  EXPECT_EQ(p.netmask(), "255.255.255.0");
  EXPECT_EQ(p.mac(), utils::TrimSpace(InNs({"cat", "/sys/class/net/" + plain->name() + "/address"})));
  EXPECT_EQ(p.status(), "UP");
  const auto& u = bridges[uplinked->name()];
  EXPECT_EQ(u.ip(), "10.5.16.5");
  // The twin's address is in a /20 block: the mask covers 16 bits and 4 more of the third byte,
  // which is 240.
  EXPECT_EQ(u.netmask(), "255.255.240.0");
  EXPECT_EQ(u.mac(), utils::TrimSpace(InNs({"cat", "/sys/class/net/" + uplinked->name() + "/address"})))
      << "the MAC and state are the bridge's own";
}

// ---- network-process whitelists

TEST_F(AgentNetworkTest, ContainerProcessRulesNameFilesInsideTheContainersRoot) {
  // A path in a container rule is meant as the container sees it, but the whitelist holds host
  // paths. The agent has to resolve links and ".." with the container's root as the top and then
  // put the merged directory in front. The cases try to leave that root in several ways.
  std::string c = RunContainer();
  std::string id = utils::TrimSpace(Docker({"inspect", "-f", "{{.Id}}", c}));
  std::string merged = utils::TrimSpace(Docker({"inspect", "-f", "{{.GraphDriver.Data.MergedDir}}", c}));
  // The directory is reported by the overlay2 storage driver. If it were empty, the expected host
  // paths below would begin at the host's root and the checks would mean something else.
  ASSERT_FALSE(merged.empty());
  // Links planted in the container: absolute and climbing ones that would
  // name files of the host if followed there, and one that stays inside.
  bool ok = false;
  // /usr/bin/env exists on the host, as the node rule test shows by adding it, but not in this
  // image. A link to it therefore succeeds only if it is followed outside the container. The shell
  // is needed because the commands are joined and one of them redirects.
  Exec(c,
       {"sh", "-c",
        "ln -s /usr/bin/env /tmp/abs && ln -s ../../../../../../../usr/bin/env /tmp/climb && "
        "ln -s ../bin/busybox /tmp/inside && echo x > /tmp/plain && mkdir /tmp/dir"},
       &ok);
  ASSERT_TRUE(ok);
  // The agent's whitelist entries can be read in this file, one line per program: "net/", the host
  // path, a tab and 1. Reading it shows which path was stored, which the replies do not tell.
  const std::string state = agent_->dir() / "state";
  // Returns only the status, as the process rule calls report failures there and the reply holds
  // nothing that the cases look at.
  auto add = [&](const std::string& path) {
    nnw::AddContainerNetworkProcessRuleRequest req;
    req.set_container_id(id);
    req.set_process_path(path);
    nnw::AddContainerNetworkProcessRuleResponse reply;
    return Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkProcessRule, req, &reply);
  };

  // The path is valid, so the refusal comes from the switch alone. This has to run before the
  // container's whitelist is enabled below.
  auto st = add("/bin/sh");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "container network control is not enabled");
  nnw::EnableContainerNetworkProcessWhitelistRequest on;
  on.set_container_id(id);
  on.set_enabled(true);
  nnw::EnableContainerNetworkProcessWhitelistResponse on_reply;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableContainerNetworkProcessWhitelist, on, &on_reply).ok());
  nnw::GetContainerNetworkProcessWhitelistStatusRequest get;
  get.set_container_id(id);
  nnw::GetContainerNetworkProcessWhitelistStatusResponse got;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::GetContainerNetworkProcessWhitelistStatus, get, &got).ok());
  EXPECT_TRUE(got.enabled());

  // In the climbing case "bin/../../../bin/busybox" the ".." at the root stays at the root, so the
  // path ends at /bin/busybox. "/../../usr/bin/env" becomes /usr/bin/env in the same way, which
  // the image does not have. /tmp/plain exists but cannot be executed, and /tmp/dir is no file.
  // The error texts repeat the path as it was given, not as it was resolved.
  struct Case {
    const char* path;
    const char* failure;      // empty: added
    const char* host_suffix;  // the file the library was given, below the merged directory
  } cases[] = {
      {"/bin/sh", "", "/bin/busybox"},
      {"/tmp/inside", "", "/bin/busybox"},
      {"bin/../../../bin/busybox", "", "/bin/busybox"},
      {"/tmp/abs", "failed to resolve container path on host: path does not exist: /tmp/abs", ""},
      {"/tmp/climb", "failed to resolve container path on host: path does not exist: /tmp/climb", ""},
      {"/../../usr/bin/env", "failed to resolve container path on host: path does not exist: /../../usr/bin/env", ""},
      {"/tmp/plain", "not a regular executable file: /tmp/plain", ""},
      {"/tmp/dir", "not a regular executable file: /tmp/dir", ""},
  };
  nnw::DeleteContainerNetworkProcessRuleRequest del;
  del.set_container_id(id);
  nnw::DeleteContainerNetworkProcessRuleResponse del_reply;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    st = add(k.path);
    if (std::string(k.failure).empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      // The stored path is the end of the link chain. /tmp/inside points to ../bin/busybox, so the
      // entry is the merged directory followed by /bin/busybox.
      EXPECT_THAT(ReadFile(state), HasSubstr("net/" + merged + k.host_suffix + "\t1\n"));
      // The delete gets the path as the add got it and must resolve it to the same entry. A delete
      // that used the text without resolving it would leave the entry behind.
      del.set_process_path(k.path);
      EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkProcessRule, del, &del_reply).ok());
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(st.error_message(), k.failure);
    }
    // Holds after both branches: an accepted rule has been removed again and a refused one must
    // not have written anything. It also needs the other tests to clean up after themselves, as
    // the agent and its file are shared.
    EXPECT_THAT(ReadFile(state), Not(HasSubstr("net/")));
  }

  // A plain delete of a missing file is an error. The update below treats the same missing path as
  // nothing to remove, so the two calls differ here.
  del.set_process_path("/tmp/nothere");
  st = Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkProcessRule, del, &del_reply);
  EXPECT_EQ(st.error_message(),
            "failed to remove process from whitelist: failed to resolve container path on host: path does not exist: "
            "/tmp/nothere");

  // An update whose old file is gone skips its removal and adds the new one.
  nnw::UpdateContainerNetworkProcessRuleRequest up;
  up.set_container_id(id);
  up.set_old_path("/tmp/nothere");
  // The double and the trailing slash have to disappear while resolving. The delete that follows
  // uses "/bin/sh" and must hit the same entry.
  up.set_process_path("/bin//sh/");
  nnw::UpdateContainerNetworkProcessRuleResponse up_reply;
  st = Call(&nnw::NodeNetworkWhitelist::Stub::UpdateContainerNetworkProcessRule, up, &up_reply);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(ReadFile(state), HasSubstr("net/" + merged + "/bin/busybox\t1\n"));
  del.set_process_path("/bin/sh");
  EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkProcessRule, del, &del_reply).ok());
  EXPECT_THAT(ReadFile(state), Not(HasSubstr("net/")));

  // An id that is no container's, or that looks like an option.
  for (const char* bad : {"pxnosuchcontainer", "--help"}) {
    SCOPED_TRACE(bad);
    nnw::AddContainerNetworkProcessRuleRequest req;
    req.set_container_id(bad);
    req.set_process_path("/bin/sh");
    on.set_container_id(bad);
    // Enabling is expected to work for an unknown id, since no container is looked up yet. For the
    // id that looks like an option either outcome is accepted. What counts is the next call, which
    // needs the container's merged directory and has to fail on it.
    ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableContainerNetworkProcessWhitelist, on, &on_reply).ok() ||
                std::string(bad) == "--help");
    nnw::AddContainerNetworkProcessRuleResponse reply;
    st = Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkProcessRule, req, &reply);
    EXPECT_THAT(st.error_message(), HasSubstr(std::string("failed to get merged dir for container ") + bad));
  }
}

// Node rules take host paths as they are, with no container root to resolve against. The test
// covers the rules first and then the switch, whose answers are partly made by a file that the
// agent's library reads.
TEST_F(AgentNetworkTest, NodeProcessRulesAndTheNodeSwitch) {
  const std::string state = agent_->dir() / "state";
  nnw::AddNodeNetworkProcessRuleRequest add;
  nnw::AddNodeNetworkProcessRuleResponse reply;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkProcessRule, add, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "process path cannot be empty");
  add.set_process_path("/usr/bin/env");
  EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkProcessRule, add, &reply).ok());
  // The double slash is right: the entry is "net/" followed by a path that begins with a slash
  // itself.
  EXPECT_THAT(ReadFile(state), HasSubstr("net//usr/bin/env\t1\n"));

  // An update to a path that does not exist puts the old one back.
  nnw::UpdateNodeNetworkProcessRuleRequest up;
  up.set_old_path("/usr/bin/env");
  up.set_new_path("/no/such/program");
  nnw::UpdateNodeNetworkProcessRuleResponse up_reply;
  // The old path exists and the new one does not. The file is read again afterwards, because the
  // status alone does not tell whether the old entry is still in place.
  st = Call(&nnw::NodeNetworkWhitelist::Stub::UpdateNodeNetworkProcessRule, up, &up_reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "path does not exist: /no/such/program");
  EXPECT_THAT(ReadFile(state), HasSubstr("net//usr/bin/env\t1\n"));
  nnw::DeleteNodeNetworkProcessRuleRequest del;
  del.set_process_path("/usr/bin/env");
  nnw::DeleteNodeNetworkProcessRuleResponse del_reply;
  EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteNodeNetworkProcessRule, del, &del_reply).ok());
  EXPECT_THAT(ReadFile(state), Not(HasSubstr("net//usr/bin/env")));

  nnw::EnableNodeNetworkProcessWhitelistRequest on;
  // The first case injects nothing and reads the real state of the switch, so it must be on before
  // the loop begins.
  on.set_enabled(true);
  nnw::EnableNodeNetworkProcessWhitelistResponse on_reply;
  EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableNodeNetworkProcessWhitelist, on, &on_reply).ok());
  // Values 0, 1 and 3 are valid states and come back with their number and a text, and only 1
  // counts as enabled. 2 is refused as invalid, and negative values are errors of the call with -3
  // having a text of its own. For failures the status column is not looked at.
  struct Case {
    const char* injected;  // the library's answer; empty: what the switch holds
    grpc::StatusCode code;
    int status;
    const char* text;  // status_details, or the failure
  } cases[] = {
      {"", grpc::StatusCode::OK, 1, "网络进程白名单已开启"},
      {"0", grpc::StatusCode::OK, 0, "网络进程白名单已关闭"},
      {"3", grpc::StatusCode::OK, 3, "安全总卡关未开启，网络进程白名单功能不可用"},
      {"2", grpc::StatusCode::UNKNOWN, 0, "Failed to get node network whitelist status: 获取到无效的状态码: 2"},
      {"-3", grpc::StatusCode::UNKNOWN, 0, "Failed to get node network whitelist status: 系统调用失败，安全模块未加载"},
      {"-9", grpc::StatusCode::UNKNOWN, 0, "Failed to get node network whitelist status: 系统调用失败，未知错误码: -9"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.injected);
    std::string fail = agent_->dir() / "fail/qumar_get_sub_module_status";
    // The file must be absent for the case that injects nothing. It is removed again right after
    // the call, so that an assertion failing later cannot leave the shared agent with a false
    // answer.
    std::filesystem::remove(fail);
    if (*k.injected) agent_->dir().Write("fail/qumar_get_sub_module_status", k.injected);
    nnw::GetNodeNetworkProcessWhitelistStatusResponse got;
    st = Call(&nnw::NodeNetworkWhitelist::Stub::GetNodeNetworkProcessWhitelistStatus,
              nnw::GetNodeNetworkProcessWhitelistStatusRequest(), &got);
    std::filesystem::remove(fail);
    EXPECT_EQ(st.error_code(), k.code);
    if (st.ok()) {
      EXPECT_EQ(got.status(), k.status);
      EXPECT_EQ(got.enabled(), k.status == 1);
      EXPECT_EQ(got.status_details(), k.text);
    } else {
      EXPECT_EQ(st.error_message(), k.text);
    }
  }
  // The agent outlives this test, so the switch is turned back off.
  on.set_enabled(false);
  EXPECT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::EnableNodeNetworkProcessWhitelist, on, &on_reply).ok());
}

// ---- failures halfway through an add

// An agent whose ovs-ofctl refuses every flow for port 6666, so an add
// fails after some of its flows went in.
TEST_F(AgentNetworkTest, AFailedAddRemovesOnlyTheFlowsItCreated) {
  // A second agent finds a wrapper script instead of ovs-ofctl. The directory is declared before
  // the agent and is therefore destroyed after it, so the script exists as long as the agent may
  // call it.
  TempDir fake;
  // The pattern needs "tcp,tp_dst=6666" as one piece, so UDP flows for the same port pass, and so
  // does everything else. It relies on the order in which the agent writes the match. The real
  // program is called by its full path; by name the script would find itself again.
  std::string script = fake.Write("bin/ovs-ofctl", R"(#!/bin/sh
for a in "$@"; do case "$a" in *tcp,tp_dst=6666*) echo "injected failure" >&2; exit 1;; esac; done
exec /usr/bin/ovs-ofctl "$@"
)");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The directory is put first in PATH, so the script wins over the installed program, and the
  // rest of PATH keeps the agent's other tools reachable. The execute permission set above is
  // needed for this, as a file without it is passed over.
  testsupport::NetnsAgent failing(*ovs_, certs_, {"PATH=" + (fake / "bin") + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(failing.up()) << failing.Log();
  auto stub = nnw::NodeNetworkWhitelist::NewStub(failing.Channel());
  // Uses this agent's stub; Call would go to the shared agent, where nothing fails.
  auto add = [&](const nnw::AddContainerNetworkRuleRequest& req) {
    grpc::ClientContext ctx;
    nnw::AddContainerNetworkRuleResponse reply;
    EXPECT_TRUE(stub->AddContainerNetworkRule(&ctx, req, &reply).ok());
    return reply;
  };

  auto br = Bridge("10.2.0.1/24");
  // This rule's two flows are the ones that a failed add must not take away. Port 0 or 6666 makes
  // no difference to ICMP flows, so the first case below asks for exactly the same ones.
  ASSERT_TRUE(add(ContainerRule(br->name(), {nnw::ICMP}, 0, Cidr("172.16.0.0/16"))).success());
  const Flows icmp_rule = ovs_->Flows(br->name());
  ASSERT_EQ(icmp_rule.size(), 2u);
  // TCP stands last in both lists, so another protocol has already been handled when it fails.
  // With ICMP the flows existed before the call and must stay; with UDP the call made a new flow
  // and must remove it. A rollback that deleted all flows of its own request would fail the first
  // case.
  struct Case {
    const char* name;
    std::vector<nnw::Protocol> protocols;
  } cases[] = {
      {"flows another rule has stay", {nnw::ICMP, nnw::TCP}},
      {"flows this call made go", {nnw::UDP, nnw::TCP}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto reply = add(ContainerRule(br->name(), k.protocols, 6666, Cidr("172.16.0.0/16")));
    EXPECT_FALSE(reply.success());
    // The message passes on both the exit status and the output of the failed command, including
    // its final line break.
    EXPECT_EQ(reply.msg(), "添加 tcp 协议规则失败: 命令执行失败: exit status 1\n输出: injected failure\n");
    EXPECT_EQ(ovs_->Flows(br->name()), icmp_rule);
  }

  // A node rule update whose new rule fails puts the old rule back.
  grpc::ClientContext ctx;
  nnw::AddNodeNetworkRuleResponse seeded;
  // UDP on port 53 is not touched by the script, so the old rule can be added, removed and added
  // again. Only the new rule fails.
  auto old_rule = NodeRule(br->name(), {nnw::UDP}, 53, Cidr("192.168.5.0/24"));
  ASSERT_TRUE(stub->AddNodeNetworkRule(&ctx, old_rule, &seeded).ok());
  // Two ICMP flows of the container rule and two UDP flows of the node rule. The comparison at the
  // end covers both, so the rollback must neither lose nor add any.
  const Flows before = ovs_->Flows(br->name());
  nnw::UpdateNodeNetworkRuleRequest up;
  up.set_node_ip("10.1.0.1");
  up.set_platform_bridge(br->name());
  *up.mutable_old_node_rule()->mutable_network() = old_rule.network();
  up.mutable_old_node_rule()->set_port(53);
  up.mutable_old_node_rule()->add_protocols(nnw::UDP);
  *up.mutable_new_node_rule() = up.old_node_rule();
  up.mutable_new_node_rule()->set_port(6666);
  // Replaces the protocol copied from the old rule; adding TCP instead would leave UDP in the
  // list. TCP with port 6666 is the combination the script refuses.
  up.mutable_new_node_rule()->set_protocols(0, nnw::TCP);
  grpc::ClientContext uctx;
  nnw::UpdateNodeNetworkRuleResponse updated;
  ASSERT_TRUE(stub->UpdateNodeNetworkRule(&uctx, up, &updated).ok());
  EXPECT_FALSE(updated.success());
  // Two facts have to be in the message: why the new rule failed and that the old one was put
  // back.
  EXPECT_THAT(updated.msg(), AllOf(HasSubstr("添加新规则失败: 添加 tcp 协议规则失败"), HasSubstr("(已回滚旧规则)")));
  EXPECT_EQ(ovs_->Flows(br->name()), before);
}

// ---- traffic between namespaces

// Pings until one answer comes or `tries` pings went unanswered. A flow
// change reaches packets once the switch has revalidated its cache, so an
// answer may take a moment.
bool Ping(const std::function<std::string(std::vector<std::string>, bool*)>& exec, const std::string& ip, int tries) {
  // exec decides where the ping runs, through docker exec or nsenter. Each try waits a second at
  // most, so `tries` is also roughly the number of seconds that a negative check costs. With 0
  // tries the answer is false.
  for (int i = 0; i < tries; ++i) {
    bool ok = false;
    exec({"ping", "-c", "1", "-W", "1", ip}, &ok);
    if (ok) return true;
  }
  return false;
}

// The other tests compare flow texts; this one sends packets to see whether the flows have the
// effect they should. Two bridges with one neighbour each keep the ICMP part and the TCP part
// apart.
TEST_F(AgentNetworkTest, WhitelistRulesAllowAndBlockTrafficBetweenNamespaces) {
  auto a = Bridge("10.8.1.1/24");
  auto b = Bridge("10.8.2.1/24");
  // The neighbours are bare network namespaces plugged into the bridges without the agent, so no
  // flows of a security level exist for them. What blocks or allows a packet is the container's
  // side alone.
  Netns peer_a("pxpa"), peer_b("pxpb");
  ASSERT_TRUE(peer_a.ok() && peer_b.ok());
  ASSERT_TRUE(testsupport::PlugNetns(*ovs_, a->name(), UniqueName("pxva", 12), peer_a.name(), "eth0", "10.8.1.50/24"));
  ASSERT_TRUE(testsupport::PlugNetns(*ovs_, b->name(), UniqueName("pxvb", 12), peer_b.name(), "eth0", "10.8.2.50/24"));

  // A running busybox container with two interfaces at level 2: each may
  // reach its bridge's node address and nothing else, unless a whitelist
  // rule lets it.
  std::string c = RunContainer();
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c);
  req.set_template_level(2);
  *req.add_interfaces() = Iface("eth1", "10.8.1.10", "24", a->name(), "10.8.1.1");
  *req.add_interfaces() = Iface("eth2", "10.8.2.10", "24", b->name(), "10.8.2.1");
  nnw::RealCreateContainerNetworkResponse created;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent_->Log();
  ASSERT_TRUE(created.overall_success());

  // nsenter enters the container's network namespace through the process id that the host sees and
  // uses the host's programs there, so the image does not have to contain them.
  std::string pid = utils::TrimSpace(Docker({"inspect", "-f", "{{.State.Pid}}", c}));
  for (const char* iface : {"eth1", "eth2"})
    ASSERT_TRUE(testsupport::SoftwareChecksums({"nsenter", "-t", pid, "-n"}, iface));
  auto exec = [&](std::vector<std::string> cmd, bool* ok) { return Exec(c, cmd, ok); };
  // Proves first that the interface works at all. Without it, the blocked ping that follows could
  // simply be a broken attach.
  EXPECT_TRUE(Ping(exec, "10.8.1.1", 5)) << "the node's address on the bridge is allowed";
  EXPECT_FALSE(Ping(exec, "10.8.1.50", 2)) << "the level blocks the neighbour";

  // Level 2 drops the container's IPv4 packets at priority 1000. The rule's outward flow has 1200
  // and therefore wins for echo requests to this address. The name and address are overwritten so
  // that the rule fits the real container.
  auto icmp = ContainerRule(a->name(), {nnw::ICMP}, 0, Ip("10.8.1.50"));
  icmp.set_container_name(c);
  icmp.set_container_ip("10.8.1.10");
  nnw::AddContainerNetworkRuleResponse added;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule, icmp, &added).ok());
  ASSERT_TRUE(added.success()) << added.msg();
  EXPECT_TRUE(Ping(exec, "10.8.1.50", 5)) << "the rule lets the ping through";

  // TCP to one port of the other peer: a listener on each of two ports,
  // and only the rule's port is reached.
  for (const char* port : {"8080", "8081"})
    peer_b.Run(
        {"sh", "-c", std::string("busybox timeout 60 busybox nc -l -p ") + port + " </dev/null >/dev/null 2>&1 &"});
  auto tcp = ContainerRule(b->name(), {nnw::TCP}, 8080, Cidr("10.8.2.50/32"));
  tcp.set_container_name(c);
  tcp.set_container_ip("10.8.2.10");
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule, tcp, &added).ok());
  ASSERT_TRUE(added.success()) << added.msg();
  // Several tries help because the listeners are started in the background and the new flow may
  // take a moment. The empty input ends nc as soon as it has connected, and -w 2 limits the wait
  // when nothing answers.
  auto connects = [&](const char* port, int tries) {
    bool ok = false;
    for (int i = 0; i < tries && !ok; ++i)
      Exec(c, {"sh", "-c", std::string("nc -w 2 10.8.2.50 ") + port + " </dev/null"}, &ok);
    return ok;
  };
  EXPECT_TRUE(connects("8080", 3));
  EXPECT_FALSE(connects("8081", 1));

  // Without the rule the neighbour is out of reach again.
  nnw::DeleteContainerNetworkRuleResponse deleted;
  ASSERT_TRUE(Call(&nnw::NodeNetworkWhitelist::Stub::DeleteContainerNetworkRule, AsDelete(icmp), &deleted).ok());
  bool blocked = false;
  // Here the loop waits for pings to stop, so each round sends a single one and success is the
  // first that gets no answer. One check right after the delete could still pass through a cached
  // flow.
  for (int i = 0; i < 5 && !blocked; ++i) blocked = !Ping(exec, "10.8.1.50", 1);
  EXPECT_TRUE(blocked);

  nnw::RealDeleteContainerNetworkResponse gone;
  ASSERT_TRUE(
      Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, created), &gone).ok());
  EXPECT_TRUE(gone.overall_success());
}

// A running container's interface attached again under its port of the
// first attach: the container keeps one working interface and the node no
// link of the old one. An interface of other origin fails the call and
// keeps working.
TEST_F(AgentNetworkTest, AReattachLeavesAWorkingInterfaceAndNoLeakedLink) {
  // Level 5 writes no flows, so a ping depends only on the interface itself. The test follows the
  // working link from both sides, in the container and on the node, because a leftover could be on
  // either.
  auto br = Bridge("10.8.3.1/24");
  std::string c = RunContainer();
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c);
  req.set_template_level(5);
  *req.add_interfaces() = Iface("eth1", "10.8.3.10", "24", br->name(), "10.8.3.1");
  nnw::RealCreateContainerNetworkResponse first;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &first);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent_->Log();
  std::string old_port = first.results(0).host_interface();
  auto exec = [&](std::vector<std::string> cmd, bool* ok) { return Exec(c, cmd, ok); };
  ASSERT_TRUE(Ping(exec, "10.8.3.1", 5)) << "the first attach works";
  // With -o ip prints one line per link, so counting line breaks counts links. The number is taken
  // before the re-attach and must be the same afterwards.
  auto links_in_container = [&] { return Count(Exec(c, {"ip", "-o", "link", "show"}), "\n"); };
  const int links_before = links_in_container();

  // The server runs the network steps again for the running container.
  req.mutable_interfaces(0)->set_host_interface(old_port);
  // The container was not restarted, so its eth1 still exists and is in use. The agent must remove
  // it together with the old port before it can make the new one.
  nnw::RealCreateContainerNetworkResponse again;
  st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &again);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent_->Log();
  ASSERT_TRUE(again.overall_success());
  std::string new_port = again.results(0).host_interface();
  // A different name shows that a new port was made, which gives the later checks for the old one
  // their meaning.
  EXPECT_NE(new_port, old_port);
  EXPECT_TRUE(Ping(exec, "10.8.3.1", 5)) << "the container's interface works after the re-attach";
  EXPECT_EQ(ovs_->Vsctl({"list-ports", br->name()}), new_port);
  bool old_link = true;
  InNs({"ip", "link", "show", old_port}, &old_link);
  EXPECT_FALSE(old_link) << "the old port's link is gone from the node";
  EXPECT_EQ(links_in_container(), links_before) << Exec(c, {"ip", "-o", "link", "show"});
  EXPECT_THAT(Exec(c, {"ip", "-o", "addr", "show", "eth1"}), HasSubstr("inet 10.8.3.10/24"));

  // A request naming another port while the container holds the interface
  // changes nothing.
  req.mutable_interfaces(0)->set_host_interface(old_port);
  nnw::RealCreateContainerNetworkResponse refused;
  // The named port was replaced by the second attach, so it no longer belongs to the eth1 the
  // container has. The agent cannot clear the way for a new interface and has to stop without
  // touching the present one.
  st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &refused);
  EXPECT_THAT(st.error_message(), HasSubstr("Port already attached"));
  EXPECT_TRUE(Ping(exec, "10.8.3.1", 5)) << "the working interface is untouched";
  EXPECT_EQ(ovs_->Vsctl({"list-ports", br->name()}), new_port);

  nnw::RealDeleteContainerNetworkResponse deleted;
  // Uses the reply of the second attach, whose port is the live one. The request itself still
  // names the old port, which DeleteOf does not read.
  ASSERT_TRUE(
      Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, again), &deleted).ok());
  EXPECT_TRUE(deleted.overall_success()) << deleted.results(0).error_message();
}

// An image without ip (or cat) gets its interface: the agent reads the
// container's end from the host, inside the container's network namespace.
TEST_F(AgentNetworkTest, AnImageWithoutIpIsAttached) {
  // ContainerInterfacesAttachRouteAndGoAgainWithoutTrace can ask ip in the container what was
  // attached; here nothing in the container can tell. The MAC in the reply and a ping from the
  // host's side take its place.
  auto br = Bridge("10.8.4.1/24");
  std::string c = RunContainer(bare_image_);
  bool has_ip = true;
  Exec(c, {"ip", "link"}, &has_ip);
  ASSERT_FALSE(has_ip) << "the image has no ip";
  nnw::RealCreateContainerNetworkRequest req;
  req.set_container_name(c);
  req.set_template_level(5);
  *req.add_interfaces() = Iface("eth1", "10.8.4.10", "24", br->name(), "10.8.4.1", "", "02:00:00:08:04:0A");
  nnw::RealCreateContainerNetworkResponse created;
  auto st = Call(&nnw::NodeNetworkWhitelist::Stub::RealCreateContainerNetwork, req, &created);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent_->Log();
  ASSERT_TRUE(created.overall_success());
  // Equality with the full port list shows that the reply names the right port and that it is the
  // only one on the bridge.
  EXPECT_EQ(created.results(0).host_interface(), ovs_->Vsctl({"list-ports", br->name()}));
  EXPECT_EQ(created.results(0).mac_address(), "02:00:00:08:04:0a") << "read from the container's link";
  std::string pid = utils::TrimSpace(Docker({"inspect", "-f", "{{.State.Pid}}", c}));
  auto in_container = [&](std::vector<std::string> cmd, bool* ok) {
    cmd.insert(cmd.begin(), {"nsenter", "-t", pid, "-n", "busybox"});
    auto r = utils::RunCommand(cmd, {.timeout = 30s, .merge_stderr = true});
    *ok = r.Ok() && r->Success();
    return r.Ok() ? r->out : r.Message();
  };
  EXPECT_TRUE(Ping(in_container, "10.8.4.1", 5)) << "the interface carries packets";

  nnw::RealDeleteContainerNetworkResponse deleted;
  ASSERT_TRUE(
      Call(&nnw::NodeNetworkWhitelist::Stub::RealDeleteContainerNetwork, DeleteOf(c, req, created), &deleted).ok());
  EXPECT_TRUE(deleted.overall_success()) << deleted.results(0).error_message();
}

// A rule call whose deadline answers the caller first leaves no flow on
// the bridge: the server, told the call failed, stores no rule either.
TEST_F(AgentNetworkTest, ARuleCallPastItsDeadlineLeavesNoFlows) {
  // Checks what happens to flows when the caller is told of a timeout while the work is still
  // going on. An empty table must be judged only once that work has ended, which is why the test
  // waits for the agent's log.
  auto br = Bridge("10.8.5.1/24");
  // An agent of its own, started with a limit of 1 ms for the two add calls. The shared agent
  // keeps its normal limits, and this one's log contains only the two calls made here.
  testsupport::NetnsAgent hasty(
      *ovs_, certs_, {"DOCKER_HOST=" + docker_host_},
      "MethodTimeouts:\n"
      "  - {FullMethod: /node_network_whitelist.NodeNetworkWhitelist/AddNodeNetworkRule, "
      "Timeout: 1ms}\n"
      "  - {FullMethod: /node_network_whitelist.NodeNetworkWhitelist/AddContainerNetworkRule, "
      "Timeout: 1ms}\n");
  ASSERT_TRUE(hasty.up()) << hasty.Log();
  auto stub = nnw::NodeNetworkWhitelist::NewStub(hasty.Channel());
  // The client's own deadline is a full minute, so a DEADLINE_EXCEEDED that arrives is the agent's
  // short limit and not the client giving up.
  auto call = [&](auto method, const auto& req, auto* reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    return ((*stub).*method)(&ctx, req, reply);
  };
  nnw::AddNodeNetworkRuleResponse node_reply;
  auto st =
      call(&nnw::NodeNetworkWhitelist::Stub::AddNodeNetworkRule,
           NodeRule(br->name(), {nnw::TCP, nnw::UDP, nnw::ICMP}, 80, Cidr("10.1.0.0/16"), "10.8.5.1"), &node_reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Three protocols need several flows, so there is more work that can still be running when the
  // limit strikes. The block and the address belong to this rule alone and are never sent a
  // packet.
  auto rule = ContainerRule(br->name(), {nnw::TCP, nnw::UDP, nnw::ICMP}, 80, Cidr("10.2.0.0/16"));
  rule.set_container_name("pxc1");
  rule.set_container_ip("10.8.5.10");
  nnw::AddContainerNetworkRuleResponse container_reply;
  st = call(&nnw::NodeNetworkWhitelist::Stub::AddContainerNetworkRule, rule, &container_reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The work ends on its own thread after the answer; it adds nothing, or
  // takes back what it added.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    // The agent logs one line for each timed-out call. Two lines mean that both calls have ended;
    // the loop then stops early, and otherwise it gives up after 10 s.
    if (Count(hasty.Log(), "调用已超时") >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Count(hasty.Log(), "调用已超时"), 2) << hasty.Log();
  // Meaningful only after the check above. Before both calls had ended, an empty table could also
  // mean that the flows were still to come.
  EXPECT_THAT(ovs_->Flows(br->name()), IsEmpty());
}

}  // namespace
