// The server's link to agents, in process, against scripted fake agents on
// addresses of 127/8 and a real MariaDB: the calling convention of the
// generated clients, mutual TLS with the agent's name and CA, the
// connection cache, single status checks and the status cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "internal/server/service/node/node.h"
#include "internal/server/service/service-common/clients.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/ipc.h"
#include "pkg/storage/db/models/node.h"
#include "tests/support/fake_agent.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace {

using namespace std::chrono_literals;
using server::service::service_common::ClientFactoryPtr;
using server::service::service_common::Clients;
using ::testing::HasSubstr;
using testsupport::FakeAgent;
namespace client = server::service::service_common::client;
namespace models = storage::db::models;

// Fixture for the link tests. The certificates are shared by the whole suite, while config,
// database and connection cache are new for each test. cfg_ must stay declared before clients_,
// which is built from cfg_.Server. Member initializers run before the constructor body, so the
// certificate paths are filled in after clients_ exists, and some tests change them later still:
// the cache has to read the config when it makes a set, not when it is constructed.
class NodeLinkTest : public ::testing::Test {
 protected:
  // Key pairs are made once and live in a directory that has to outlast each test, since the
  // config and the fake agents are given files from it.
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  NodeLinkTest() {
    cfg_.Server.ClientCertFile = certs_.client_crt;
    cfg_.Server.ClientCertKeyFile = certs_.client_key;
    cfg_.Server.AgentServerName = "pelarix-agent";
    cfg_.Server.AgentCAFile = certs_.ca;
  }

