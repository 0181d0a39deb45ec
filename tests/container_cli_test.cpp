// The container life cycle of a real server program against a scripted
// fake agent: what the command-line run, stop and restart ask of the node,
// and how a start the node's security module refuses is answered.
#include <crypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/network/network.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "tests/support/fake_agent.h"
#include "tests/support/https.h"
#include "tests/support/node_env.h"

namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using testsupport::FakeAgent;
using testsupport::NodeServer;
namespace models = storage::db::models;

// The complete body of a success answer. The tests compare whole texts with it, so an added field
// or another key order counts as a failure.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";
// One code in two forms: the server gets it in plain text in its configuration, and each
// command-line request carries a bcrypt hash of it in X-Signature.
constexpr const char* kCliCode = "cli-steps-code";
// Stored as the image's ArtifactDigest and repeated by the fake agent's GetImageRepoDigest, so the
// image on the node agrees with the record.
constexpr const char* kDigest = "sha256:5e1f";

// Calls of the node's network services: interfaces, rate limits, whitelist
// rules, the network-process whitelist and the network view.
const std::set<std::string> kNetworkCalls = {"GetNetworkInfo",
                                             "RealCreateContainerNetwork",
                                             "RealDeleteContainerNetwork",
                                             "SetRateLimit",
                                             "ClearRateLimit",
                                             "AddContainerNetworkRule",
                                             "DeleteContainerNetworkRule",
                                             "EnableContainerNetworkProcessWhitelist",
                                             "AddContainerNetworkProcessRule",
                                             "DeleteContainerNetworkProcessRule"};

// Hashes with a fresh random salt, so two calls give different hashes of the same text and a
// receiver must verify instead of comparing strings. Cost 4 is the lowest bcrypt accepts and keeps
// the tests quick. An empty result means libcrypt failed.
std::string Bcrypt(const std::string& text) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return "";
  // The result points into this structure, which dies with the call, hence the copy into a
  // std::string on return. It is zeroed because crypt_rn expects that before the first use.
  crypt_data data{};
  const char* out = crypt_rn(text.c_str(), salt, &data, sizeof data);
  return out ? out : "";
}

