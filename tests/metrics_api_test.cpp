// The metrics of a real server program: its pull job against a real agent
// on an address of 127/8 (a sample every second), and the metric query
// routes over HTTPS on a real MariaDB, with a scripted agent for the
// process tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/proto/exporter/export.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/storage/db/models/stats.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using testsupport::ApiReply;
using testsupport::FakeAgent;
using testsupport::NodeServer;
using testsupport::RealAgent;
namespace models = storage::db::models;

// Drives one real server through its HTTPS routes and compares the JSON it answers. The server is
// started once and shared by all the tests, so rows pile up and each test keeps apart by a node
// and address of its own. Create registers a node through the API, for tests that need an agent;
// Row, Container and Sample write straight to the server's database, for tests that need stored
// data with exact times. Get then asks the metric routes as a given role, and the answers are
// checked against what was stored or scripted.
class MetricsApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    srv_ = new NodeServer(certs_, "Monitor: {Interval: 1}\n");
  }
  // The server goes first, while the directory with its certificate files still exists.
  static void TearDownTestSuite() {
    delete srv_;
    delete certs_dir_;
  }
  // The server was started in SetUpTestSuite, but the check is made before each test, so a failed
  // start fails each of them with the server's log.
  void SetUp() override { ASSERT_TRUE(srv_->Started()) << srv_->Log(); }

  static std::string Address() { return testsupport::FreeLoopbackAddress(); }
  static ApiReply Get(const std::string& path, const std::string& role = "admin") {
    return srv_->Call("GET", path, nullptr, role);
  }
  // Registers a node whose agent answers at `ip`; its id.
  static uint64_t Create(const std::string& name, const std::string& ip) {
    auto r = srv_->Call("POST", "/api/v1/nodes", {{"name", name}, {"description", "d"}, {"ip", ip}});
    EXPECT_EQ(r.status, 200) << r.text;
    // A reply object without an id gives 0, which the callers rule out with ASSERT_NE before they
    // build a path from it.
    return r.body.value("id", uint64_t{0});
  }
  // A node row the server has no client set for.
  static models::Node Row(const std::string& name) {
    models::Node n;
    n.Name = name;
    n.IP = Address();
    EXPECT_TRUE(n.Create(srv_->db()).Ok());
    // Returned after Create, because the callers need the ID that the insert filled in.
    return n;
  }
  static models::Cri Container(uint64_t node_id, const std::string& name, const std::string& status) {
    models::Cri c;
    c.NodeID = node_id;
    c.Name = name;
    c.Status = status;
    EXPECT_TRUE(c.Create(srv_->db()).Ok());
    return c;
  }
  // Inside this template Row is the stats model, SystemStats or ContainerStats, and hides the
  // helper function of the same name.
  template <class Row>
  static void Sample(const std::string& ip, const std::string& type, int64_t at, const ordered_json& metrics) {
    Row r;
    r.Ip = ip;
    r.Type = type;
    r.Metrics = metrics.dump();
    // Set by hand so that the row lies at a known second: the range queries select by it, and it
    // comes back as "time".
    r.CreatedAt = std::chrono::system_clock::from_time_t(at);
    auto st = r.Create(srv_->db());
    // In a helper ASSERT returns from the helper alone; the test that called it runs on, already
    // marked as failed.
    ASSERT_TRUE(st.Ok()) << st.Message();
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
};
testsupport::TempDir* MetricsApiTest::certs_dir_;
testsupport::TestCerts MetricsApiTest::certs_;
NodeServer* MetricsApiTest::srv_;

// The answer when the range has no rows: start and end are 0 whatever was asked, and both lists
// are [] and not null. ordered_json compares objects together with their key order, so the answer
// must have its fields in this order too.
const ordered_json kEmpty = ordered_json::parse(R"({"start":0,"end":0,"stats":[],"container_stats":[]})");
const ordered_json kBad = ordered_json::parse(R"({"code":1000001,"msg":"入参错误"})");