  // A fake agent on `ip`:12380 with the agent's key pair (or another one).
  std::unique_ptr<FakeAgent> Agent(const std::string& ip, const std::string& cert = "", const std::string& key = "") {
    // An empty cert or key falls back to the regular agent pair. The port is fixed, so agents that
    // run at the same time need different addresses.
    auto a = std::make_unique<FakeAgent>(FakeAgent::Options{
        {ip + ":12380"}, cert.empty() ? certs_.agent_crt : cert, key.empty() ? certs_.agent_key : key, certs_.ca});
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns one.
    EXPECT_TRUE(a->Started()) << ip;
    return a;
  }
  static std::string Address() {
    std::string ip = testsupport::FreeLoopbackAddress();
    EXPECT_NE(ip, "");
    return ip;
  }
  // Each call builds a new service over the same database, config and cache, so a set made through
  // one service is seen by the next.
  server::service::node::Service Svc() { return server::service::node::Service(db_.db(), cfg_, clients_); }
  // A node row without a probe.
  uint64_t Row(const std::string& name, const std::string& ip) {
    // Writing through the model bypasses the service and does not touch clients_. A test that
    // needs a cached set for the row has to add it or run code that does.
    models::Node n;
    n.Name = name;
    n.IP = ip;
    EXPECT_TRUE(n.Create(db_.db()).Ok());
    return n.ID;
  }
  // Reads the status column as stored, without asking the agent. That is how the tests see what a
  // cycle wrote, as opposed to GetNodeStatus, which goes by the agent's answer.
  bool StoredStatus(uint64_t id) {
    models::Node n;
    n.ID = id;
    EXPECT_TRUE(n.Get(db_.db()).Ok());
    return n.Status;
  }
  // The set is dereferenced unchecked, so it must not be null. The default deadline keeps an agent
  // that never answers from hanging the test.
  static errcode::Expected<::node::Response> Ping(const ClientFactoryPtr& set,
                                                  client::Ctx ctx = client::Ctx::WithTimeout(10s)) {
    ::node::Request req;
    req.set_ping("ping");
    return set->NodeClient->Ping(ctx, req);
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  config::ServerConfig cfg_;
  testsupport::TestDB db_;
  Clients clients_{cfg_.Server};
};
testsupport::TempDir* NodeLinkTest::certs_dir_;
testsupport::TestCerts NodeLinkTest::certs_;

TEST_F(NodeLinkTest, FailedCallsCarryTheStatusCodeAndTheAgentsTextUnchanged) {
  std::string ip = Address();
  auto agent = Agent(ip);
  // The script decides by method name. Returning OK without touching the reply gives the client a
  // message with default fields, which is used below to tell a successful call from a healthy
  // answer.
  agent->SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message*) {
    if (method == "AddNodeKeyFile")
      return grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 1005001. 错误信息: 绝对路径不存在");
    if (method == "DeleteNodeKeyFile") return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "path does not exist");
    // Sleeps well past the 100ms deadline the client sets below, so the client gives up first and
    // the OK that follows cannot win.
    if (method == "VerifyContainers") std::this_thread::sleep_for(500ms);
    return grpc::Status::OK;  // Ping answers an empty reply
  });
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  auto set = clients_.GetClientFactory(ip);
  ASSERT_NE(set, nullptr);
  ::node::NodeKeyFileRequest kf;
  kf.mutable_file()->set_absolute_path("/etc/passwd");
  ::node::VerifyCrisRequest verify;

  // The calls run while the array is being initialized, in the order listed, and the loop
  // afterwards just compares. Each expected text is the code's name and the description put
  // together: INVALID_ARGUMENT with "path does not exist" becomes "rpc error: code =
  // InvalidArgument desc = path does not exist".
  struct Case {
    const char* what;
    errcode::Status got;
    std::string text;
    errcode::ErrorKind kind;
  } cases[] = {
      {"agent failure", set->NodeClient->AddNodeKeyFile(client::Ctx::Background(), kf).Err(),
       "rpc error: code = Unknown desc = 错误码: 1005001. 错误信息: 绝对路径不存在", errcode::ErrorKind::kOther},
      {"invalid argument", set->NodeClient->DeleteNodeKeyFile(client::Ctx::Background(), kf).Err(),
       "rpc error: code = InvalidArgument desc = path does not exist", errcode::ErrorKind::kInvalid},
      {"the caller's deadline", set->NodeClient->VerifyContainers(client::Ctx::WithTimeout(100ms), verify).Err(),
       "rpc error: code = DeadlineExceeded desc = Deadline Exceeded", errcode::ErrorKind::kTimedOut},
      {"not served", set->DockerClient->ListContainer(client::Ctx::Background(), {}).Err(),
       "rpc error: code = Unimplemented desc = method ListContainer not implemented", errcode::ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Message(), c.text) << c.what;
    EXPECT_EQ(c.got.Kind(), c.kind) << c.what;
  }
  // A reply whose fields all hold their defaults is a success.
  auto pong = Ping(set);
  ASSERT_TRUE(pong.Ok()) << pong.Message();
  EXPECT_EQ(pong->pong(), "");
  // The same empty reply that passed as a successful call above leaves the node down here, because
  // the status depends on the text of the answer.
  EXPECT_FALSE(Svc().GetNodeStatus(ip)) << "only \"pong\" counts";

  agent->Shutdown();
  auto gone = Ping(set);
  // Only the start of the message is compared, since what follows "desc = " is worded by the
  // transport and not by the agent's script.
  EXPECT_THAT(gone.Message(), HasSubstr("rpc error: code = Unavailable desc = ")) << gone.Message();
  EXPECT_EQ(gone.Err().Kind(), errcode::ErrorKind::kUnavailable);
}

