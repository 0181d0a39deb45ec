// A node whose agent sheds calls under CPU load (RESOURCE_EXHAUSTED), seen
// through a real server program and a scripted fake agent: the operator's
// calls are made again until they get through, background calls are not,
// a node that stays busy is reported busy (never as an invalid image or a
// node gone), a shed ping keeps the node, and the metrics pull of one node
// never overlaps itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/storage/db/models/container.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FakeAgent;
using testsupport::NodeServer;
namespace models = storage::db::models;

constexpr const char* kOk = R"({"code":0,"msg":"成功"})";
constexpr const char* kDigest = "sha256:5e1f";
constexpr int kAlways = -1;

class BusyNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    // A pull every second and a status cycle every 8 seconds.
    srv_ = new NodeServer(certs_, "Monitor: {Interval: 1}\n");
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete certs_dir_;
  }

  // A node with a fake agent; on it the stopped container "app".
  void SetUp() override {
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<FakeAgent>(
        FakeAgent::Options{{ip_ + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    ASSERT_TRUE(agent_->Started()) << ip_;
    agent_->SetScript([this](const std::string& method, const google::protobuf::Message&,
                             google::protobuf::Message* reply) { return Answer(method, reply); });
    auto r = srv_->Call("POST", "/api/v1/nodes", {{"name", "n-" + ip_}, {"description", "d"}, {"ip", ip_}});
    ASSERT_EQ(r.status, 200) << r.text;
    node_ = r.body.value("id", uint64_t{0});
    models::Image i;
    i.Name = "img-" + ip_;
    i.Version = "1";
    i.RegistryUrl = "registry.local/" + i.Name + ":1";
    i.ArtifactDigest = kDigest;
    i.Status = "completed";
    i.ApproveStatus = "finished";
    ASSERT_TRUE(i.Create(srv_->db()).Ok());
    models::Cri c;
    c.NodeID = node_;
    c.Name = "app";
    c.ImageName = i.Name;
    c.ImageTag = "1";
    c.RegistryImage = i.RegistryUrl;
    c.ContainerID = "old-id";
    c.Status = "stopped";
    c.Level = 1;
    ASSERT_TRUE(c.Create(srv_->db()).Ok());
    models::ContainerSecurityMode mode;
    mode.NodeID = node_;
    mode.Name = "app";
    ASSERT_TRUE(mode.Create(srv_->db()).Ok());
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      shed_.clear();
      slow_metrics_ = false;
    }
    if (!node_) return;
    srv_->Exec("DELETE FROM cris WHERE node_id = ?", {node_});
    auto r = srv_->Call("DELETE", "/api/v1/nodes/" + std::to_string(node_));
    EXPECT_EQ(r.status, 200) << r.text;
  }

  // Sheds the next `times` calls of `method` (kAlways: every one).
  void Shed(const std::string& method, int times) {
    std::lock_guard lock(mu_);
    shed_[method] = times;
  }

  grpc::Status Answer(const std::string& method, google::protobuf::Message* reply) {
    bool slow = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = shed_.find(method); it != shed_.end() && it->second != 0) {
        if (it->second > 0) --it->second;
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "service overloaded");
      }
      slow = slow_metrics_;
    }
    if (method == "GetNodeMetrics") {
      std::lock_guard lock(mu_);
      host_samples_.push_back(std::chrono::steady_clock::now());
    }
    if (method == "BackupContainer") {
      ++backups_running_;
      std::this_thread::sleep_for(kSlowBackup);
      --backups_running_;
    }
    if (method == "GetContainerMetrics" && slow) {
      int now = ++metrics_in_flight_;
      for (int m = most_metrics_in_flight_; now > m && !most_metrics_in_flight_.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(3500ms);
      --metrics_in_flight_;
    }
    if (method == "Ping") static_cast<node::Response*>(reply)->set_pong("pong");
    if (method == "GetImageRepoDigest")
      static_cast<docker::RepoDigestResponse*>(reply)->add_digest(std::string("registry.local/x@") + kDigest);
    if (method == "RunContainer") {
      auto* r = static_cast<docker::RunContainerResponse*>(reply);
      r->set_container_id("new-id");
      r->set_status("running");
      r->set_root_path("/var/lib/docker/overlay2/new/merged");
    }
    return grpc::Status::OK;
  }

  std::string Status() {
    auto rows = srv_->Rows("SELECT `status` FROM `cris` WHERE `node_id` = ? AND `name` = 'app'", {node_});
    return rows.empty() ? "<none>" : rows[0][0].Text();
  }
  size_t TamperAlerts() {
    return srv_->Rows("SELECT `id` FROM `alerts` WHERE `node_id` = ? AND `message` LIKE '镜像被篡改%'", {node_}).size();
  }
  std::string Base() const { return "/api/v1/containers/app/nodes/" + std::to_string(node_); }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
  std::unique_ptr<FakeAgent> agent_;
  std::string ip_;
  uint64_t node_ = 0;
  std::mutex mu_;
  std::map<std::string, int> shed_;                                  // guarded by mu_
  bool slow_metrics_ = false;                                        // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> host_samples_;  // guarded by mu_: GetNodeMetrics calls
  std::atomic<int> metrics_in_flight_{0}, most_metrics_in_flight_{0}, backups_running_{0};
  static constexpr auto kSlowBackup = 15s;
};
testsupport::TempDir* BusyNodeTest::certs_dir_;
testsupport::TestCerts BusyNodeTest::certs_;
NodeServer* BusyNodeTest::srv_;

