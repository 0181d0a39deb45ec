// Backups and restores of containers through the server's web API, carried
// out by real agent programs: a container with a volume and its settings is
// backed up on one node and restored onto a second, and every table of the
// restored container is compared with the original's. Every mount and loop
// device the agents make is released in the teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/server/service/volume/volume.h"
#include "pkg/storage/db/models/cri.h"
#include "pkg/storage/db/models/image.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"
#include "tests/support/test_agent.h"

namespace {

namespace fs = std::filesystem;
namespace models = storage::db::models;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::NodeServer;
using testsupport::RealAgent;

using Table = std::vector<std::vector<std::string>>;

class BackupServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    engine_ = d->at("DOCKER_HOST");
    const auto& reg = *r;
    image_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox-volumes:1";
    registry_yaml_ = testsupport::AgentRegistryYAML(reg);
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    srv_ = std::make_unique<NodeServer>(certs_, "CriNameList: [sys1]\n");
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    for (int i = 0; i < 2; ++i) {
      std::string ip = testsupport::FreeLoopbackAddress();
      agents_.push_back(std::make_unique<RealAgent>(certs_, ip, srv_->srv().port(), registry_yaml_, engine_));
      ASSERT_TRUE(agents_.back()->up()) << agents_.back()->Log();
      auto made = srv_->Call("POST", "/api/v1/nodes", {{"name", "node" + std::to_string(i)}, {"ip", ip}});
      ASSERT_EQ(made.status, 200) << made.text;
      nodes_.push_back(made.body["id"]);
    }
  }
  void TearDown() override {
    (void)utils::RunCommand({"docker", "-H", engine_, "rm", "-f", "px-bk-app", "qbn-ipc-pxbackup"}, {.timeout = 60s});
    for (const auto& a : agents_) testsupport::ReleaseMountsBelow(a->HostRoot());
  }

  models::Cri Container(uint64_t node, const std::string& name) {
    models::Cri cri;
    cri.NodeID = node;
    cri.Name = name;
    cri.Status = "stopped";
    cri.ImageName = "pelarix/busybox-volumes";
    cri.ImageTag = "1";
    cri.RegistryImage = image_;
    cri.Level = 3;
    cri.Cpus = 2;
    cri.MemoryLimit = 512;
    cri.IPC = "pxbackup";
    cri.GraphicalLaunch = true;
    EXPECT_TRUE(cri.Create(srv_->db()).Ok());
    EXPECT_TRUE(server::service::volume::CreateRootVolume(srv_->db(), cri).Ok());
    srv_->Exec(
        "INSERT INTO `cri_environments` (`created_at`, `updated_at`, `container_id`, `key`, `value`) VALUES "
        "(NOW(), NOW(), ?, 'UUID', ?), (NOW(), NOW(), ?, 'FOO', 'bar'), (NOW(), NOW(), ?, 'uuid', 'x')",
        {cri.ID, cri.UUID.String(), cri.ID, cri.ID});
    return cri;
  }

  // The rows of the container on `node` that a restore must bring back,
  // without ids, times and the node.
  std::map<std::string, Table> Tables(uint64_t node, const std::string& name) {
    std::map<std::string, Table> out;
    auto read = [&](const std::string& key, const std::string& sql, std::vector<storage::db::Value> args) {
      for (const auto& row : srv_->Rows(sql, args)) {
        std::vector<std::string> texts;
        for (const auto& v : row) texts.push_back(v.Text());
        out[key].push_back(std::move(texts));
      }
    };
    read("cris",
         "SELECT `name`, `image_name`, `image_tag`, `registry_image`, `level`, `cpus`, `memory_limit`, `ipc`, "
         "`graphical_launch`, `access_control`, `is_high_availability` FROM `cris` WHERE `node_id` = ? AND `name` = ? "
         "AND `deleted_at` IS NULL",
         {node, name});
    read("envs",
         "SELECT e.`key`, e.`value` = c.`uuid` FROM `cri_environments` e JOIN `cris` c ON c.`id` = e.`container_id` "
         "WHERE c.`node_id` = ? AND c.`name` = ? AND e.`deleted_at` IS NULL ORDER BY e.`key`",
         {node, name});
    read("volumes",
         "SELECT `name`, `desc`, `size`, `endpoint`, `status` FROM `container_volumes` WHERE `node_id` = ? AND "
         "`container_name` = ? AND `deleted_at` IS NULL ORDER BY `name`",
         {node, name});
    read("procs",
         "SELECT `absolute_path` FROM `container_procs` WHERE `node_id` = ? AND `name` = ? AND `deleted_at` IS NULL "
         "ORDER BY 1",
         {node, name});
    read("files",
         "SELECT `absolute_path`, `delete_protection`, `modify_protection` FROM `container_files` WHERE `node_id` = ? "
         "AND `name` = ? AND `deleted_at` IS NULL ORDER BY 1",
         {node, name});
    read("rules",
         "SELECT `cidr`, `port`, `protocol` FROM `container_network_whitelists` WHERE `node_id` = ? AND "
         "`container_name` = ? AND `deleted_at` IS NULL ORDER BY 1",
         {node, name});
    read("npw",
         "SELECT `process_path` FROM `container_network_process_whitelist_items` WHERE `node_id` = ? AND "
         "`container_name` = ? AND `deleted_at` IS NULL ORDER BY 1",
         {node, name});
    read("npw switch",
         "SELECT `enabled` FROM `container_network_process_whitelist_configs` WHERE `node_id` = ? AND "
         "`container_name` = ? AND `deleted_at` IS NULL",
         {node, name});
    read("networks",
         "SELECT `name`, `ip`, `netmask`, `gateway`, `mac`, `platform_network` FROM `container_networks` WHERE "
         "`node_id` = ? AND `container_name` = ? AND `deleted_at` IS NULL ORDER BY 1",
         {node, name});
    read("ha",
         "SELECT `ha_alert_type`, `ha_restart_number`, `ha_restart_time_interval`, `ha_status` FROM `has` WHERE "
         "`node_id` = ? AND `container_name` = ? AND `deleted_at` IS NULL",
         {node, name});
    read("secmode",
         "SELECT `debug_mode_switch`, `proc_list_switch`, `key_file_switch` FROM `container_security_modes` WHERE "
         "`node_id` = ? AND `name` = ? AND `deleted_at` IS NULL",
         {node, name});
    return out;
  }

  std::string Status(uint64_t node, const std::string& name) {
    auto r = srv_->Rows("SELECT `status` FROM `cris` WHERE `node_id` = ? AND `name` = ? AND `deleted_at` IS NULL",
                        {node, name});
    return r.empty() ? "" : r[0][0].Text();
  }
  // Waits until the container leaves `passing` (a background task).
  std::string WaitStatus(uint64_t node, const std::string& name, const std::string& passing) {
    std::string s;
    for (int i = 0; i < 1200; ++i) {
      s = Status(node, name);
      if (s != passing) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  testsupport::TempDir certs_dir_;
  testsupport::TempDir backups_;
  testsupport::TestCerts certs_;
  std::string engine_, image_, registry_yaml_;
  std::unique_ptr<NodeServer> srv_;
  std::vector<std::unique_ptr<RealAgent>> agents_;
  std::vector<uint64_t> nodes_;
};

TEST_F(BackupServerTest, BackupOnOneNodeRestoreOnAnother) {
  const uint64_t a = nodes_[0], b = nodes_[1];
  models::Cri cri = Container(a, "px-bk-app");
  // The install pulled the image on the node.
  auto pulled = utils::RunCommand({"docker", "-H", engine_, "pull", image_}, {.timeout = 120s, .merge_stderr = true});
  ASSERT_TRUE(pulled.Ok() && pulled->Success()) << (pulled.Ok() ? pulled->out : pulled.Message());
  // The restore ends by running the container: the catalogue holds its
  // image, and the node its IPC group's base container.
  auto repo = utils::RunCommand(
      {"docker", "-H", engine_, "image", "inspect", "--format", "{{index .RepoDigests 0}}", image_}, {.timeout = 60s});
  ASSERT_TRUE(repo.Ok() && repo->Success());
  models::Image catalogued;
  catalogued.Name = cri.ImageName;
  catalogued.Version = cri.ImageTag;
  catalogued.RegistryUrl = image_;
  catalogued.ArtifactDigest = repo->out.substr(repo->out.find('@') + 1, 71);
  catalogued.Status = "completed";
  catalogued.ApproveStatus = "finished";
  ASSERT_TRUE(catalogued.Create(srv_->db()).Ok());
  (void)utils::RunCommand({"docker", "-H", engine_, "rm", "-f", "qbn-ipc-pxbackup"}, {.timeout = 60s});
  auto base_container = utils::RunCommand({"docker", "-H", engine_, "run", "-d", "--name", "qbn-ipc-pxbackup", "--ipc",
                                           "shareable", "--network", "none", image_, "sleep", "600"},
                                          {.timeout = 60s, .merge_stderr = true});
  ASSERT_TRUE(base_container.Ok() && base_container->Success()) << (base_container.Ok() ? base_container->out : "");
  const std::string base = "/api/v1/containers/px-bk-app/nodes/" + std::to_string(a);
  ASSERT_EQ(srv_->Call("POST", base + "/volumes",
                       {{"volume_name", "data"}, {"desc", "d"}, {"size", 1}, {"endpoint", "/data"}})
                .status,
            200)
      << srv_->Log();
  const std::string mount = agents_[0]->HostRoot() + "/var/lib/docker/storage/" + cri.UUID.String() + "/data/mount";
  std::ofstream(mount + "/file") << "kept";
  ASSERT_EQ(srv_->Call("PUT", base + "/ha",
                       {{"ha_status", true},
                        {"ha_alert_type", "only"},
                        {"ha_restart_number", 2},
                        {"ha_restart_time_interval", 3}})
                .status,
            200);
  for (int i = 0; i < 30; ++i)
    srv_->Exec(
        "INSERT INTO `container_network_process_whitelist_items` (`created_at`, `updated_at`, `node_id`, "
        "`container_name`, `process_path`, `container_id`) VALUES (NOW(), NOW(), ?, 'px-bk-app', ?, '')",
        {a, "/usr/bin/p" + std::to_string(100 + i)});
  srv_->Exec(
      "INSERT INTO `container_network_process_whitelist_configs` (`created_at`, `updated_at`, `node_id`, "
      "`container_name`, `container_id`, `enabled`) VALUES (NOW(), NOW(), ?, 'px-bk-app', '', 1)",
      {a});
  srv_->Exec(
      "INSERT INTO `container_procs` (`created_at`, `updated_at`, `container_id`, `node_id`, `name`, "
      "`absolute_path`) VALUES (NOW(), NOW(), '', ?, 'px-bk-app', '/bin/sh'), (NOW(), NOW(), '', ?, 'px-bk-app', "
      "'/bin/ls')",
      {a, a});
  srv_->Exec(
      "INSERT INTO `container_files` (`created_at`, `updated_at`, `container_id`, `node_id`, `name`, "
      "`absolute_path`, `delete_protection`, `modify_protection`) VALUES (NOW(), NOW(), '', ?, 'px-bk-app', "
      "'/etc/key', 1, 0)",
      {a});
  srv_->Exec(
      "INSERT INTO `container_network_whitelists` (`created_at`, `updated_at`, `node_id`, `container_name`, "
      "`cidr`, `port`, `protocol`) VALUES (NOW(), NOW(), ?, 'px-bk-app', '10.0.0.0/8', 80, 'tcp,udp')",
      {a});
  srv_->Exec(
      "INSERT INTO `container_networks` (`created_at`, `updated_at`, `node_id`, `container_name`, `name`, "
      "`ip`, `netmask`, `gateway`, `mac`, `platform_network`, `status`) VALUES (NOW(), NOW(), ?, 'px-bk-app', "
      "'eth1', '10.1.0.5', '255.255.0.0', '10.1.0.1', '02:00:00:00:00:05', 'br0', 'inactive')",
      {a});
  srv_->Exec(
      "INSERT INTO `container_security_modes` (`created_at`, `updated_at`, `container_id`, `node_id`, `name`, "
      "`debug_mode_switch`, `proc_list_switch`, `key_file_switch`) VALUES (NOW(), NOW(), '', ?, 'px-bk-app', 1, 1, "
      "1)",
      {a});

  ordered_json all_options = ordered_json::object();
  for (const char* k :
       {"network", "environment", "process_whitelist", "quota", "graphical_launch", "network_control", "ipc",
        "shared_directory", "network_process_whitelist", "high_availability", "key_file", "disk", "level"})
    all_options[k] = true;
  const std::string path = backups_.path().string() + "/backups";
  ordered_json body{{"backup_path", path},
                    {"backup_name", "b1"},
                    {"container_backup_options", all_options},
                    {"advanced_backup_options", {{"volume", true}, {"image", true}, {"shared_directory", true}}}};

  // Paths and names that would leave the backup directory are refused.
  struct Bad {
    const char* what;
    std::string path, name;
  } bad[] = {
      {"relative path", "backups", "b1"},
      {"climbing path", path + "/../x", "b1"},
      {"name with slash", path, "a/b"},
      {"name ..", path, ".."},
  };
  for (const auto& c : bad) {
    ordered_json req = body;
    req["backup_path"] = c.path;
    req["backup_name"] = c.name;
    auto got = srv_->Call("POST", base + "/backup", req);
    EXPECT_EQ(got.status, 400) << c.what << ": " << got.text;
  }
  EXPECT_EQ(Status(a, "px-bk-app"), "stopped");

  auto started = srv_->Call("POST", base + "/backup", body);
  ASSERT_EQ(started.text, R"({"code":0,"msg":"成功"})");
  // A second backup while the first runs is refused.
  auto second = srv_->Call("POST", base + "/backup", ordered_json{{"backup_path", path}, {"backup_name", "b2"}});
  if (Status(a, "px-bk-app") == "backuping") EXPECT_EQ(second.status, 400) << second.text;
  ASSERT_EQ(WaitStatus(a, "px-bk-app", "backuping"), "stopped") << srv_->Log() << agents_[0]->Log();
  EXPECT_TRUE(fs::exists(path + "/b1/metadata.json"));

  auto listed = srv_->Call("GET", "/api/v1/nodes/" + std::to_string(a) + "/backups?backup_path=" + path);
  ASSERT_EQ(listed.status, 200) << listed.text;
  ASSERT_GE(listed.body["list"].size(), 1u) << listed.text;
  EXPECT_EQ(listed.body["list"][0]["container_name"], "px-bk-app");
  // The node records no options with a backup, so a listing cannot tell
  // them: both records are there, all false; a restore names its own.
  for (const char* options : {"container_backup_options", "advanced_backup_options"}) {
    const auto& got = listed.body["list"][0][options];
    EXPECT_EQ(got.size(), std::string(options) == "container_backup_options" ? 13u : 3u) << options;
    for (const auto& [key, on] : got.items()) EXPECT_EQ(on, false) << options << "." << key;
  }
  EXPECT_EQ(srv_->Call("GET", "/api/v1/nodes/" + std::to_string(a) + "/backups").status, 400);
  // The name is taken now.
  auto again = srv_->Call("POST", base + "/backup", body);
  EXPECT_EQ(again.body["details"], json::array({"backup name already exist"})) << again.text;

  // Restore onto the second node: the names must agree.
  const std::string restore = "/api/v1/nodes/" + std::to_string(b) + "/backups/b1/restore";
  ordered_json other = body;
  other["backup_name"] = "b2";
  EXPECT_EQ(srv_->Call("POST", restore, other).status, 400);
  auto restored = srv_->Call("POST", restore, body);
  ASSERT_EQ(restored.text, R"({"code":0,"msg":"成功"})") << srv_->Log();
  // "restoring", then "stopped" while the restore runs the container.
  ASSERT_NE(WaitStatus(b, "px-bk-app", "restoring"), "restore_failed") << srv_->Log() << agents_[1]->Log();
  // The restore ends by running the container; its interface needs a
  // bridge that this node (no Open vSwitch) lacks, so the run stops at the
  // networks, as any run would.
  ASSERT_EQ(WaitStatus(b, "px-bk-app", "stopped"), "container_network_create_failed")
      << srv_->Log() << agents_[1]->Log();
  // The status is written by the network step, the line after it returns.
  EXPECT_TRUE(srv_->srv().process().WaitForOutput("创建容器网络失败，开始回滚", std::chrono::seconds(30)))
      << srv_->Log();
  // A second restore of the name on that node finds it taken.
  EXPECT_EQ(srv_->Call("POST", restore, body).body["code"], 1000006);

  auto before = Tables(a, "px-bk-app");
  auto after = Tables(b, "px-bk-app");
  EXPECT_EQ(after["npw"].size(), 30u);
  // The run before settled the volumes: the restored ones are mounted now.
  for (auto& row : before["volumes"]) row.back() = "inuse";
  for (const auto& [table, rows] : before) EXPECT_EQ(after[table], rows) << table;
  // The data came back into the new node's volume.
  auto uuid = srv_->Rows("SELECT `uuid` FROM `cris` WHERE `node_id` = ? AND `name` = 'px-bk-app'", {b});
  ASSERT_EQ(uuid.size(), 1u);
  std::ifstream in(agents_[1]->HostRoot() + "/var/lib/docker/storage/" + uuid[0][0].Text() + "/data/mount/file");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "kept");
}

