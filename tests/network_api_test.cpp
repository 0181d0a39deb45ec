// The network routes of a real server program over HTTPS, on a real
// MariaDB, against a scripted fake agent: the answers the handlers give
// for bad path values and bodies, and the node view and rule routes
// end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proto/network/network.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/models/cri.h"
#include "tests/support/fake_agent.h"
#include "tests/support/netns.h"
#include "tests/support/node_env.h"

namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using testsupport::FakeAgent;
using testsupport::NodeServer;

// Drives the server over HTTPS while a scripted agent plays the node it manages. One server and
// one set of certificates serve the whole suite, but each test starts its own agent on a fresh
// loopback address and registers it as a new node, whose id then goes into the request paths.
// Tests check both ends: the JSON the server answers and the calls the agent recorded. The agent
// has to be up and scripted before the node is registered, and nodes from earlier tests stay
// registered in the shared server.
class NetworkApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_);
  }
  static void TearDownTestSuite() {
    // The server goes first, because its certificates were made under the directory that
    // certs_dir_ owns.
    delete srv_;
    delete certs_dir_;
  }
  void SetUp() override {
    // Checked here rather than in the suite setup so that every test fails with the server's log;
    // a failed ASSERT in SetUp also keeps the test body from running.
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    // The same address is used twice: the agent listens on it, and the registration below sends it
    // as the node's ip, without a port.
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<FakeAgent>(
        FakeAgent::Options{{ip_ + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    ASSERT_TRUE(agent_->Started());
    // The script picks the reply type from the method name alone, so each cast must match that
    // method's response message. Methods with no branch get an untouched reply and an OK status.
    agent_->SetScript(
        [this](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
          if (method == "Ping") static_cast<::node::Response*>(reply)->set_pong("pong");
          if (method == "GetNetworkInfo") {
            auto* b = static_cast<::network::NetworkInfoResponse*>(reply)->add_ovs_bridges();
            b->set_name("br-a");
            b->set_ip("10.20.0.1");
          }
          // Captured through `this` and read at call time, so a test may set rule_refusal_ after
          // SetUp and still change the answer.
          if (method == "AddNodeNetworkRule") {
            auto* r = static_cast<::node_network_whitelist::AddNodeNetworkRuleResponse*>(reply);
            r->set_success(rule_refusal_.empty());
            r->set_msg(rule_refusal_);
          }
          // A refused rule also returns OK: the refusal travels inside the reply as success=false
          // plus msg, not as a gRPC error.
          return grpc::Status::OK;
        });
    auto r = srv_->Call("POST", "/api/v1/nodes",
                        {{"name", testsupport::UniqueName("n", 8)}, {"description", "d"}, {"ip", ip_}});
    ASSERT_EQ(r.status, 200) << r.text;
    // A reply without an id would give "0" here, which the bad-value cases use as an invalid node
    // id.
    node_ = std::to_string(r.body.value("id", uint64_t{0}));
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
  std::string ip_, node_;
  std::string rule_refusal_;  // what the node says when it refuses a node rule; empty: it takes it
  // Declared last so that it is destroyed first: its script reads rule_refusal_ through the
  // fixture.
  std::unique_ptr<FakeAgent> agent_;
};
testsupport::TempDir* NetworkApiTest::certs_dir_;
testsupport::TestCerts NetworkApiTest::certs_;
NodeServer* NetworkApiTest::srv_;

// Limits are probed one step outside: node id 4294967296 is 2^32, port 65536 is one above 65535,
// and 17 protocols is one above 16. A bad node id is not a 400 everywhere: -1 on the view route
// and 0 on the container interface route expect 500 with a code of their own.
TEST_F(NetworkApiTest, BadPathValuesAndBodiesAreRefusedBeforeAnyAgentCall) {
  const std::string c = "/api/v1/containers/web/nodes/";
  struct Case {
    const char* method;
    std::string path;
    ordered_json body;
    long status;
    int code;
    const char* detail;  // nullptr: none checked
  } cases[] = {
      {"POST",
       "/api/v1/nodes/abc/networks/whitelist",
       {{"cidr", "10.0.0.0/24"}, {"port", 1}, {"protocol", {"tcp"}}},
       400,
       1000001,
       "无效的节点ID"},
      {"POST", "/api/v1/nodes/4294967296/networks/whitelist", {{"cidr", "10.0.0.0/24"}}, 400, 1000001, "无效的节点ID"},
      {"POST",
       "/api/v1/nodes/" + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.0/24 "}, {"port", 1}, {"protocol", {"tcp"}}},
       400,
       1000001,
       "cidr must be an IPv4 or IPv6 address or prefix"},
      {"POST",
       "/api/v1/nodes/" + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.0/24"}, {"port", 65536}, {"protocol", {"tcp"}}},
       400,
       1000001,
       "port must be between 0 and 65535"},
      {"POST",
       "/api/v1/nodes/" + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.0/24"}, {"port", 1}, {"protocol", std::vector<std::string>(17, "tcp")}},
       400,
       1000001,
       "at most 16 protocols"},
      {"GET", "/api/v1/nodes/-1/networks", nullptr, 500, 100020, nullptr},
      {"POST",
       c + "0/network",
       {{"name", "eth1"}, {"ip", "10.20.0.5"}, {"netmask", "24"}, {"platform_network", "br-a"}},
       500,
       1007037,
       nullptr},
      {"POST",
       c + node_ + "/network",
       {{"name", "eth1"}, {"ip", "10.20.0.5"}, {"netmask", "24"}, {"platform_network", "br-z"}},
       400,
       1000001,
       "platform_network br-z is not a bridge of the node"},
      {"POST",
       c + node_ + "/network",
       {{"name", "eth1;x"}, {"ip", "10.20.0.5"}, {"netmask", "24"}, {"platform_network", "br-a"}},
       400,
       1000001,
       "invalid interface name: eth1;x"},
      {"PUT", c + node_ + "/network/x", {{"name", "eth1"}}, 500, 1007036, nullptr},
      {"POST",
       c + "0/networks/whitelist",
       {{"cidr", "10.0.0.1"}, {"port", 1}, {"protocol", {"tcp"}}},
       400,
       1000001,
       "invalid node ID"},
      {"POST",
       c + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.1"}, {"port", 1}, {"protocol", {"tcp"}}},
       500,
       1007030,
       nullptr},
      {"POST",
       c + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.1,any"}, {"port", 1}, {"protocol", {"tcp"}}},
       400,
       1000001,
       nullptr},
      {"POST",
       c + node_ + "/networks/whitelist",
       {{"cidr", "10.0.0.1"}, {"port", 1}, {"protocol", std::vector<std::string>(5000, "tcp")}},
       400,
       1000001,
       "at most 16 protocols"},
      {"GET", c + "x/networks/network_process_whitelist/enable", nullptr, 400, 1000001, "无效的节点ID"},
  };
  // Drops whatever was recorded during registration, so the final loop judges only calls caused by
  // the cases.
  agent_->ClearCalls();
  for (const auto& k : cases) {
    auto r = srv_->Call(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << ": " << r.text;
    // A missing code reads as 0, which matches no case and so fails.
    EXPECT_EQ(r.body.value("code", 0), k.code) << k.path << ": " << r.text;
    // Searched in the raw response text, so the message may sit in any field.
    if (k.detail) EXPECT_THAT(r.text, HasSubstr(k.detail)) << k.path;
  }
  // GetNetworkInfo is let through because refusing br-z takes the node's bridge list, which here
  // holds only br-a. Any other method means a bad request got as far as the node.
  for (const auto& call : agent_->Calls())
    EXPECT_EQ(call.method, "GetNetworkInfo") << "only the view is asked for: " << call.request;
}

// A node that cannot add the flows (no Open vSwitch there, say) refuses
// the rule: the answer keeps its code and says what the node said.
TEST_F(NetworkApiTest, ARuleTheNodeCannotAddSaysWhy) {
  const std::string said = "ovs-ofctl: br-a is not a bridge or a socket";
  rule_refusal_ = said;
  auto r = srv_->Call("POST", "/api/v1/nodes/" + node_ + "/networks/whitelist",
                      {{"cidr", "10.20.0.0/24"}, {"port", 22}, {"protocol", {"tcp"}}});
  EXPECT_EQ(r.body["code"], 1007004) << r.text;
  // The whole array is compared, so exactly one detail is allowed, with the node's own words at
  // its end.
  EXPECT_EQ(r.body["details"], ordered_json::array({"the node could not change its flows on bridge \"br-a\": " + said}))
      << r.text;
  // A rule the node refused must not remain in the server's list.
  auto listed = srv_->Call("GET", "/api/v1/nodes/" + node_ + "/networks/whitelist");
  EXPECT_TRUE(listed.body["node_network_white_list_items"].empty()) << listed.text;
}

TEST_F(NetworkApiTest, TheNodeViewAndARuleEndToEnd) {
  auto view = srv_->Call("GET", "/api/v1/nodes/" + node_ + "/networks");
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body["platform_networks"][0]["name"], "br-a");
  EXPECT_TRUE(view.body["container_networks"].is_null());
  auto all = srv_->Call("GET", "/api/v1/nodes/platform_networks");
  ASSERT_EQ(all.status, 200) << all.text;
  // Looked up by id instead of taking the first entry, since nodes of other tests may be listed
  // too.
  bool listed = false;
  for (const auto& n : all.body["platform_networks"])
    listed = listed || std::to_string(n["node_id"].get<uint64_t>()) == node_;
  EXPECT_TRUE(listed) << all.text;

  auto made = srv_->Call("POST", "/api/v1/nodes/" + node_ + "/networks/whitelist",
                         {{"cidr", "::FFFF:10.9.0.0/112"}, {"port", 22}, {"protocol", {"udp", "tcp", "udp", "tcp"}}});
  ASSERT_EQ(made.status, 200) << made.text;
  auto listed_rules = srv_->Call("GET", "/api/v1/nodes/" + node_ + "/networks/whitelist");
  ASSERT_EQ(listed_rules.status, 200);
  EXPECT_EQ(listed_rules.body["node_network_white_list_items"][0]["cidr"], "10.9.0.0/16");
  // Order counts in this comparison: udp was sent first, yet tcp is expected first.
  EXPECT_EQ(listed_rules.body["node_network_white_list_items"][0]["protocol"], ordered_json({"tcp", "udp"}));
  auto calls = agent_->CallsOf("AddNodeNetworkRule");
  // Must stop the test on a mismatch, as calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].request, HasSubstr("cidr: \"10.9.0.0/16\""));
  EXPECT_THAT(calls[0].request, HasSubstr("platform_bridge: \"br-a\""));
  // Duplicates are collapsed before the node is asked: each protocol once.
  EXPECT_THAT(calls[0].request, HasSubstr("protocols: UDP"));
  EXPECT_THAT(calls[0].request, HasSubstr("protocols: TCP"));
  // The substring checks above would still pass with repeats, so the field's occurrences are
  // counted: four protocols sent, two expected.
  size_t named = 0;
  for (size_t at = calls[0].request.find("protocols:"); at != std::string::npos;
       at = calls[0].request.find("protocols:", at + 1))
    ++named;
  EXPECT_EQ(named, 2u) << calls[0].request;

  // A container interface on the node's bridge, listed back.
  const std::string c = "/api/v1/containers/web/nodes/" + node_ + "/network";
  auto iface = srv_->Call(
      "POST", c, {{"name", "eth1"}, {"ip", "10.20.0.5"}, {"netmask", "255.255.255.0"}, {"platform_network", "br-a"}});
  ASSERT_EQ(iface.status, 200) << iface.text;
  EXPECT_EQ(iface.body["create_container_network"], true);
  auto ifaces = srv_->Call("GET", c);
  ASSERT_EQ(ifaces.status, 200);
  EXPECT_EQ(ifaces.body["networks"][0]["ip"], "10.20.0.5");
}

}  // namespace
