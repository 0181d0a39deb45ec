// The node routes of a real server program over HTTPS, on a real MariaDB,
// against real agent programs and scripted fake agents, each on an address
// of its own in 127/8: registration and status, the agents' alert POSTs
// from registered and unregistered addresses, alert views and thresholds,
// key files through a fake agent, and the verification job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/storage/db/models/cri.h"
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

// The calls that requests made of an agent: the server's own rounds (its
// status pings, and here a verification every second) reach the agents at
// any time, the more often the slower the machine.
std::vector<FakeAgent::Call> RequestCalls(const FakeAgent& agent) {
  std::vector<FakeAgent::Call> out;
  // The filter keeps the order of the calls, so tests can read the result as a sequence, such as
  // an addition at index 0 and a release at index 1. Without it, a ping or verification that lands
  // between ClearCalls and the check would upset the counts.
  for (auto& c : agent.Calls())
    if (c.method != "Ping" && c.method != "VerifyContainers") out.push_back(std::move(c));
  return out;
}

// Compared with the whole reply text, so an extra field or another key order fails a test as well
// as a wrong code.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

// The tests share one server and one database for the whole suite. Rows of one test are still
// there in the next, so a test needs node names and addresses of its own, and checks its rows by
// node id or against a count taken beforehand.
class NodeApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the certificates are written into the directory, and the server, like the
    // agents started later, is built from them.
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
    // A status cycle every 8 seconds and a verification every second.
    srv_ = new NodeServer(certs_,
                          "Monitor: {Interval: 1}\nVerify: {Enable: true, Interval: 1}\n"
                          "IPC: {BaseImage: \"registry.test/base:1\"}\n");
  }
  static void TearDownTestSuite() {
    // The server goes first, while the directory with its certificates still exists.
    delete srv_;
    delete certs_dir_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(srv_->Started()) << srv_->Log(); }

  static std::string Address() { return testsupport::FreeLoopbackAddress(); }
  std::unique_ptr<FakeAgent> Fake(const std::string& ip) {
    // Registration passes an address without a port, so the fake has to listen on 12380 for the
    // server to find it.
    auto a =
        std::make_unique<FakeAgent>(FakeAgent::Options{{ip + ":12380"}, certs_.agent_crt, certs_.agent_key, certs_.ca});
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. The object is handed back even after a failed start. The same holds for the
    // other helpers that return a value.
    EXPECT_TRUE(a->Started()) << ip;
    return a;
  }
  std::unique_ptr<RealAgent> Real(const std::string& ip) {
    auto a = std::make_unique<RealAgent>(certs_, ip, srv_->srv().port());
    EXPECT_TRUE(a->up()) << a->Log();
    return a;
  }
  static ApiReply Call(const std::string& method, const std::string& path, const ordered_json& body = nullptr,
                       const std::string& role = "admin") {
    return srv_->Call(method, path, body, role);
  }
  // Registers a node whose agent answers at `ip`; its id.
  static uint64_t Create(const std::string& name, const std::string& ip) {
    auto r = Call("POST", "/api/v1/nodes", {{"name", name}, {"description", "d"}, {"ip", ip}});
    EXPECT_EQ(r.status, 200) << r.text;
    // A refusal's body has a code and a message but no id, so the result is then 0. Tests check
    // for that before they build paths from the id.
    return r.body.value("id", uint64_t{0});
  }
  // The node's item in the list.
  static ordered_json Listed(uint64_t id) {
    // One page is asked for, so a node outside it comes back as null, just like a deleted one. The
    // suite has to stay below 100 nodes for this to hold.
    auto r = Call("GET", "/api/v1/nodes?page_size=100");
    // A reply without "nodes" yields a JSON null here, which iterates as empty, so the result is
    // null and not an exception.
    for (const auto& n : r.body["nodes"])
      if (n["id"] == id) return n;
    return nullptr;
  }
  // Waits for the stored status (the status cycle runs every 8 seconds).
  static bool StatusBecomes(uint64_t id, bool want) {
    // The deadline is fixed once, on a clock that does not jump with the wall time. 40 seconds
    // leave room for about five status cycles of 8 seconds, and a change is seen within about 200
    // ms of being stored.
    for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      auto n = Listed(id);
      // An absent node matches neither true nor false. Waiting for false on a node that is not
      // listed therefore times out instead of passing as offline.
      if (!n.is_null() && n["status"] == want) return true;
    }
    return false;
  }
  // A container row of the node, as container management would store it.
  static uint64_t Container(uint64_t node_id, const std::string& name, const std::string& docker_id,
                            const std::string& ipc = "") {
    // The row goes straight into the database and no agent is asked, so the Docker id may be made
    // up. An empty IPC leaves the container outside any group.
    storage::db::models::Cri c;
    c.NodeID = node_id;
    c.Name = name;
    c.ContainerID = docker_id;
    c.IPC = ipc;
    auto st = c.Create(srv_->db());
    EXPECT_TRUE(st.Ok()) << st.Message();
    // The id is filled in by Create, so it can be read only after the insert.
    return c.ID;
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  static NodeServer* srv_;
};
// Static storage starts these pointers as null; they are set in SetUpTestSuite, before the first
// test of the suite.
testsupport::TempDir* NodeApiTest::certs_dir_;
testsupport::TestCerts NodeApiTest::certs_;
NodeServer* NodeApiTest::srv_;