TEST_F(MetricsApiTest, ARealAgentsSamplesReachTheChartsAndTheNodeList) {
  std::string ip = Address();
  RealAgent agent(certs_, ip, srv_->srv().port());
  ASSERT_TRUE(agent.up()) << agent.Log();
  uint64_t id = Create("real", ip);
  ASSERT_NE(id, 0u);

  // The range starts at 1, since 0 is refused as a missing value, and ends an hour ahead, so that
  // samples stored while the loop below is polling still fall inside it.
  const std::string range =
      "/api/v1/metrics/system/query_range?node_id=" + std::to_string(id) + "&interval_type=30s&start_time=1&end_time=" +
      std::to_string(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600);
  ApiReply r;
  // The sleep is the loop's step, so a break skips it. Two samples are awaited, not one, to show
  // that the pull repeats.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    r = Get(range);
    if (r.status == 200 && r.body["stats"].size() >= 2) break;
  }
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_GE(r.body["stats"].size(), 2u) << r.text << srv_->Log();
  // A reference into r, so r must not be assigned again while s is in use.
  const auto& s = r.body["stats"][0];
  EXPECT_GT(s["m"].get<double>(), 0);
  EXPECT_GT(s["ctotal"].get<double>(), 0);
  EXPECT_GT(s["time"].get<int64_t>(), 0);
  EXPECT_TRUE(s.contains("mb"));
  EXPECT_FALSE(s.contains("t"));
  EXPECT_EQ(r.body["start"], 1);

  // The agent names the host's own address, not the one it was registered
  // under: the rows are the node's all the same, and the difference is
  // logged.
  EXPECT_THAT(srv_->Log(), HasSubstr("node real at " + ip + " reports the address"));

  // Success leaves by the return inside the loop; running out of the 30 seconds is what reaches
  // the failure below.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    // The server also lists the nodes of the other tests, so a large page is asked for to have
    // this one on it.
    auto list = Get("/api/v1/nodes?page_size=100");
    for (const auto& n : list.body["nodes"])
      if (n["id"] == id && n["memory_total"].get<double>() > 0) return;
  }
  ADD_FAILURE() << "the node list shows no metrics";
}

TEST_F(MetricsApiTest, RangeParametersAndEmptyAnswers) {
  // This node has no samples and no client set: a well-formed range query finds nothing, and a
  // query that needs the agent fails.
  auto node = Row("params");
  const std::string n = std::to_string(node.ID);
  // The wanted body also fixes the wanted status, 400 for kBad and 200 otherwise. The cases draw a
  // fine line: start_time=0 is refused for the system range but accepted for a container, where
  // leaving start_time out is what fails. An interval type with no rows, such as 7h, and an end
  // before the start are no errors and give the empty answer.
  struct Case {
    std::string path;
    ordered_json want;
  } cases[] = {
      {"/system/query_range?interval_type=30s&start_time=1&end_time=2", kBad},
      {"/system/query_range?node_id=x&interval_type=30s&start_time=1&end_time=2", kBad},
      {"/system/query_range?node_id=" + n + "&interval_type=30s&start_time=0&end_time=2", kBad},
      {"/system/query_range?node_id=" + n + "&start_time=1&end_time=2", kBad},
      {"/system/query_range?node_id=" + n + "&interval_type=30s&start_time=1&end_time=2", kEmpty},
      {"/system/query_range?node_id=" + n + "&interval_type=7h&start_time=1&end_time=2000000000", kEmpty},
      {"/system/query_range?node_id=" + n + "&interval_type=30s&start_time=9&end_time=2", kEmpty},
      {"/container/query_range?node_id=" + n +
           "&interval_type=30s&container_id=1&container_name=a&start_time=0&end_time=0",
       kEmpty},
      {"/container/query_range?interval_type=30s&container_id=1&container_name=a&start_time=0&end_time=0", kBad},
      {"/container/query_range?node_id=" + n + "&interval_type=30s&container_id=1&start_time=0&end_time=0", kBad},
      {"/container/query_range?node_id=" + n + "&interval_type=30s&container_id=1&container_name=a&end_time=0", kBad},
      {"/container/process?node_id=" + n, kBad},
      {"/container/volumes?container_name=a", kBad},
  };
  for (const auto& c : cases) {
    auto r = Get("/api/v1/metrics" + c.path);
    EXPECT_EQ(r.body, c.want) << c.path << ": " << r.text;
    EXPECT_EQ(r.status, c.want == kBad ? 400 : 200) << c.path;
  }
  // A node without a row, or a view without a client set: ServerError.
  for (const std::string& path :
       std::vector<std::string>{"/system/query_range?node_id=999999&interval_type=30s&start_time=1&end_time=2",
                                "/container/process?node_id=" + n + "&container_name=a",
                                "/container/volumes?node_id=" + n + "&container_name=a"}) {
    // These requests pass the parameter checks and fail later, which is why they get 500 and
    // another code than the cases above.
    auto r = Get("/api/v1/metrics" + path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body["code"], 1000000) << path << ": " << r.text;
  }
  // The auditor has no metrics.
  EXPECT_EQ(
      Get("/api/v1/metrics/system/query_range?node_id=" + n + "&interval_type=30s&start_time=1&end_time=2", "auditor")
          .status,
      403);
}