TEST_F(BackupServerTest, RefusedBeforeAnythingIsMade) {
  const uint64_t a = nodes_[0];
  Container(a, "run");
  srv_->Exec("UPDATE `cris` SET `status` = 'running' WHERE `name` = 'run'");
  const std::string path = backups_.path().string() + "/backups";
  ordered_json body{{"backup_path", path}, {"backup_name", "b1"}};
  auto running = srv_->Call("POST", "/api/v1/containers/run/nodes/" + std::to_string(a) + "/backup", body);
  EXPECT_EQ(running.body["code"], 1000001) << running.text;
  EXPECT_EQ(running.body["details"], json::array({"备份容器需要处于离线状态"})) << running.text;
  EXPECT_EQ(Status(a, "run"), "running");
  EXPECT_FALSE(fs::exists(path + "/b1"));
  auto missing = srv_->Call("POST", "/api/v1/containers/none/nodes/" + std::to_string(a) + "/backup", body);
  EXPECT_EQ(missing.body["code"], 1000014) << missing.text;

  // A node whose agent cannot be reached: the name cannot be checked, and
  // the answer says why.
  // (the route that registers a node wants its agent to answer: the row
  // is written directly).
  models::Node lonely;
  lonely.Name = "lonely";
  lonely.IP = testsupport::FreeLoopbackAddress();
  ASSERT_TRUE(lonely.Create(srv_->db()).Ok());
  const uint64_t unreachable = lonely.ID;
  Container(unreachable, "stranded");
  auto unlinked =
      srv_->Call("POST", "/api/v1/containers/stranded/nodes/" + std::to_string(unreachable) + "/backup", body);
  // No client set yet (1007002), or one whose call finds nobody (1007004).
  const int code = unlinked.body.value("code", 0);
  EXPECT_TRUE(code == 1007002 || code == 1007004) << unlinked.text;
  EXPECT_EQ(Status(unreachable, "stranded"), "stopped");

  // A backup of a container named like a system container cannot become
  // a container again.
  Container(a, "sys1");
  body["backup_name"] = "sys";
  ASSERT_EQ(srv_->Call("POST", "/api/v1/containers/sys1/nodes/" + std::to_string(a) + "/backup", body).status, 200);
  ASSERT_EQ(WaitStatus(a, "sys1", "backuping"), "stopped") << srv_->Log();
  auto sys = srv_->Call("POST", "/api/v1/nodes/" + std::to_string(nodes_[1]) + "/backups/sys/restore", body);
  EXPECT_EQ(sys.body["code"], 1000015) << sys.text;
  EXPECT_EQ(Status(nodes_[1], "sys1"), "");
  // A restore onto a node that does not exist says so.
  auto nowhere = srv_->Call("POST", "/api/v1/nodes/999999/backups/sys/restore", body);
  EXPECT_EQ(nowhere.status, 400) << nowhere.text;
  EXPECT_EQ(nowhere.body["details"], json::array({"node 999999 does not exist"})) << nowhere.text;
}

}  // namespace