TEST_F(NodeApiTest, RegistryAndStatusWithRealAgents) {
  std::string ip_a = Address(), ip_b = Address(), nobody = Address();
  // The agents must be up before their nodes are created, because registration connects to the
  // address and is refused when nothing answers.
  auto a = Real(ip_a);
  auto b = Real(ip_b);

  uint64_t id_a = Create("alpha", ip_a);
  uint64_t id_b = Create("beta", ip_b);
  ASSERT_NE(id_a, 0u);
  ASSERT_NE(id_b, 0u);

  // The order of the server's checks shows in the cases. "name taken" uses an address without an
  // agent and still gets 1000006 and not 100017, so the name is looked up before the connection is
  // tried.
  struct Case {
    const char* what;
    ordered_json body;
    long status;
    std::string text;
  } refused[] = {
      {"no address", {{"name", "x"}, {"ip", "node-1.example"}}, 400, R"({"code":1000001,"msg":"入参错误"})"},
      {"octet above 255", {{"name", "x"}, {"ip", "10.0.0.256"}}, 400, R"({"code":1000001,"msg":"入参错误"})"},
      {"name taken", {{"name", "alpha"}, {"ip", nobody}}, 400, R"({"code":1000006,"msg":"资源已存在"})"},
      {"address taken", {{"name", "x"}, {"ip", ip_b}}, 400, R"({"code":1000006,"msg":"资源已存在"})"},
      {"no agent there", {{"name", "x"}, {"ip", nobody}}, 500, R"({"code":100017,"msg":"节点连接失败"})"},
  };
  for (const auto& c : refused) {
    auto r = Call("POST", "/api/v1/nodes", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }

  // Both answer the next status cycle.
  EXPECT_TRUE(StatusBecomes(id_a, true)) << srv_->Log();
  EXPECT_TRUE(StatusBecomes(id_b, true));
  auto listed = Listed(id_a);
  EXPECT_EQ(listed["name"], "alpha");
  EXPECT_EQ(listed["ip"], ip_a);
  EXPECT_EQ(listed["all_container"], 0);

  auto detail = Call("GET", "/api/v1/nodes/" + std::to_string(id_a));
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["id"], 0) << "the detail view carries no id";
  EXPECT_EQ(detail.body["status"], true) << "a live check";
  EXPECT_EQ(detail.body["description"], "d");

  // Updates: the description alone probes nothing; a taken address is
  // refused before any probe; an address without an agent fails its probe.
  auto path_a = "/api/v1/nodes/" + std::to_string(id_a);
  EXPECT_EQ(Call("PUT", path_a, {{"name", "alpha"}, {"ip", ip_a}, {"description", "new"}}).text, kOk);
  EXPECT_EQ(Call("PUT", path_a, {{"name", "alpha"}, {"ip", ip_b}, {"description", "new"}}).text,
            R"({"code":1000006,"msg":"资源已存在"})");
  EXPECT_EQ(Call("PUT", path_a, {{"name", "alpha"}, {"ip", nobody}, {"description", "new"}}).text,
            R"({"code":100017,"msg":"节点连接失败"})");
  // The detail has the exact wording of Go's strconv error, and the test holds the server to it.
  auto bad_id = Call("PUT", "/api/v1/nodes/x", {{"name", "alpha"}});
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body["details"][0], "strconv.ParseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(Call("GET", "/api/v1/nodes/thrift/alpha").text, "{\"id\":" + std::to_string(id_a) + "}");
  EXPECT_EQ(Call("GET", "/api/v1/nodes/thrift/nobody").status, 404);

  // Container limits.
  EXPECT_EQ(Call("PUT", path_a + "/maxcontainers", {{"max_container", 7}}).text, kOk);
  EXPECT_EQ(Call("GET", path_a + "/maxcontainers").text, R"({"max_container":7})");
  // The write reports success for an id that no node has; only the read that follows tells that
  // the node is missing, with a 404.
  EXPECT_EQ(Call("PUT", "/api/v1/nodes/999999/maxcontainers", {{"max_container", 7}}).text, kOk);
  EXPECT_EQ(Call("GET", "/api/v1/nodes/999999/maxcontainers").status, 404);

  // A killed agent shows offline after the next cycle.
  b->Kill();
  EXPECT_TRUE(StatusBecomes(id_b, false));
  // The list gives the status stored by the last cycle, while the detail view checks at the time
  // of the request. Both have to say offline.
  EXPECT_EQ(Call("GET", "/api/v1/nodes/" + std::to_string(id_b)).body["status"], false);

  // A node with a live container stays; without it, it goes, and its name
  // can be used again.
  uint64_t cri = Container(id_b, "web", "d0c");
  auto path_b = "/api/v1/nodes/" + std::to_string(id_b);
  EXPECT_EQ(Call("DELETE", path_b).text, R"({"code":1000016,"msg":"节点上存在容器，禁止删除节点"})");
  // Setting deleted_at is what makes the container count as gone. The node's agent is dead by now,
  // so both the refusal above and the deletion below rest on database rows, not on what runs on
  // the host.
  srv_->Exec("UPDATE `cris` SET `deleted_at` = NOW() WHERE `id` = ?", {cri});
  EXPECT_EQ(Call("DELETE", path_b).text, kOk);
  EXPECT_EQ(Call("GET", path_b).status, 404);
  EXPECT_EQ(Call("DELETE", path_b).status, 500) << "a missing node is no NotFound here";
  EXPECT_TRUE(Listed(id_b).is_null());
  // The killed agent cannot answer the registration probe, so a new one has to run at the same
  // address. The creation then shows that the address is free again too, not just the name.
  auto again = Real(ip_b);
  EXPECT_NE(Create("beta", ip_b), 0u);

  // Auditors read, but may not register.
  EXPECT_EQ(Call("GET", "/api/v1/nodes", nullptr, "auditor").status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/nodes", {{"name", "y"}, {"ip", ip_a}}, "auditor").status, 403);
}

TEST_F(NodeApiTest, AgentAlertsAreTakenFromTheirOwnNodeOnly) {
  std::string ip = Address(), stranger = Address(), mapped = Address();
  // Only the first address gets an agent. The mapped node is inserted by SQL, so no registration
  // probe has to succeed for it.
  auto agent = Fake(ip);
  uint64_t id = Create("alerting", ip);
  ASSERT_NE(id, 0u);
  // A node stored under the IPv4-mapped spelling of its address.
  srv_->Exec(
      "INSERT INTO `nodes` (`created_at`, `updated_at`, `name`, `description`, `ip`, `cpu_threshold`, "
      "`memory_threshold`, `disk_threshold`, `max_container`, `status`) VALUES (NOW(), NOW(), 'mapped', '', ?, 0, "
      "0, 0, 0, 0)",
      {"::ffff:" + mapped});
  uint64_t web = Container(id, "web", "9f1d2c");
  // A count that cannot be read becomes -1, a value no real count can have.
  auto count = [&] { return srv_->Rows("SELECT count(*) FROM `alerts`")[0][0].Int().ValueOr(-1); };
  // Earlier tests may have left alerts in the shared table, so refusals are checked against this
  // starting count and not against 0.
  const int64_t before = count();

  // The role stays empty, and `from` sets the address the request comes from. These routes compare
  // that address with the registered nodes and with the ip in the body.
  auto post = [&](const std::string& path, const std::string& from, const ordered_json& body) {
    return srv_->Call("POST", "/api/v1/nodes/messages/" + path, body, "", from);
  };
  ordered_json safe = {
      {"ip", ip}, {"container_name", "rogue"}, {"container_id_str", "77aa"}, {"message", "非法安装容器告警"}};
  const std::string forbidden = R"({"code":1000009,"msg":"鉴权失败，token错误"})";
  // Three ways to fail: a stranger naming a real node, a stranger naming itself, and a real node
  // naming another address. The source has to be a registered node and the body has to name that
  // same node.
  EXPECT_EQ(post("safe", stranger, safe).text, forbidden) << "an address that is no node's";
  EXPECT_EQ(post("safe", stranger, {{"ip", stranger}}).text, forbidden);
  EXPECT_EQ(post("listen", ip, {{"ip", stranger}, {"container_id_str", "9f1d2c"}}).text, forbidden)
      << "another node's name in the body";
  auto bad = srv_->CallRaw("POST", "/api/v1/nodes/messages/safe", "{\"ip\": 5}", "", ip);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["code"], 1000001);
  EXPECT_EQ(bad.body["details"].size(), 1u);
  EXPECT_EQ(count(), before) << "nothing stored for a refused request";

  // This route takes a container id the server has no row for and keeps it as text. The "listen"
  // route has to find the container, which is why the id "unknown" fails there with a 500.
  EXPECT_EQ(post("safe", ip, safe).text, kOk);
  // Older by a second, so that the lists' time order is certain.
  srv_->Exec("UPDATE `alerts` SET `created_at` = `created_at` - INTERVAL 1 SECOND WHERE `container_id_str` = '77aa'");
  EXPECT_EQ(post("listen", ip,
                 {{"ip", ip}, {"container_name", "web"}, {"container_id_str", "9f1d2c"}, {"message", "容器启动失败"}})
                .text,
            kOk);
  EXPECT_EQ(post("listen", ip, {{"ip", ip}, {"container_id_str", "unknown"}, {"message", "容器启动失败"}}).status, 500)
      << "a container the server does not know";
  EXPECT_EQ(post("safe", mapped, {{"ip", mapped}, {"container_name", "x"}, {"message", "m"}}).text, kOk)
      << "addresses compare as addresses";

  auto rows = srv_->Rows(
      "SELECT `alert_type`, `container_id`, `container_id_str`, `node_name`, `alert_object`, `message` FROM "
      "`alerts` WHERE `node_id` = ? ORDER BY `id`",
      {id});
  // Two rows, from the accepted "safe" and "listen" posts. The failed "listen" post stored
  // nothing, and the mapped node's alert belongs to another node id.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Text(), "container");
  // The fallback is chosen to fail the check: 9 where 0 is expected, and 0 below where a real id
  // is expected, so an unreadable column cannot pass.
  EXPECT_EQ(rows[0][1].Uint().ValueOr(9), 0u);
  EXPECT_EQ(rows[0][2].Text(), "77aa");
  EXPECT_EQ(rows[0][3].Text(), "alerting");
  EXPECT_EQ(rows[0][4].Text(), "rogue");
  // For a known container the alert holds the id of its row and the text id is left empty, the
  // reverse of the first row.
  EXPECT_EQ(rows[1][1].Uint().ValueOr(0), web);
  EXPECT_EQ(rows[1][2].Text(), "");
  EXPECT_EQ(rows[1][5].Text(), "容器启动失败");

  // The views of the node's alerts.
  auto base = "/api/v1/nodes/" + std::to_string(id);
  // One second into the future, so this alert sorts before the two container alerts stored just
  // now.
  srv_->Exec(
      "INSERT INTO `alerts` (`alert_type`, `container_id`, `container_id_str`, `node_id`, `node_name`, "
      "`alert_object`, `create_t`, `message`, `readed`, `created_at`, `updated_at`) VALUES ('node', 0, '', ?, "
      "'alerting', 'CPU', '', 'cpu high', 0, NOW() + INTERVAL 1 SECOND, NOW())",
      {id});
  auto list = Call("GET", base + "/messages");
  EXPECT_EQ(list.body["count"], 3);
  ASSERT_EQ(list.body["messages"].size(), 3u);
  EXPECT_EQ(list.body["messages"][0]["message"], "cpu high") << "newest first";
  EXPECT_FALSE(list.body["messages"][0].contains("readed")) << "false is left out";
  // With nums 0 the result is not split: the reply gives the total of 3 as nums, and 1 page.
  auto cond = Call("POST", base + "/messages/cond", {{"nums", 0}, {"page", 0}});
  EXPECT_EQ(cond.body["message"], "Get alarms success");
  EXPECT_EQ(cond.body["total"], 3);
  EXPECT_EQ(cond.body["nums"], 3);
  EXPECT_EQ(cond.body["pages"], 1);
  ASSERT_EQ(cond.body["h_alarms"].size(), 1u);
  ASSERT_EQ(cond.body["c_alarms"].size(), 2u);
  EXPECT_EQ(cond.body["h_alarms"][0]["alerm_type"], -1);
  EXPECT_EQ(cond.body["h_alarms"][0]["status"], 1);
  EXPECT_EQ(cond.body["c_alarms"][0]["c_name"], "web") << "newest first";
  // Index 1 is the older container alert, the one for "rogue". It is marked through the route for
  // a single id and the node alert through the route for a list, which leaves the "web" alert as
  // the only unread one.
  uint64_t first = cond.body["c_alarms"][1]["id"];
  EXPECT_EQ(Call("PUT", base + "/message/" + std::to_string(first)).text, kOk);
  EXPECT_EQ(Call("PUT", base + "/message/readed", {{"ids", {cond.body["h_alarms"][0]["id"]}}}).text, kOk);
  auto read = Call("POST", base + "/messages/cond", {{"read_type", 1}});
  // The two alerts just marked, one in each group. Status 0 stands for read here, as 1 stood for
  // unread above.
  EXPECT_EQ(read.body["total"], 2);
  EXPECT_EQ(read.body["c_alarms"][0]["status"], 0);
  // The total of 1 shows that entity_type 1 selects the node alert, since there are two container
  // alerts.
  EXPECT_EQ(Call("POST", base + "/messages/cond", {{"entity_type", 1}}).body["total"], 1);
  EXPECT_EQ(Listed(id)["container_alert"], 1) << "unread ones, without any metrics of the node";
  EXPECT_EQ(Listed(id)["node_alert"], 0);
  EXPECT_EQ(Listed(id)["all_container"], 1);
  auto counts = Call("GET", "/api/v1/nodes/messages/count");
  ASSERT_TRUE(counts.body.is_array()) << counts.text;
  bool found = false;
  // These counts include read alerts: 1 for the node and 2 for containers, although the list above
  // shows 0 and 1 unread.
  for (const auto& c : counts.body)
    if (c["node_id"] == id) found = c["count"] == 1 && c["container_count"] == 2;
  EXPECT_TRUE(found) << counts.text;

  // Thresholds need a host sample.
  EXPECT_EQ(Call("GET", base + "/threshold").status, 500);
  srv_->Exec(
      "INSERT INTO `system_stats` (`created_at`, `updated_at`, `ip`, `metrics`, `type`) VALUES "
      "(NOW() - INTERVAL 1 SECOND, NOW(), ?, '{\"ctotal\":8,\"m\":15.5,\"d\":100.9,\"cpuu\":2.5}', '30s')",
      {ip});
  EXPECT_EQ(
      Call("PUT", base + "/threshold", {{"cpu_threshold", 70}, {"memory_threshold", 60}, {"disk_threshold", 50}}).text,
      kOk);
  // The two ways to leave a value out differ: -1 keeps the stored memory threshold of 60, while
  // the missing disk threshold becomes 0. The reply below shows both.
  EXPECT_EQ(Call("PUT", base + "/threshold", {{"cpu_threshold", 75}, {"memory_threshold", -1}}).text, kOk);
  // The totals come from the sample: memory 15.5 times 1024 gives 15872, and disk 100.9 is cut to
  // 100.
  EXPECT_EQ(Call("GET", base + "/threshold").text,
            R"({"node_name":"","cpu_threshold":75,"cpu_total":8,"memory_threshold":60,"memory_total":15872,)"
            R"("disk_threshold":0,"disk_total":100})");
  EXPECT_EQ(Listed(id)["cpu_usage"], 2.5);
  EXPECT_EQ(Call("GET", "/api/v1/nodes/999999/threshold").status, 500);
}