// Every step of a run and a stop is shed a few times; the operator sees
// none of it.
TEST_F(BusyNodeTest, TheOperatorsCallsGetThroughABusyNode) {
  for (const char* m : {"GetImageRepoDigest", "RunContainer", "SetCriSecMode", "StopContainer"}) Shed(m, 3);
  auto run = srv_->Call("POST", Base() + "/run");
  EXPECT_EQ(run.text, kOk) << srv_->Log();
  EXPECT_EQ(Status(), "running");
  auto stop = srv_->Call("POST", Base() + "/stop");
  EXPECT_EQ(stop.text, kOk) << srv_->Log();
  EXPECT_EQ(Status(), "stopped");
  for (const char* m : {"GetImageRepoDigest", "RunContainer", "StopContainer"})
    EXPECT_EQ(agent_->CallsOf(m).size(), 4u) << m << ": shed three times, then served";
  EXPECT_EQ(TamperAlerts(), 0u);
}

// A node that sheds the digest call until the retries run out said nothing
// about the image: the run is answered "busy", and no tampered-image alert
// is raised.
TEST_F(BusyNodeTest, ANodeThatStaysBusyIsReportedBusyNotAsAVerdict) {
  Shed("GetImageRepoDigest", kAlways);
  auto start = std::chrono::steady_clock::now();
  auto run = srv_->Call("POST", Base() + "/run");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 429) << run.text;
  EXPECT_EQ(run.body.value("code", 0), 1000005) << run.text;
  EXPECT_THAT(run.text, HasSubstr("node busy")) << "not 100018, the image is not judged";
  EXPECT_GE(took, 10s) << "the call was made again for a while";
  EXPECT_LT(took, 40s);
  EXPECT_EQ(Status(), "stopped");
  EXPECT_EQ(TamperAlerts(), 0u);
  EXPECT_TRUE(agent_->CallsOf("RunContainer").empty());
}

// A status cycle whose ping is shed keeps the node and its client set: the
// operator's next call reaches the node.
TEST_F(BusyNodeTest, AShedPingKeepsTheNode) {
  Shed("Ping", kAlways);
  // Two status cycles (every 8 s) at least.
  std::this_thread::sleep_for(17s);
  auto rows = srv_->Rows("SELECT `status` FROM `nodes` WHERE `id` = ?", {node_});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].Text(), "1") << "a busy node is up";
  Shed("Ping", 0);
  auto run = srv_->Call("POST", Base() + "/run");
  EXPECT_EQ(run.text, kOk) << "not 1007002: the set was kept\n" << srv_->Log();
}