TEST_F(NodeLinkTest, AgentsMustShowTheAgentNameFromTheConfiguredCA) {
  std::string good = Address(), wrong_name = Address(), other_ca = Address();
  auto a = Agent(good);
  auto b = Agent(wrong_name, certs_.wrong_name_crt, certs_.wrong_name_key);
  // The second CA's client pair stands in for a certificate from any
  // other authority.
  auto c = Agent(other_ca, certs_dir_->path().string() + "/other/agent.crt",
                 certs_dir_->path().string() + "/other/agent.key");
  auto svc = Svc();
  // Nothing was added to the cache for these addresses, so the ping has to set up its own
  // connection.
  EXPECT_TRUE(svc.PingNodeGrpcClient(good));
  EXPECT_FALSE(svc.PingNodeGrpcClient(wrong_name));
  EXPECT_FALSE(svc.PingNodeGrpcClient(other_ca));
  // The refused agents saw no call at all: the client turns them down during the TLS handshake,
  // before a request is sent.
  EXPECT_TRUE(a->CallsOf("Ping").size() == 1 && b->Calls().empty() && c->Calls().empty());

  // Without its key pair the server still makes sets, logs each time, and
  // every call fails: agents want a client certificate.
  std::ostringstream log;
  // The stream is a local, so the logger is set up anew with NewLogger before the text is checked
  // and before the stream goes out of scope.
  logger::SetOutputForTest(log);
  cfg_.Server.ClientCertKeyFile = certs_dir_->path().string() + "/missing.key";
  EXPECT_TRUE(clients_.AddClientFactory(good).Ok());
  EXPECT_FALSE(Ping(clients_.GetClientFactory(good)).Ok());
  EXPECT_FALSE(svc.PingNodeGrpcClient(good));
  logger::NewLogger(0);
  EXPECT_THAT(log.str(), HasSubstr("load agent client key pair: open " + cfg_.Server.ClientCertKeyFile));
  // Put back so that the failures below can come from the CA file alone.
  cfg_.Server.ClientCertKeyFile = certs_.client_key;

  // A CA bundle that cannot be read makes no set at all, rather than one
  // that trusts the host's public roots.
  cfg_.Server.AgentCAFile = certs_dir_->path().string() + "/missing-ca.crt";
  // The set made earlier has to go first. Otherwise the null check below could not show that the
  // failed call added nothing.
  clients_.Remove(good);
  EXPECT_FALSE(clients_.AddClientFactory(good).Ok());
  EXPECT_EQ(clients_.GetClientFactory(good), nullptr);
  EXPECT_FALSE(svc.PingNodeGrpcClient(good));
}

TEST_F(NodeLinkTest, TargetsAndCacheKeys) {
  EXPECT_EQ(server::service::service_common::AgentTarget("10.0.0.2"), "dns:///10.0.0.2:12380");
  // An IPv6 address needs brackets because its own colons could not be told from the one before
  // the port.
  EXPECT_EQ(server::service::service_common::AgentTarget("fd00::2"), "dns:///[fd00::2]:12380");
  EXPECT_EQ(server::service::service_common::AgentTarget("node-1.example"), "dns:///node-1.example:12380");

  std::string ip = Address();
  auto agent = Agent(ip);
  // The key is the stored text: another spelling of the address is
  // another key.
  ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  EXPECT_NE(clients_.GetClientFactory(ip), nullptr);
  EXPECT_EQ(clients_.GetClientFactory(" " + ip), nullptr);
  EXPECT_EQ(clients_.GetClientFactory("::ffff:" + ip), nullptr);
  EXPECT_FALSE(clients_.AddClientFactory("10.0.0.2/x").Ok()) << "no target from a path";
  EXPECT_FALSE(clients_.AddClientFactory("").Ok());

  // Start-up fills the cache from the live nodes; making a set dials
  // nothing.
  Clients fresh(cfg_.Server);
  ASSERT_TRUE(InitGrpcClient(db_.db(), fresh).Ok());
  EXPECT_EQ(fresh.Size(), 0u);
  Row("n1", ip);
  // No agent is started here, yet the address counts towards the size of 2: a set does not depend
  // on the node being up.
  Row("n2", "10.255.255.1");
  ASSERT_TRUE(InitGrpcClient(db_.db(), fresh).Ok());
  EXPECT_EQ(fresh.Size(), 2u);
  EXPECT_TRUE(agent->Calls().empty());
  EXPECT_TRUE(Ping(fresh.GetClientFactory(ip)).Ok());
}

