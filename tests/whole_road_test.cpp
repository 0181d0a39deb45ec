// The whole road on real components, as the system's users walk it: the
// admin registers two nodes and uploads a signed busybox image, which the
// security administrator approves; a level-3 template with a volume, a key
// file, a process and a network whitelist becomes a container that runs
// with its flows, volume, security policy and metrics in place; the
// container is backed up, uninstalled and restored on the other node, where
// it runs, stops and is uninstalled. The auditor's list holds every step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include "tests/support/fleet.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

// One row of the auditor's list, as the auditor reads it. `desc` is the
// whole description; of an approval only its head "审核待审批: [" (the
// changes that follow hold digests, ports and paths of this run).
struct AuditRow {
  std::string user, event, operation, desc, object_type, object_name;
  uint64_t node = 0;
  bool operator<(const AuditRow& o) const {
    return std::tie(user, event, operation, desc, object_type, object_name, node) <
           std::tie(o.user, o.event, o.operation, o.desc, o.object_type, o.object_name, o.node);
  }
  bool operator==(const AuditRow& o) const { return !(*this < o) && !(o < *this); }
};
void PrintTo(const AuditRow& r, std::ostream* os) {
  *os << r.user << "|" << r.event << "|" << r.operation << "|" << r.desc << "|" << r.object_type << "|" << r.object_name
      << "|" << r.node;
}