// Eight backups that each hold the node's agent for 15 s: the pull keeps
// its cadence of one second meanwhile, and no burst of pulls follows them.
TEST_F(BusyNodeTest, LongBackupsLeaveThePeriodicJobsTheirCadence) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    models::Cri c;
    c.NodeID = node_;
    c.Name = "bk" + std::to_string(i);
    c.ImageName = "img-" + ip_;
    c.ImageTag = "1";
    c.ContainerID = "id-" + c.Name;
    c.Status = "stopped";
    c.Level = 1;
    ASSERT_TRUE(c.Create(srv_->db()).Ok());
    names.push_back(c.Name);
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto& name : names) {
    auto r = srv_->Call("POST", "/api/v1/containers/" + name + "/nodes/" + std::to_string(node_) + "/backup",
                        {{"backup_path", "/backups"}, {"backup_name", "b-" + name}});
    ASSERT_EQ(r.text, kOk) << name << srv_->Log();
  }
  // The backups run together, and end together.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       backups_running_ < 8 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backups_running_.load(), 8) << "every backup has a worker at once";
  std::this_thread::sleep_for(kSlowBackup + 5s);
  EXPECT_EQ(backups_running_.load(), 0);
  auto rows = srv_->Rows(
      "SELECT COUNT(*) FROM `cris` WHERE `node_id` = ? AND `name` LIKE 'bk%' AND `status` = 'stopped'", {node_});
  EXPECT_EQ(rows.at(0).at(0).Text(), "8") << "every backup ended";

  std::vector<std::chrono::steady_clock::time_point> samples;
  {
    std::lock_guard lock(mu_);
    for (auto t : host_samples_)
      if (t >= start) samples.push_back(t);
  }
  ASSERT_GE(samples.size(), 15u) << "about one host sample a second";
  // Within one tick of its cadence (with some room for a loaded host), and
  // never three pulls within a second, as queued ones would come.
  for (size_t i = 1; i < samples.size(); ++i) {
    EXPECT_LT(samples[i] - samples[i - 1], 2500ms) << "sample " << i << ": the pull missed more than one tick";
    if (i >= 2) EXPECT_GT(samples[i] - samples[i - 2], 1s) << "sample " << i << ": a burst of queued pulls";
  }
}

// A container sample that takes 3.5 s with a pull every second: the pulls
// of the node never run side by side, and the skips are logged once a
// minute, not once a second.
TEST_F(BusyNodeTest, TheMetricsPullOfANodeNeverOverlapsItself) {
  {
    std::lock_guard lock(mu_);
    slow_metrics_ = true;
  }
  // The pull asks for container samples only of nodes with containers.
  std::this_thread::sleep_for(9s);
  {
    std::lock_guard lock(mu_);
    slow_metrics_ = false;
  }
  EXPECT_GE(agent_->CallsOf("GetContainerMetrics").size(), 2u);
  EXPECT_EQ(most_metrics_in_flight_.load(), 1);
  std::string log = srv_->Log();
  std::string line = "metrics pull of node " + ip_ + " skipped";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << log;
}

}  // namespace

namespace {

// A real agent program killed and started again at its address. The server
// pulls no metrics and runs no status cycle meanwhile (Interval 60), so
// only the failed calls themselves can bring the node back.
class AgentRestartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_, "Monitor: {Interval: 60}\n");
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete certs_dir_;
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
};
testsupport::TempDir* AgentRestartTest::certs_dir_;
testsupport::TestCerts AgentRestartTest::certs_;
NodeServer* AgentRestartTest::srv_;

TEST_F(AgentRestartTest, TheNextCallAfterTheAgentListensAgainSucceeds) {
  ASSERT_TRUE(srv_->Started()) << srv_->Log();
  const std::string ip = testsupport::FreeLoopbackAddress();
  auto agent = std::make_unique<testsupport::RealAgent>(certs_, ip, srv_->srv().port());
  ASSERT_TRUE(agent->up()) << agent->Log();
  auto created = srv_->Call("POST", "/api/v1/nodes", {{"name", "phoenix"}, {"description", "d"}, {"ip", ip}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string path = "/api/v1/nodes/" + std::to_string(created.body.value("id", uint64_t{0})) + "/networks";
  auto before = srv_->Call("GET", path);
  ASSERT_EQ(before.status, 200) << before.text << srv_->Log();

  agent->Kill();
  agent.reset();
  // Calls while it is away fail; each failed connection attempt would
  // lengthen the connection's back-off.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(300ms))
    EXPECT_NE(srv_->Call("GET", path).status, 200);

  agent = std::make_unique<testsupport::RealAgent>(certs_, ip, srv_->srv().port());  // returns once it listens
  ASSERT_TRUE(agent->up()) << agent->Log();
  auto start = std::chrono::steady_clock::now();
  auto after = srv_->Call("GET", path);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(after.status, 200) << after.text << srv_->Log();
  EXPECT_LT(took, 2s);
  EXPECT_THAT(srv_->Log(), HasSubstr("agent of node " + ip + " unavailable"));
}

}  // namespace