namespace {

TEST_F(BackupServerTest, ServerRestartedInTheMiddle) {
  const uint64_t a = nodes_[0];
  Container(a, "px-bk-app");
  Container(a, "left");
  auto pulled = utils::RunCommand({"docker", "-H", engine_, "pull", image_}, {.timeout = 120s, .merge_stderr = true});
  ASSERT_TRUE(pulled.Ok() && pulled->Success());
  // What a server stopped half-way leaves, besides a backup it was running.
  srv_->Exec("UPDATE `cris` SET `status` = 'restoring' WHERE `name` = 'left'");
  Container(a, "pulling");
  srv_->Exec("UPDATE `cris` SET `status` = 'installing' WHERE `name` = 'pulling'");
  const std::string path = backups_.path().string() + "/backups";
  ordered_json body{{"backup_path", path}, {"backup_name", "b1"}, {"advanced_backup_options", {{"image", true}}}};
  ASSERT_EQ(srv_->Call("POST", "/api/v1/containers/px-bk-app/nodes/" + std::to_string(a) + "/backup", body).status,
            200);
  srv_->srv().Restart();
  ASSERT_TRUE(srv_->Started()) << srv_->Log();
  // The backup either finished before the end or never will: never
  // "backuping" for ever.
  std::string status = Status(a, "px-bk-app");
  EXPECT_TRUE(status == "stopped" || status == "backup_failed") << status;
  EXPECT_EQ(Status(a, "left"), "restore_failed");
  EXPECT_EQ(Status(a, "pulling"), "install_failed");
  // A failed backup may be tried again under another name.
  body["backup_name"] = "b2";
  ASSERT_EQ(srv_->Call("POST", "/api/v1/containers/px-bk-app/nodes/" + std::to_string(a) + "/backup", body).text,
            R"({"code":0,"msg":"成功"})");
  EXPECT_EQ(WaitStatus(a, "px-bk-app", "backuping"), "stopped") << srv_->Log();
}

}  // namespace