TEST(WholeRoadTest, FromUploadToRestoreOnAnotherNode) {
  testsupport::Fleet fleet;
  ASSERT_TRUE(fleet.ok()) << fleet.why();
  auto& srv = fleet.server();
  const std::string admin = fleet.Login("admin");
  const std::string securitor = fleet.Login("securitor");
  const std::string auditor = fleet.Login("auditor");
  ASSERT_FALSE(admin.empty() || securitor.empty() || auditor.empty()) << srv.Log();
  const std::string image = testsupport::UniqueName("road", 12);
  const std::string name = testsupport::UniqueName("road-app", 14);
  fleet.Forget(name);
  auto call = [&](const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    return srv.CallWith(admin, method, path, body);
  };
  auto calls = [&](size_t node) { return testsupport::ReadFile(fleet.agent(node).dir() / "calls.log"); };
  auto flows = [&] { return fleet.ovs().Flows(fleet.bridge()); };
  auto on_engine = [&] {
    bool found = false;
    fleet.Docker({"inspect", name}, &found);
    return found;
  };
  // The rule's flows: from the container's address to the subnet's port
  // 8080, and the answers back.
  const std::vector<std::string> rule_flows = {
      "priority=1200,tcp,nw_src=10.71.0.20,nw_dst=10.71.0.0/24,tp_dst=8080 actions=NORMAL",
      "priority=1200,tcp,nw_src=10.71.0.20,nw_dst=10.71.0.0/24,tp_dst=8080,tcp_flags=+syn actions=NORMAL",
      "priority=1500,ct_state=+est,tcp,nw_src=10.71.0.0/24,nw_dst=10.71.0.20,tp_src=8080 actions=NORMAL",
      "priority=1500,tcp,nw_src=10.71.0.0/24,nw_dst=10.71.0.20,tp_src=8080,tcp_flags=+ack actions=NORMAL",
  };

  // 1. Both nodes.
  std::vector<uint64_t> nodes;
  for (size_t i = 0; i < 2; ++i) {
    auto made = call("POST", "/api/v1/nodes", {{"name", "road-node" + std::to_string(i)}, {"ip", fleet.ip(i)}});
    ASSERT_EQ(made.status, 200) << made.text;
    nodes.push_back(made.body["id"]);
  }

  // 2. A signed busybox image, uploaded by the admin and approved by the
  // security administrator.
  auto upload = fleet.Upload(admin, fleet.SignedBusybox(image), image, "1");
  ASSERT_EQ(upload.status, 200) << upload.text;
  ASSERT_THAT(upload.text, HasSubstr(R"(data: {"status": "completed"})")) << srv.Log();
  auto waiting = srv.CallWith(securitor, "GET", "/api/v1/approves?name=" + image);
  ASSERT_EQ(waiting.body["total"], 1) << waiting.text;
  const std::string image_id = waiting.body["approves"][0]["id"];  // the list's ids are texts
  auto approved = srv.CallWith(securitor, "PUT", "/api/v1/approves/" + image_id + "/audit",
                               {{"name", image}, {"version", "1"}, {"status", "finished"}, {"reason", "signed by us"}});
  ASSERT_EQ(approved.status, 200) << approved.text;

  // 3. A level-3 template: a volume, a key file, a whitelisted process, an
  // interface on the nodes' bridge and a network whitelist rule of its
  // subnet.
  auto made = call("POST", "/api/v1/templates", {{"name", "road"}, {"description", "the whole road"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const uint64_t tpl_id = made.body["id"];
  const std::string tpl = "/api/v1/templates/" + std::to_string(tpl_id);
  const ordered_json network{
      {"name", "eth1"}, {"ip", "10.71.0.20"}, {"netmask", "255.255.255.0"}, {"platform_network", fleet.bridge()}};
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, ordered_json>>{
           {"PUT", "/level", {{"level", 3}}},
           {"POST", "/volumes", {{"volume_name", "data"}, {"desc", "app data"}, {"size", 1}, {"endpoint", "/data"}}},
           {"POST", "/keyfiles", {{"absolute_path", "/etc/motd"}, {"modify_protection", true}}},
           {"POST", "/procs", {{"absolute_path", "/bin/sh"}}},
           {"POST", "/networks", network},
           {"POST", "/network_whitelists", {{"cidr", "10.71.0.0/24"}, {"port", 8080}, {"protocol", {"tcp"}}}},
       }) {
    auto r = call(method, tpl + path, body);
    ASSERT_EQ(r.status, 200) << path << ": " << r.text;
  }

  // 4. A container from the whole template on the first node, run.
  ordered_json everything{{"id", tpl_id}};
  for (const char* k :
       {"network", "environment", "process_whitelist", "quota", "graphical_launch", "access_control", "ipc",
        "shared_directory", "network_process_whitelist", "high_availability", "key_file", "disk", "level"})
    everything[k] = true;
  auto created = call(
      "POST", "/api/v1/containers/nodes/" + std::to_string(nodes[0]) + "/templates",
      {{"image_name", image}, {"image_tag", "1"}, {"name", name}, {"registry_image", "-"}, {"template", everything}});
  ASSERT_EQ(created.status, 200) << created.text;
  ASSERT_EQ(fleet.StatusAfter(nodes[0], name, {"installing"}), "stopped") << srv.Log() << fleet.agent(0).Log();
  const std::string on_a = "/api/v1/containers/" + name + "/nodes/" + std::to_string(nodes[0]);
  ASSERT_EQ(call("POST", on_a + "/run").text, kOk) << srv.Log() << fleet.agent(0).Log();

  // 5. What the run put in place.
  auto row = srv.Rows(
      "SELECT `id`, `uuid`, `container_id`, `level`, `status` FROM `cris` WHERE `name` = ? AND `deleted_at` IS NULL",
      {name});
  ASSERT_EQ(row.size(), 1u);
  const std::string cri_id = row[0][0].Text(), uuid = row[0][1].Text(), docker_id = row[0][2].Text();
  EXPECT_EQ(row[0][3].Text(), "3");
  EXPECT_EQ(row[0][4].Text(), "running");
  bool ok = false;
  EXPECT_EQ(fleet.Docker({"inspect", "--format", "{{.Id}} {{.State.Running}}", name}, &ok), docker_id + " true");
  // The interface on the bridge: the container's port may send to the
  // bridge's own address and, by the rule, to port 8080 of the subnet;
  // nothing else.
  std::vector<std::string> want = rule_flows;
  want.push_back("priority=1000,ip,in_port=1 actions=drop");
  want.push_back("priority=1200,ip,in_port=1,nw_dst=10.71.0.1 actions=NORMAL");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flows(), want);
  EXPECT_EQ(fleet.Docker({"exec", name, "ip", "-4", "-o", "addr", "show", "eth1"}, &ok).find("10.71.0.20/24") !=
                std::string::npos,
            true);
  // The volume is the node's XFS image, mounted at /data.
  const std::string volume_a = fleet.agent(0).HostRoot() + "/var/lib/docker/storage/" + uuid + "/data/mount";
  fleet.Docker({"exec", name, "sh", "-c", "echo kept > /data/file"}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(testsupport::ReadFile(volume_a + "/file"), "kept\n");
  // The security module watches the container, protects the key file and
  // lets the whitelisted program (a link to busybox) run.
  EXPECT_THAT(calls(0), HasSubstr("qumar_set_container_qumar_status(\"" + docker_id + "\", 2) = 0"));
  EXPECT_THAT(calls(0), ContainsRegex("qumar_file_add_container_policy_by_file\\(\"/proc/[0-9]+/root/etc/motd\", "
                                      "[0-9]+\\) = 0"));
  EXPECT_THAT(calls(0), ContainsRegex("qumar_exec_set_file_xattr\\(\"/proc/[0-9]+/root/bin/busybox\"\\) = 0"));
  // The server pulls the container's samples from the node; the query
  // range shows them.
  bool sampled = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !sampled && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms))
    for (const auto& r : srv.Rows("SELECT `metrics` FROM `container_stats` WHERE `ip` = ?", {fleet.ip(0)}))
      sampled = sampled || r[0].Text().find(name) != std::string::npos;
  ASSERT_TRUE(sampled) << srv.Log();
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto metrics = call("GET", "/api/v1/metrics/container/query_range?node_id=" + std::to_string(nodes[0]) +
                                 "&interval_type=30s&container_id=" + cri_id + "&container_name=" + name +
                                 "&start_time=" + std::to_string(now - 600) + "&end_time=" + std::to_string(now + 60));
  ASSERT_EQ(metrics.status, 200) << metrics.text;
  ASSERT_TRUE(metrics.body["container_stats"].is_array() && !metrics.body["container_stats"].empty()) << metrics.text;
  EXPECT_EQ(metrics.body["container_stats"][0]["n"], name);
  EXPECT_EQ(metrics.body["container_stats"][0]["uuid"], uuid);

  // 6. Stopped, backed up with its data and image, uninstalled, and
  // restored on the second node, where the restore runs it.
  ASSERT_EQ(call("POST", on_a + "/stop").text, kOk) << srv.Log();
  EXPECT_THAT(calls(0), HasSubstr("qumar_set_container_qumar_status(\"" + docker_id + "\", 0) = 0"));
  testsupport::TempDir backups;
  ordered_json options = ordered_json::object();
  for (const char* k :
       {"network", "environment", "process_whitelist", "quota", "graphical_launch", "network_control", "ipc",
        "shared_directory", "network_process_whitelist", "high_availability", "key_file", "disk", "level"})
    options[k] = true;
  const ordered_json backup{
      {"backup_path", backups / "road"},
      {"backup_name", "road1"},
      {"container_backup_options", options},
      {"advanced_backup_options", {{"volume", true}, {"image", true}, {"shared_directory", true}}}};
  ASSERT_EQ(call("POST", on_a + "/backup", backup).text, kOk);
  ASSERT_EQ(fleet.StatusAfter(nodes[0], name, {"backuping"}), "stopped") << srv.Log() << fleet.agent(0).Log();
  ASSERT_EQ(call("DELETE", on_a).text, kOk) << srv.Log();
  EXPECT_FALSE(on_engine()) << "the engine's container went";
  EXPECT_TRUE(srv.Rows("SELECT `id` FROM `cris` WHERE `name` = ? AND `deleted_at` IS NULL", {name}).empty());
  ASSERT_EQ(call("POST", "/api/v1/nodes/" + std::to_string(nodes[1]) + "/backups/road1/restore", backup).text, kOk)
      << srv.Log();
  ASSERT_EQ(fleet.StatusAfter(nodes[1], name, {"restoring", "stopped"}), "running")
      << srv.Log() << fleet.agent(1).Log();
  auto restored =
      srv.Rows("SELECT `uuid`, `level` FROM `cris` WHERE `name` = ? AND `node_id` = ? AND `deleted_at` IS NULL",
               {name, nodes[1]});
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0][1].Text(), "3");
  const std::string volume_b =
      fleet.agent(1).HostRoot() + "/var/lib/docker/storage/" + restored[0][0].Text() + "/data/mount";
  EXPECT_EQ(testsupport::ReadFile(volume_b + "/file"), "kept\n") << "the data came along";

  // 7. Stopped, run again, stopped and uninstalled on the second node.
  const std::string on_b = "/api/v1/containers/" + name + "/nodes/" + std::to_string(nodes[1]);
  ASSERT_EQ(call("POST", on_b + "/stop").text, kOk) << srv.Log();
  ASSERT_EQ(call("POST", on_b + "/run").text, kOk) << srv.Log() << fleet.agent(1).Log();
  const std::string docker_b = fleet.Docker({"inspect", "--format", "{{.Id}}", name}, &ok);
  ASSERT_TRUE(ok) << docker_b;
  EXPECT_THAT(calls(1), HasSubstr("qumar_set_container_qumar_status(\"" + docker_b + "\", 2) = 0"));
  EXPECT_THAT(calls(1), ContainsRegex("qumar_file_add_container_policy_by_file\\(\"/proc/[0-9]+/root/etc/motd\""));
  for (const auto& f : rule_flows) EXPECT_THAT(flows(), Contains(f));
  EXPECT_EQ(fleet.Docker({"exec", name, "cat", "/data/file"}, &ok), "kept");
  ASSERT_EQ(call("POST", on_b + "/stop").text, kOk) << srv.Log();
  ASSERT_EQ(call("DELETE", on_b).text, kOk) << srv.Log();
  EXPECT_FALSE(on_engine());
  EXPECT_THAT(flows(), IsEmpty()) << "the rule's flows went with the interface";
  EXPECT_EQ(fleet.ovs().Vsctl({"list-ports", fleet.bridge()}), "");

  // The auditor's list holds every step, each with its own words.
  const std::string c = "容器", t = "模板";
  std::vector<AuditRow> want_audits = {
      {"admin", "用户", "其他", "登录", "用户", "admin", 0},
      {"securitor", "用户", "其他", "登录", "用户", "securitor", 0},
      {"auditor", "用户", "其他", "登录", "用户", "auditor", 0},
      {"admin", "节点", "新增", "创建节点", "节点", "road-node0", nodes[0]},
      {"admin", "节点", "新增", "创建节点", "节点", "road-node1", nodes[1]},
      {"admin", "仓库", "新增", "上传镜像", "仓库", image + ":1", 0},
      {"securitor", "待审批", "查看", "查看待审批列表", "待审批", "待审批列表", 0},
      {"securitor", "待审批", "修改", "审核待审批: [", "待审批", image, 0},
      {"admin", t, "新增", "创建容器模板: [模板名: road]", t, "road", 0},
      {"admin", t, "修改", "修改模板容器安全等级: [Level: 4 -> 3]", t, "road", 0},
      {"admin", t, "新增", "创建模板存储: [desc: app data; size: 1; endpoint: /data]", t, "road", 0},
      {"admin", t, "新增", "创建模板关键文件: [absolute_path: /etc/motd; modify_protection: true]", t, "road", 0},
      {"admin", t, "新增", "创建模板白名单进程: [absolute_path: /bin/sh]", t, "road", 0},
      {"admin", t, "新增",
       "创建模板网络: [name: eth1; ip: 10.71.0.20; netmask: 255.255.255.0; platform_network: " + fleet.bridge() + "]",
       t, "eth1", 0},
      {"admin", t, "新增", "创建模板网络白名单: [cidr: 10.71.0.0/24; port: 8080; protocol: [\"tcp\"]]", t, "road", 0},
      {"admin", c, "新增", "从模板创建容器", c, name, nodes[0]},
      {"admin", c, "运行", "启动容器", c, name, nodes[0]},
      {"admin", c, "查看", "查看容器监控", "监控信息", name, 0},
      {"admin", c, "停止", "停止容器", c, name, nodes[0]},
      {"admin", c, "备份", "备份容器", c, name, nodes[0]},
      {"admin", c, "删除", "卸载容器", c, name, nodes[0]},
      {"admin", c, "恢复", "恢复容器", "容器备份", "road1", 0},
      {"admin", c, "停止", "停止容器", c, name, nodes[1]},
      {"admin", c, "运行", "启动容器", c, name, nodes[1]},
      {"admin", c, "停止", "停止容器", c, name, nodes[1]},
      {"admin", c, "删除", "卸载容器", c, name, nodes[1]},
  };
  std::sort(want_audits.begin(), want_audits.end());
  // Rows are written after their answers, in the background.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (srv.Rows("SELECT COUNT(*) FROM `audits`")[0][0].Int().ValueOr(0) < int64_t(want_audits.size()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  auto list = srv.CallWith(auditor, "GET", "/api/v1/audits?page=1&page_size=100");
  ASSERT_EQ(list.status, 200) << list.text;
  std::vector<AuditRow> audits;
  for (const auto& item : list.body["items"]) {
    std::string desc = item["event_desc"];
    if (auto head = desc.find(": ["); head != std::string::npos && desc.starts_with("审核待审批"))
      desc.resize(head + 3);
    EXPECT_EQ(item["result"], "成功") << desc;
    audits.push_back({item["user_name"], item["event_type"], item["operation_type"], desc, item["object_type"],
                      item["object_name"], item["node_id"]});
  }
  std::sort(audits.begin(), audits.end());
  EXPECT_EQ(audits, want_audits);
}

}  // namespace