TEST_F(NodeLinkTest, IPv6NodesAreReachedInBrackets) {
  FakeAgent agent({{"[::1]:12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
  if (!agent.Started()) GTEST_SKIP() << "no IPv6 loopback on this host";
  // The node is created with the bare address and looked up by it too. Brackets belong to the dial
  // target, not to the cache key.
  auto id = Svc().Create("v6", "", "::1");
  ASSERT_TRUE(id.Ok()) << id.Message();
  EXPECT_TRUE(Ping(clients_.GetClientFactory("::1")).Ok());
}

TEST_F(NodeLinkTest, ANodeThatGoesAwayAndComesBackGetsAFreshSet) {
  std::string ip = Address();
  auto agent = Agent(ip);
  auto svc = Svc();
  // Create leaves a set in the cache, so there is no AddClientFactory call here.
  auto id = svc.Create("edge", "", ip);
  ASSERT_TRUE(id.Ok()) << id.Message();
  auto first = clients_.GetClientFactory(ip);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(svc.GetNodeStatus(ip));
  EXPECT_EQ(clients_.GetClientFactory(ip), first) << "a set that answers stays";

  agent->Shutdown();
  EXPECT_FALSE(svc.GetNodeStatus(ip));
  auto redialled = clients_.GetClientFactory(ip);
  ASSERT_NE(redialled, nullptr) << "both failed: the node keeps a set";
  EXPECT_NE(redialled, first) << "the set whose call failed with UNAVAILABLE was dialled again at once";
  EXPECT_GE(clients_.RedialsForTest(), 1u);
  EXPECT_FALSE(svc.GetNodeDetail(*id)->Status);

  // The new agent is constructed before the old object is destroyed by the assignment. It can bind
  // the same address because Shutdown was called above.
  agent = Agent(ip);
  EXPECT_TRUE(svc.GetNodeStatus(ip));
  auto second = clients_.GetClientFactory(ip);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first) << "the stale set was replaced";
  EXPECT_TRUE(Ping(second).Ok());
  EXPECT_TRUE(svc.GetNodeDetail(*id)->Status);
}

TEST_F(NodeLinkTest, AStatusCycleLeavesHealthyNodesReachableWhileItProbes) {
  std::string healthy = Address(), slow = Address(), down = Address();
  auto a = Agent(healthy);
  auto b = Agent(slow);
  // Two signals order the test: probing tells it that the slow node's probe has arrived, and
  // let_go allows that probe to answer. The future is shared because the script may run more than
  // once, possibly on several threads.
  std::promise<void> probing;
  std::promise<void> let_go;
  std::shared_future<void> go = let_go.get_future().share();
  std::atomic<bool> signalled{false};
  b->SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "Ping") {
      // A second set_value on a promise throws, so the exchange lets just the first Ping signal.
      if (!signalled.exchange(true)) probing.set_value();
      // The wait is bounded. If an assertion below returns early, let_go is never set, and the
      // destructor of the async future blocks until the cycle has ended.
      go.wait_for(20s);
      static_cast<::node::Response*>(reply)->set_pong("pong");
    }
    return grpc::Status::OK;
  });
  uint64_t ha = Row("healthy", healthy), hb = Row("slow", slow), hc = Row("down", down);
  for (const auto& ip : {healthy, slow, down}) ASSERT_TRUE(clients_.AddClientFactory(ip).Ok());
  (void)clients_.AddClientFactory("10.255.255.7");  // no node has it
  auto old = clients_.GetClientFactory(healthy);
  ASSERT_TRUE(Ping(old).Ok());

  auto svc = Svc();
  // Needs the async policy: a deferred task would not start until get(), and the wait for the
  // probe below would time out.
  auto cycle = std::async(std::launch::async, [&] { svc.UpdateNodeStatus(); });
  ASSERT_EQ(probing.get_future().wait_for(20s), std::future_status::ready);
  // The slow node's probe is under way: the healthy node keeps a set, and
  // calls on it go through.
  auto during = clients_.GetClientFactory(healthy);
  ASSERT_NE(during, nullptr);
  EXPECT_TRUE(Ping(during).Ok());
  // Must come before get(), or the cycle would sit out the slow node's wait.
  let_go.set_value();
  cycle.get();

  EXPECT_TRUE(StoredStatus(ha));
  EXPECT_TRUE(StoredStatus(hb));
  EXPECT_FALSE(StoredStatus(hc));
  EXPECT_EQ(clients_.GetClientFactory(down), nullptr) << "a node that did not answer has no set";
  EXPECT_EQ(clients_.GetClientFactory("10.255.255.7"), nullptr) << "nor an address that no node has";
  auto fresh = clients_.GetClientFactory(healthy);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old) << "every answering node gets fresh credentials";
  EXPECT_TRUE(Ping(old).Ok()) << "a caller holding the old set finishes on it";
}