TEST_F(NodeApiTest, KeyFilesAskTheAgentFirst) {
  std::string ip = Address();
  auto agent = Fake(ip);
  agent->SetScript(
      [](const std::string& method, const google::protobuf::Message& req, google::protobuf::Message* reply) {
        // The script looks for the path in the text of the request, whatever the method, so
        // "/gone" fails on release as well as on addition. The deletion near the end relies on
        // that.
        std::string text = req.ShortDebugString();
        if (method == "Ping") static_cast<node::Response*>(reply)->set_pong("pong");
        // The code and message inside this text are what the server answers with: 1005001 here
        // comes back as the reply's code. "odd failure" has no such code and ends as the general
        // 1000000.
        if (text.find("/gone") != std::string::npos)
          return grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 1005001. 错误信息: 绝对路径不存在");
        if (text.find("/locked") != std::string::npos)
          return grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 1005002. 错误信息: 安全接口返回错误");
        if (text.find("/odd") != std::string::npos) return grpc::Status(grpc::StatusCode::UNKNOWN, "odd failure");
        return grpc::Status::OK;
      });
  uint64_t id = Create("keys", ip);
  ASSERT_NE(id, 0u);
  auto base = "/api/v1/nodes/" + std::to_string(id) + "/keyfiles";
  auto file = [](const std::string& path, bool del, bool mod) {
    return ordered_json{
        {"absolute_path", path}, {"locked", true}, {"delete_protection", del}, {"modify_protection", mod}};
  };

  EXPECT_EQ(Call("POST", base, file("", false, false)).text,
            R"({"code":1000001,"details":["字段不能为空"],"msg":"入参错误"})");
  // The path is filled in now, so the missing protections are reported. With both faults at once,
  // as above, only the path is named.
  EXPECT_EQ(Call("POST", base, file("/etc/hosts", false, false)).text,
            R"({"code":1000001,"details":["保护权限不能为空"],"msg":"入参错误"})");
  EXPECT_TRUE(agent->CallsOf("AddNodeKeyFile").empty());

  auto created = Call("POST", base, file("/etc/hosts", true, false));
  ASSERT_EQ(created.status, 200) << created.text;
  uint64_t fid = created.body["SecID"];
  // The duplicate is found after the agent has been asked, hence two additions at the agent for
  // one stored row.
  EXPECT_EQ(Call("POST", base, file("/etc/hosts", false, true)).text, R"({"code":1000006,"msg":"资源已存在"})");
  EXPECT_EQ(agent->CallsOf("AddNodeKeyFile").size(), 2u) << "the agent accepted the path both times";
  EXPECT_EQ(Call("POST", base, file("/gone", true, true)).text, R"({"code":1005001,"msg":"绝对路径不存在"})");
  EXPECT_EQ(Call("POST", base, file("/locked", true, true)).text, R"({"code":1005002,"msg":"安全接口返回错误"})");
  EXPECT_EQ(Call("POST", base, file("/odd", true, true)).text, R"({"code":1000000,"msg":"服务内部错误"})");
  auto list = Call("GET", base);
  // One row from five valid requests: neither the duplicate nor the three the agent refused were
  // stored.
  ASSERT_EQ(list.body["files"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["files"][0]["absolute_path"], "/etc/hosts");
  EXPECT_EQ(list.body["files"][0]["locked"], true);

  // A new path is protected before the old one is let go; protections
  // alone are one more addition.
  agent->ClearCalls();
  auto one = base + "/" + std::to_string(fid);
  EXPECT_EQ(Call("PUT", one, file("/etc/passwd", true, false)).text, kOk);
  // If the addition came second and failed, the host would be left with neither path protected, so
  // the order is checked and not just the number of calls.
  auto calls = RequestCalls(*agent);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "AddNodeKeyFile");
  EXPECT_THAT(calls[0].request, HasSubstr("/etc/passwd"));
  EXPECT_EQ(calls[1].method, "DeleteNodeKeyFile");
  EXPECT_THAT(calls[1].request, HasSubstr("/etc/hosts"));
  agent->ClearCalls();
  EXPECT_EQ(Call("PUT", one, file("/etc/passwd", true, true)).text, kOk);
  // The path is unchanged, so there is nothing to release.
  EXPECT_EQ(RequestCalls(*agent).size(), 1u);

  // Another node's key file is no key file of this one.
  std::string other_ip = Address();
  auto other_agent = Fake(other_ip);
  uint64_t other = Create("other-keys", other_ip);
  agent->ClearCalls();
  auto foreign = "/api/v1/nodes/" + std::to_string(other) + "/keyfiles/" + std::to_string(fid);
  auto upd = Call("PUT", foreign, file("/etc/passwd", true, true));
  EXPECT_EQ(upd.status, 401);
  EXPECT_EQ(upd.body["code"], 100019);
  EXPECT_EQ(Call("DELETE", foreign).status, 500);
  EXPECT_TRUE(RequestCalls(*agent).empty() && other_agent->CallsOf("DeleteNodeKeyFile").empty());

  // A path that vanished from the host: the agent refuses its release, the
  // row goes all the same.
  srv_->Exec("UPDATE `node_files` SET `absolute_path` = '/gone' WHERE `id` = ?", {fid});
  EXPECT_EQ(Call("DELETE", one).text, R"({"code":1005001,"msg":"绝对路径不存在"})");
  EXPECT_EQ(Call("GET", base).text.find("\"/gone\""), std::string::npos);

  // Without a client set: the node's agent went away and a status cycle
  // dropped its set.
  ASSERT_TRUE(StatusBecomes(id, true));
  // The wait for online comes first because a status that was still false from the start would end
  // the next wait at once, before any cycle had dropped the client set.
  agent->Shutdown();
  ASSERT_TRUE(StatusBecomes(id, false));
  EXPECT_EQ(Call("POST", base, file("/etc/group", true, false)).text, R"({"code":1000000,"msg":"服务内部错误"})");
  EXPECT_THAT(srv_->Log(), HasSubstr("grpc connect err " + ip));
}