// One server program and one set of certificates serve the whole suite, while each test has its
// own fake agent and node, so recorded calls and container rows of different tests stay apart.
class ContainerNodeStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_, std::string("CliAccessCode: ") + kCliCode + "\n");
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its certificate files.
    delete srv_;
    delete certs_dir_;
  }

  // A node with a fake agent that runs containers and has the bridge
  // "br0"; on it the container "app" (level 1, stopped, one interface and
  // a whitelist rule).
  void SetUp() override {
    // A failed ASSERT here skips the test body, but TearDown still runs and tells from node_
    // whether there is a node to remove.
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<FakeAgent>(
        FakeAgent::Options{{ip_ + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    ASSERT_TRUE(agent_->Started()) << ip_;
    // Set before the node is registered, so a call that the registration leads to already gets
    // these answers.
    Script();
    auto r = srv_->Call("POST", "/api/v1/nodes", {{"name", "n-" + ip_}, {"description", "d"}, {"ip", ip_}});
    ASSERT_EQ(r.status, 200) << r.text;
    node_ = r.body.value("id", uint64_t{0});
    // TearDown does not delete the image row, so its name carries the test's address to keep it
    // apart from the rows of other tests.
    image_ = "img-" + ip_;
    models::Image i;
    i.Name = image_;
    i.Version = "1";
    i.RegistryUrl = "registry.local/" + image_ + ":1";
    i.ArtifactDigest = kDigest;
    i.Status = "completed";
    i.ApproveStatus = "finished";
    ASSERT_TRUE(i.Create(srv_->db()).Ok());
    models::Cri c;
    c.NodeID = node_;
    c.Name = "app";
    c.ImageName = image_;
    c.ImageTag = "1";
    c.RegistryImage = i.RegistryUrl;
    // Differs from the "new-id" that the scripted RunContainer returns, so Status() shows whether
    // a run replaced the stored id.
    c.ContainerID = "old-id";
    c.Status = "stopped";
    c.Level = 1;
    ASSERT_TRUE(c.Create(srv_->db()).Ok());
    models::ContainerSecurityMode mode;
    mode.NodeID = node_;
    mode.Name = "app";
    ASSERT_TRUE(mode.Create(srv_->db()).Ok());
    // No host_interface is given, so Interface() reads this row as "inactive " with a trailing
    // space until a run brings it up.
    srv_->Exec(
        "INSERT INTO `container_networks` (`created_at`, `updated_at`, `node_id`, `container_name`, `name`, `ip`, "
        "`netmask`, `platform_network`, `status`) VALUES (NOW(), NOW(), ?, 'app', 'eth1', '10.9.0.5', '24', 'br0', "
        "'inactive')",
        {node_});
    srv_->Exec(
        "INSERT INTO `container_network_whitelists` (`created_at`, `updated_at`, `node_id`, `container_name`, "
        "`cidr`, `port`, `protocol`) VALUES (NOW(), NOW(), ?, 'app', '10.9.0.0/24', 80, 'tcp')",
        {node_});
  }
  void TearDown() override {
    if (!node_) return;
    srv_->Exec("DELETE FROM cris WHERE node_id = ?", {node_});
    auto r = srv_->Call("DELETE", "/api/v1/nodes/" + std::to_string(node_));
    EXPECT_EQ(r.status, 200) << r.text;
  }

  // The node's answers; `refuse` names calls that fail with `refusal`.
  void Script(std::set<std::string> refuse = {}, grpc::Status refusal = grpc::Status::OK) {
    // The arguments are captured by value because the script outlives this call. The method name
    // alone decides what `in` and `reply` are cast to, so each branch must use the message types
    // of its own call.
    agent_->SetScript([refuse, refusal](const std::string& method, const google::protobuf::Message& in,
                                        google::protobuf::Message* reply) {
      // Refused calls leave the reply empty. With the default refusal, which is OK, a named call
      // would succeed with that empty reply, so a caller that names calls must pass an error too.
      if (refuse.count(method)) return refusal;
      if (method == "Ping") static_cast<node::Response*>(reply)->set_pong("pong");
      if (method == "GetImageRepoDigest")
        static_cast<docker::RepoDigestResponse*>(reply)->add_digest(std::string("registry.local/x@") + kDigest);
      if (method == "RunContainer") {
        auto* r = static_cast<docker::RunContainerResponse*>(reply);
        r->set_container_id("new-id");
        r->set_status("running");
        r->set_root_path("/var/lib/docker/overlay2/new/merged");
      }
      // The bridge has to be named as in the container's platform_network, "br0".
      if (method == "GetNetworkInfo") {
        auto* b = static_cast<network::NetworkInfoResponse*>(reply)->add_ovs_bridges();
        b->set_name("br0");
        b->set_ip("10.9.0.1");
      }
      if (method == "RealCreateContainerNetwork") {
        const auto& req = static_cast<const node_network_whitelist::RealCreateContainerNetworkRequest&>(in);
        auto* r = static_cast<node_network_whitelist::RealCreateContainerNetworkResponse*>(reply);
        r->set_overall_success(true);
        // One result for each requested interface, under its own name: "eth1" gets the host
        // interface "veth-eth1", which the tests later read from the database.
        for (const auto& i : req.interfaces()) {
          auto* res = r->add_results();
          res->set_interface_name(i.interface_name());
          res->set_success(true);
          res->set_host_interface("veth-" + i.interface_name());
        }
      }
      if (method == "RealDeleteContainerNetwork") {
        const auto& req = static_cast<const node_network_whitelist::RealDeleteContainerNetworkRequest&>(in);
        auto* r = static_cast<node_network_whitelist::RealDeleteContainerNetworkResponse*>(reply);
        r->set_overall_success(true);
        for (const auto& i : req.interfaces()) {
          auto* res = r->add_results();
          res->set_interface_name(i.interface_name());
          res->set_success(true);
        }
      }
      // An unset proto3 bool reads as false, so an empty reply would report a failed rule in spite
      // of the OK status.
      if (method == "AddContainerNetworkRule")
        static_cast<node_network_whitelist::AddContainerNetworkRuleResponse*>(reply)->set_success(true);
      if (method == "DeleteContainerNetworkRule")
        static_cast<node_network_whitelist::DeleteContainerNetworkRuleResponse*>(reply)->set_success(true);
      return grpc::Status::OK;
    });
  }

  // Sends a command-line request. Unlike Base(), the path holds no node id: the address ip_ given
  // to the client is all that ties the request to this test's node.
  std::string Cli(const std::string& op) {
    testsupport::HttpsClient from(srv_->srv().port(), srv_->srv().cert().cert, ip_);
    auto r = from.Do({.method = "POST",
                      .path = "/api/v1/containers/app/" + op,
                      .headers = {"X-Signature: " + signature_},
                      .has_body = false,
                      .timeout_ms = 60000});
    // A transport error comes back as the text, so a comparison with kOk fails and prints the
    // cause.
    return r.error.empty() ? r.body : r.error;
  }
  std::string Interface() {
    // Rows marked as deleted are skipped, and a null host_interface becomes an empty string, which
    // leaves "status " with the space at its end.
    auto rows = srv_->Rows(
        "SELECT `status`, COALESCE(`host_interface`, '') FROM `container_networks` WHERE `node_id` = ? AND "
        "`container_name` = 'app' AND `deleted_at` IS NULL",
        {node_});
    return rows.empty() ? "<none>" : rows[0][0].Text() + " " + rows[0][1].Text();
  }
  std::string Status() {
    auto rows =
        srv_->Rows("SELECT `status`, `container_id` FROM `cris` WHERE `node_id` = ? AND `name` = 'app'", {node_});
    return rows.empty() ? "<none>" : rows[0][0].Text() + " " + rows[0][1].Text();
  }
  std::vector<std::string> NetworkCalls() {
    std::vector<std::string> out;
    for (const auto& c : agent_->Calls())
      if (kNetworkCalls.count(c.method)) out.push_back(c.method);
    return out;
  }
  std::string Base() const { return "/api/v1/containers/app/nodes/" + std::to_string(node_); }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
  std::unique_ptr<FakeAgent> agent_;
  std::string ip_, image_, signature_ = Bcrypt(kCliCode);
  uint64_t node_ = 0;
};
testsupport::TempDir* ContainerNodeStepsTest::certs_dir_;
testsupport::TestCerts ContainerNodeStepsTest::certs_;
NodeServer* ContainerNodeStepsTest::srv_;

// The command line runs a container on the node alone, so it runs where
// the node has no bridge, and leaves its interfaces to a REST run.
TEST_F(ContainerNodeStepsTest, CommandLineRunsTouchNoNetworkState) {
  // With both calls refused, a run that depended on the bridge would fail as well as show up in
  // NetworkCalls().
  Script({"GetNetworkInfo", "RealCreateContainerNetwork"}, grpc::Status(grpc::StatusCode::UNKNOWN, "no bridge br0"));
  // The steps build on each other: the run stores "new-id", the restart gets the same id from the
  // script, and the stop keeps it.
  struct Step {
    const char* op;
    const char* status;
  } steps[] = {{"clirun", "running new-id"}, {"clirestart", "running new-id"}, {"clistop", "stopped new-id"}};
  for (const auto& s : steps) {
    agent_->ClearCalls();
    EXPECT_EQ(Cli(s.op), kOk) << s.op << srv_->Log();
    EXPECT_EQ(Status(), s.status) << s.op;
    EXPECT_THAT(NetworkCalls(), ::testing::IsEmpty()) << s.op;
    EXPECT_EQ(Interface(), "inactive ") << s.op;
    EXPECT_FALSE(agent_->CallsOf("SetCriSecMode").empty()) << s.op << ": the policy still goes";
  }
}

// An interface a REST run made up goes with a command-line stop or
// restart, as with a REST stop, so its address is free again.
TEST_F(ContainerNodeStepsTest, CommandLineStopsTakeUpInterfacesDown) {
  // The order lets one container serve both passes: clistop leaves it stopped for the second REST
  // run, while clirestart leaves it running and so comes last.
  for (const char* op : {"clistop", "clirestart"}) {
    SCOPED_TRACE(op);
    ASSERT_EQ(srv_->Call("POST", Base() + "/run").text, kOk) << srv_->Log();
    ASSERT_EQ(Interface(), "up veth-eth1");
    // One whitelist rule in SetUp makes one call per run. The count holds in the second pass
    // because the calls are cleared at the end of the first.
    ASSERT_EQ(agent_->CallsOf("AddContainerNetworkRule").size(), 1u);
    agent_->ClearCalls();
    EXPECT_EQ(Cli(op), kOk) << srv_->Log();
    // Five characters cover "down" and the separating space; what follows, the host interface, is
    // not compared.
    EXPECT_EQ(Interface().substr(0, 5), "down ") << "as a REST stop leaves it";
    EXPECT_EQ(agent_->CallsOf("RealDeleteContainerNetwork").size(), 1u);
    EXPECT_EQ(agent_->CallsOf("DeleteContainerNetworkRule").size(), 1u);
    EXPECT_TRUE(agent_->CallsOf("RealCreateContainerNetwork").empty()) << "the command line makes none";
    agent_->ClearCalls();
  }
}

}  // namespace