TEST_F(MetricsApiTest, RangesOfStoredRows) {
  // The three host rows are "5m" and the two container rows "30s", all under one address, so a
  // query that mixed up tables or types would show in the counts.
  auto node = Row("ranges");
  const std::string n = std::to_string(node.ID);
  Sample<models::SystemStats>(node.IP, "5m", 1000, {{"d", 10}, {"c", 5}, {"cpum", 9}, {"mb", 3}, {"t", {{"x", 1}}}});
  Sample<models::SystemStats>(node.IP, "5m", 2000, {{"d", 10}, {"c", 6}, {"b", 7}});
  Sample<models::SystemStats>(node.IP, "5m", 3001, {{"c", 7}});
  // One row holds the list of all containers sampled at that moment, here 4/a and 5/b, so the
  // query has to pick entries inside a row as well as rows.
  Sample<models::ContainerStats>(
      node.IP, "30s", 1500,
      ordered_json::array({{{"id", 4}, {"n", "a"}, {"c", 1}}, {{"id", 5}, {"n", "b"}, {"c", 2}}}));
  Sample<models::ContainerStats>(node.IP, "30s", 1600, ordered_json::array({{{"id", 5}, {"n", "b"}, {"c", 3}}}));

  auto r = Get("/api/v1/metrics/system/query_range?node_id=" + n + "&interval_type=5m&start_time=1000&end_time=3000");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["start"], 1000);
  EXPECT_EQ(r.body["end"], 3000);
  ASSERT_EQ(r.body["stats"].size(), 2u) << "both ends are included, 3001 is not";
  for (const auto& s : r.body["stats"]) {
    EXPECT_FALSE(s.contains("cpum")) << s;
    EXPECT_FALSE(s.contains("t")) << s;
    EXPECT_EQ(s["mb"], 0) << "written, and always 0";
  }
  // Gathered in a set, so the test says which rows come back but not in which order.
  std::set<int64_t> times;
  for (const auto& s : r.body["stats"]) times.insert(s["time"].get<int64_t>());
  EXPECT_EQ(times, (std::set<int64_t>{1000, 2000}));
  EXPECT_EQ(r.body["container_stats"], ordered_json::array());

  // Stops before the container parameters, which the two requests below add in different pairs.
  const std::string c =
      "/api/v1/metrics/container/query_range?node_id=" + n + "&interval_type=30s&start_time=1&end_time=2000";
  r = Get(c + "&container_id=5&container_name=b");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["stats"], ordered_json::array());
  ASSERT_EQ(r.body["container_stats"].size(), 2u) << r.text;
  std::set<int64_t> ctimes;
  for (const auto& s : r.body["container_stats"]) {
    EXPECT_EQ(s["n"], "b");
    ctimes.insert(s["time"].get<int64_t>());
  }
  EXPECT_EQ(ctimes, (std::set<int64_t>{1500, 1600}));
  // Rows found, but none lists the container under that id and name.
  r = Get(c + "&container_id=4&container_name=b");
  // Id 4 exists as "a" and "b" exists as id 5, but one entry must match both. Since the range did
  // have rows the answer is null, whereas a range without rows gives [].
  EXPECT_TRUE(r.body["container_stats"].is_null()) << r.text;
}