TEST_F(NodeLinkTest, AStatusCycleProbesAtMostTenNodesAtOnce) {
  std::vector<std::string> ips;
  // Fourteen addresses, more than the limit of ten, served by one agent object so that a single
  // pair of counters sees each probe.
  for (int i = 0; i < 14; ++i) ips.push_back(Address() + ":12380");
  FakeAgent agents({ips, certs_.agent_crt, certs_.agent_key, certs_.ca});
  ASSERT_TRUE(agents.Started());
  std::atomic<int> running{0}, most{0};
  agents.SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method != "Ping") return grpc::Status::OK;
    int n = ++running;
    // Raises most to n unless it is already as high. When another thread gets in first, the failed
    // exchange reloads m: with n at 3 and most moving from 2 to 4, m becomes 4 and the loop ends
    // without lowering it.
    for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
    }
    // Holds each probe open long enough to overlap with others. With instant answers the peak
    // could stay at 1 even if the probes were started together.
    std::this_thread::sleep_for(300ms);
    --running;
    static_cast<::node::Response*>(reply)->set_pong("pong");
    return grpc::Status::OK;
  });
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < ips.size(); ++i)
    ids.push_back(Row("n" + std::to_string(i), ips[i].substr(0, ips[i].find(':'))));
  Svc().UpdateNodeStatus();
  EXPECT_LE(most, 10);
  EXPECT_GE(most, 2) << "the probes run side by side";
  for (uint64_t id : ids) EXPECT_TRUE(StoredStatus(id)) << id;
  // No set was added by hand, so the cycle itself made one for each node that answered.
  EXPECT_EQ(clients_.Size(), ips.size());
}

TEST_F(NodeLinkTest, VerificationSendsTheAllowedNamesAndSkipsNodesItCannotRead) {
  std::string up = Address(), down = Address();
  auto agent = Agent(up);
  uint64_t node = Row("up", up);
  Row("down", down);
  // The lambda returns void, which ASSERT needs. A failure in it leaves the lambda only, not the
  // test.
  auto add_container = [&](const std::string& name, bool deleted) {
    models::Cri c;
    c.NodeID = node;
    c.Name = name;
    ASSERT_TRUE(c.Create(db_.db()).Ok());
    // Marks the row as deleted but keeps it in the table, so the name drops out of the list only
    // if the query looks at deleted_at.
    if (deleted) ASSERT_TRUE(db_.db().Exec("UPDATE `cris` SET `deleted_at` = NOW() WHERE `id` = ?", {c.ID}).Ok());
  };
  add_container("web", false);
  add_container("old", true);
  for (const char* name : {"shm", "gone"}) {
    models::Ipc g;
    g.NodeID = std::to_string(node);
    g.Name = name;
    ASSERT_TRUE(g.Create(db_.db()).Ok());
    if (std::string(name) == "gone") ASSERT_TRUE(g.Delete(db_.db()).Ok());
  }

  Svc().VerifyContainers();
  auto calls = agent->CallsOf("VerifyContainers");
  ASSERT_EQ(calls.size(), 1u);
  // The live container appears under its own name and the live IPC row as "qbn-ipc-" plus its
  // name, so "shm" becomes "qbn-ipc-shm". The deleted "old" and "gone" are missing.
  EXPECT_EQ(calls[0].request, "node_id: " + std::to_string(node) +
                                  " valid_container_names: \"web\" valid_container_names: \"qbn-ipc-shm\"");

  // Lists that cannot be read send nothing: an empty list would stop every
  // container of the node.
  agent->ClearCalls();
  // Renaming the table makes the IPC query fail while the container query still works, so half a
  // list is available and must not be sent.
  ASSERT_TRUE(db_.db().Exec("RENAME TABLE `ipcs` TO `ipcs_away`", {}).Ok());
  std::ostringstream log;
  logger::SetOutputForTest(log);
  Svc().VerifyContainers();
  logger::NewLogger(0);
  ASSERT_TRUE(db_.db().Exec("RENAME TABLE `ipcs_away` TO `ipcs`", {}).Ok());
  EXPECT_TRUE(agent->CallsOf("VerifyContainers").empty());
  EXPECT_THAT(log.str(), HasSubstr("verify node error: "));
  EXPECT_THAT(log.str(), ::testing::Not(HasSubstr(down))) << "a node that does not answer is left alone quietly";
}

}  // namespace