TEST_F(NodeApiTest, VerificationSendsEachNodeItsContainersAndIpcGroups) {
  std::string ip = Address();
  auto agent = Fake(ip);
  uint64_t id = Create("verified", ip);
  ASSERT_NE(id, 0u);
  Container(id, "web", "c1");
  // One container outside any group and one in "shm", so the request has to cover both kinds.
  Container(id, "db", "c2", "shm");
  srv_->Exec(
      "INSERT INTO `ipcs` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`) VALUES (NOW(), "
      "NOW(), ?, 'shm', 'b1')",
      {std::to_string(id)});
  agent->ClearCalls();
  // Stays empty if no matching request arrives in time, and the checks below then fail.
  std::string request;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    auto calls = agent->CallsOf("VerifyContainers");
    // A verification may run between the inserts above and carry an incomplete list. The group's
    // row was stored last, so a request that names it was built after both containers existed.
    if (!calls.empty() && calls.back().request.find("qbn-ipc-shm") != std::string::npos) {
      request = calls.back().request;
      break;
    }
  }
  // The containers in the order the database gives them, then the groups.
  EXPECT_THAT(request, ::testing::StartsWith("node_id: " + std::to_string(id) + " valid_container_names: "));
  for (const char* name : {"web", "db", "qbn-ipc-shm"})
    EXPECT_THAT(request, HasSubstr(std::string("valid_container_names: \"") + name + "\"")) << request;
  // The group "shm" is sent under its base container's name, with the prefix "qbn-ipc-", in the
  // same field as the containers.
  EXPECT_THAT(request, ::testing::EndsWith("valid_container_names: \"qbn-ipc-shm\""));
}