TEST_F(MetricsApiTest, VolumesFromTheNewestSamples) {
  auto node = Row("volumes");
  const std::string n = std::to_string(node.ID);
  auto running = Container(node.ID, "run", "running");
  auto stopped = Container(node.ID, "stop", "stopped");
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The host sample names a volume by its full mount path. The container's UUID in it tells whose
  // volume it is, and the part between the UUID and "/mount", such as "data", is what the answer
  // shows.
  auto vol = [](const models::Cri& c, const std::string& name, double dt) {
    return ordered_json{
        {"path", "/var/lib/docker/storage/" + c.UUID.String() + "/" + name + "/mount"}, {"dt", dt}, {"du", 1}};
  };
  // An older host row without volumes: if it were taken instead of the next one, no named volume
  // would be listed.
  Sample<models::SystemStats>(node.IP, "30s", now - 60, {{"c", 1}});
  Sample<models::SystemStats>(
      node.IP, "30s", now - 30,
      {{"c", 1},
       {"dv", ordered_json::array({vol(running, "data", 5), vol(stopped, "logs", 2), vol(running, "db", 9)})}});
  Sample<models::ContainerStats>(node.IP, "30s", now - 30,
                                 ordered_json::array({{{"id", running.ID}, {"n", "run"}, {"dt", 20}, {"du", 4}}}));

  auto r = Get("/api/v1/metrics/container/volumes?node_id=" + n + "&container_name=run");
  ASSERT_EQ(r.status, 200) << r.text;
  // The named volumes keep the order of the host sample, without "logs", which carries the other
  // container's UUID. The container's own sample, 20 and 4, follows as "/".
  EXPECT_EQ(r.body,
            ordered_json::parse(R"({"volumes":[{"path":"data","dt":5.0,"du":1.0},{"path":"db","dt":9.0,"du":1.0},
                                          {"path":"/","dt":20.0,"du":4.0}]})"));
  // The stopped container is not in the container sample, so its answer has its named volume and
  // no "/" entry.
  r = Get("/api/v1/metrics/container/volumes?node_id=" + n + "&container_name=stop");
  EXPECT_EQ(r.body, ordered_json::parse(R"({"volumes":[{"path":"logs","dt":2.0,"du":1.0}]})")) << r.text;

  // The newest host row without "dv": an empty list, even while running.
  Sample<models::SystemStats>(node.IP, "5m", now - 1, {{"c", 1}});
  // The row just stored is a "5m" one, so the newest row is taken whatever its type: a search
  // among the "30s" rows would find the volumes again. The "/" entry goes too.
  r = Get("/api/v1/metrics/container/volumes?node_id=" + n + "&container_name=run");
  EXPECT_EQ(r.body, ordered_json::parse(R"({"volumes":[]})")) << r.text;
}

TEST_F(MetricsApiTest, TheProcessTreeComesFromTheNodesAgent) {
  std::string ip = Address();
  FakeAgent agent(FakeAgent::Options{{ip + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
  ASSERT_TRUE(agent.Started());
  // The script is in place before the node is registered, so no call meets an agent without
  // answers. Methods it does not name get OK and an untouched reply.
  agent.SetScript([](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "Ping") static_cast<::node::Response*>(reply)->set_pong("pong");
    if (method == "GetContainerProcess") {
      auto* p = static_cast<export_::ProcessDetailRes*>(reply)->add_process();
      p->set_pid(1);
      p->set_common("sleep 600");
      p->set_cpu(0.5);
      auto* child = p->add_children();
      child->set_pid(7);
      child->set_ppid(1);
      child->set_common("sh");
    }
    return grpc::Status::OK;
  });
  uint64_t id = Create("procs", ip);
  ASSERT_NE(id, 0u);
  auto r = Get("/api/v1/metrics/container/process?node_id=" + std::to_string(id) + "&container_name=web");
  ASSERT_EQ(r.status, 200) << r.text;
  // Zero values are not treated alike: the root's ppid of 0 is left out, rates of 0 are written as
  // 0.0, and a process without children has null.
  EXPECT_EQ(r.body, ordered_json::parse(R"({"process":[{"pid":1,"common":"sleep 600","cpu":0.5,"mem":0.0,
      "disk_read":0.0,"disk_write":0.0,"children":[{"pid":7,"ppid":1,"common":"sh","cpu":0.0,"mem":0.0,
      "disk_read":0.0,"disk_write":0.0,"children":null}]}]})"));
  auto calls = agent.CallsOf("GetContainerProcess");
  ASSERT_EQ(calls.size(), 1u);
  // Here sessionID carries the node's address, not the name "procs" it was registered under.
  EXPECT_EQ(calls[0].request, "sessionID: \"" + ip + "\" ContainerName: \"web\"");
}

}  // namespace