TEST_F(NodeApiTest, IpcGroupsAreMadeOnTheNodeFirst) {
  std::string ip = Address();
  auto agent = Fake(ip);
  bool pull_fails = false;
  // The flag is captured by reference, so setting it later makes the pull fail without a new
  // script.
  agent->SetScript([&](const std::string& method, const google::protobuf::Message&, google::protobuf::Message* reply) {
    if (method == "Ping") static_cast<node::Response*>(reply)->set_pong("pong");
    if (method == "Install" && pull_fails) return grpc::Status(grpc::StatusCode::UNKNOWN, "pull access denied");
    if (method == "RunContainer") static_cast<docker::RunContainerResponse*>(reply)->set_container_id("b4se");
    return grpc::Status::OK;
  });
  uint64_t id = Create("ipc-node", ip);
  ASSERT_NE(id, 0u);
  // The route's node id plays no part: the body names the node.
  auto base = "/api/v1/nodes/999999/ipcs";

  agent->ClearCalls();
  EXPECT_EQ(Call("POST", base, {{"node_id", id}, {"ipc_name", "shm"}}).text, kOk);
  auto calls = RequestCalls(*agent);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Install");
  EXPECT_EQ(calls[0].request, "image: \"registry.test/base:1\"");
  EXPECT_EQ(calls[1].method, "RunContainer");
  // The whole request is compared, so a further field set by the server would fail here too.
  EXPECT_EQ(calls[1].request,
            "name: \"qbn-ipc-shm\" image: \"registry.test/base:1\" is_ipc_base: true restart_policy_mode: \"always\"");
  auto rows =
      srv_->Rows("SELECT `container_id` FROM `ipcs` WHERE `node_id` = ? AND `name` = 'shm'", {std::to_string(id)});
  ASSERT_EQ(rows.size(), 1u);
  // The stored id is the one the agent's reply gave, which means the row is written after the run.
  EXPECT_EQ(rows[0][0].Text(), "b4se");

  agent->ClearCalls();
  EXPECT_EQ(Call("POST", base, {{"node_id", id}, {"ipc_name", "shm"}}).text, R"({"code":1000006,"msg":"资源已存在"})");
  EXPECT_EQ(Call("POST", base, {{"node_id", id}, {"ipc_name", "Bad Name"}}).status, 400);
  EXPECT_TRUE(RequestCalls(*agent).empty()) << "refused before any agent call";
  pull_fails = true;
  EXPECT_EQ(Call("POST", base, {{"node_id", id}, {"ipc_name", "other"}}).status, 500);
  // A failed pull ends the creation: no container is started and no row is left behind.
  EXPECT_EQ(agent->CallsOf("RunContainer").size(), 0u);
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `ipcs` WHERE `name` = 'other'").empty());
}

}  // namespace
