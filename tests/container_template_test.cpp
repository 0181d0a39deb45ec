// Templates tied to containers through the server's web API, with a real
// agent program: a template applied to a stopped container (and refused,
// whole, where it cannot apply), a container created from a template and
// pulled on the node, and a template generated back from it. Every mount
// and loop device the agent makes is released in the teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/server/service/service-common/clients.h"
#include "internal/server/service/volume/volume.h"
#include "pkg/storage/db/models/cri.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"
#include "tests/support/test_agent.h"

namespace {

namespace models = storage::db::models;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::NodeServer;
using testsupport::RealAgent;
using Table = std::vector<std::vector<std::string>>;

// The full reply text of a successful call. Comparing it as text also pins the message and the
// order of the fields, which a check of the code alone would miss.
constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

// Each test gets its own server, agent and registered node. The helpers read the server's database
// directly instead of asking the web API, so a test sees what was really stored after a call,
// including rows left by a refused one.
class ContainerTemplateTest : public ::testing::Test {
 protected:
  // The order matters: server and agent share one set of certificates, the agent needs the port of
  // the started server, and the node is registered once the agent is up. A failed ASSERT leaves
  // this method at once, so the later members may still be null.
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    const auto& reg = *r;
    image_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox-volumes:1";
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    // The name sys1 is listed here so that the test can later try to create a container under it
    // and be refused.
    srv_ = std::make_unique<NodeServer>(certs_, "CriNameList: [sys1]\n");
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(certs_, ip_, srv_->srv().port(), testsupport::AgentRegistryYAML(reg),
                                         d->at("DOCKER_HOST"));
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto made = srv_->Call("POST", "/api/v1/nodes", {{"name", "tpl-node"}, {"ip", ip_}});
    ASSERT_EQ(made.status, 200) << made.text;
    node_ = made.body["id"];
    // An approved image of the catalogue.
    srv_->Exec(
        "INSERT INTO `images` (`created_at`, `updated_at`, `name`, `version`, `registry_url`, "
        "`approve_status`) VALUES (NOW(), NOW(), 'pelarix/busybox-volumes', '1', ?, 'finished')",
        {image_});
  }
  // Runs even when SetUp stopped early, hence the null check. The agent object still exists at
  // this point, so its host root can be asked for before the members are destroyed.
  void TearDown() override {
    if (agent_) testsupport::ReleaseMountsBelow(agent_->HostRoot());
  }

  // Builds a template with one entry of each kind over the API and returns its id. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  uint64_t Template(const std::string& name) {
    auto t = srv_->Call("POST", "/api/v1/templates", {{"name", name}});
    EXPECT_EQ(t.status, 200) << t.text;
    uint64_t id = t.body["id"];
    const std::string base = "/api/v1/templates/" + std::to_string(id);
    EXPECT_EQ(srv_->Call("POST", base + "/envs", {{"key", "MODE"}, {"value", "prod"}}).status, 200);
    EXPECT_EQ(srv_->Call("POST", base + "/procs", {{"absolute_path", "/bin/sh"}}).status, 200);
    EXPECT_EQ(
        srv_->Call("POST", base + "/volumes", {{"volume_name", "data"}, {"size", 1}, {"endpoint", "/data"}}).status,
        200);
    // These values come back from the database as the texts every, 3 and 4, which is the row the
    // Ha checks expect.
    EXPECT_EQ(srv_->Call("PUT", base + "/ha",
                         {{"ha_status", true},
                          {"ha_alert_type", "every"},
                          {"ha_restart_number", 3},
                          {"ha_restart_time_interval", 4}})
                  .status,
              200);
    return id;
  }

  // Turns every value into text so that a result can be compared with a table of string literals:
  // a size of 1 is matched by "1".
  Table Rows(const std::string& sql, const std::vector<storage::db::Value>& args) {
    Table out;
    for (const auto& row : srv_->Rows(sql, args)) {
      std::vector<std::string> texts;
      for (const auto& v : row) texts.push_back(v.Text());
      out.push_back(std::move(texts));
    }
    return out;
  }
  // The UUID variable is left out because its value differs from container to container. Sorting
  // by key makes the comparison independent of the order of insertion.
  Table Envs(const std::string& name) {
    return Rows(
        "SELECT e.`key`, e.`value` FROM `cri_environments` e JOIN `cris` c ON c.`id` = e.`container_id` "
        "WHERE c.`name` = ? AND c.`deleted_at` IS NULL AND e.`deleted_at` IS NULL AND e.`key` <> 'UUID' "
        "ORDER BY 1",
        {name});
  }
  // Sorted by id, so the expected tables also fix the order in which the rows were inserted. The
  // status column tells a volume that waits for the node from one already in use.
  Table Volumes(const std::string& name) {
    return Rows(
        "SELECT `name`, `size`, `endpoint`, `status` FROM `container_volumes` WHERE `container_name` = ? AND "
        "`deleted_at` IS NULL ORDER BY `id`",
        {name});
  }
  Table Ha(const std::string& name) {
    return Rows(
        "SELECT `ha_alert_type`, `ha_restart_number`, `ha_restart_time_interval` FROM `has` WHERE "
        "`container_name` = ? AND `deleted_at` IS NULL",
        {name});
  }
  // An empty string means there is no live row of that name. It differs from every real status, so
  // a comparison then fails instead of reading a missing row.
  std::string Status(const std::string& name) {
    auto r = srv_->Rows("SELECT `status` FROM `cris` WHERE `name` = ? AND `deleted_at` IS NULL", {name});
    return r.empty() ? "" : r[0][0].Text();
  }

  // Members are destroyed in reverse order: the agent goes first, then the server, and the
  // certificate directory outlives both.
  testsupport::TempDir certs_dir_;
  testsupport::TestCerts certs_;
  std::string image_, ip_;
  std::unique_ptr<NodeServer> srv_;
  std::unique_ptr<RealAgent> agent_;
  uint64_t node_ = 0;
};

// The steps build on each other: the refusals must leave the container untouched for the apply,
// the settling pass needs the applied volumes, and the last part generates a template from the
// container created before it.
TEST_F(ContainerTemplateTest, AppliedCreatedAndGeneratedBack) {
  const uint64_t tpl = Template("base");
  // A stopped container with a volume of its own on the node.
  models::Cri cri;
  cri.NodeID = node_;
  cri.Name = "app";
  cri.Status = "stopped";
  ASSERT_TRUE(cri.Create(srv_->db()).Ok());
  ASSERT_TRUE(server::service::volume::CreateRootVolume(srv_->db(), cri).Ok());
  const std::string base = "/api/v1/containers/app/nodes/" + std::to_string(node_);
  ASSERT_EQ(srv_->Call("POST", base + "/volumes", {{"volume_name", "old"}, {"size", 1}, {"endpoint", "/old"}}).status,
            200);
  // KEEP is the marker for the environment: it must survive a refusal and be gone once the
  // template's MODE has replaced it. The UUID row is filtered out by Envs.
  srv_->Exec(
      "INSERT INTO `cri_environments` (`created_at`, `updated_at`, `container_id`, `key`, `value`) VALUES "
      "(NOW(), NOW(), ?, 'UUID', ?), (NOW(), NOW(), ?, 'KEEP', 'no')",
      {cri.ID, cri.UUID.String(), cri.ID});

  // Each switch selects one part of the template. The network switch is missing on purpose and is
  // added only for the mismatch case.
  ordered_json all{{"id", tpl}};
  for (const char* k :
       {"environment", "process_whitelist", "quota", "graphical_launch", "access_control", "ipc", "shared_directory",
        "network_process_whitelist", "high_availability", "key_file", "disk", "level"})
    all[k] = true;

  // Refusals change nothing, whatever came before them in the template.
  srv_->Exec("UPDATE `cris` SET `status` = 'running' WHERE `id` = ?", {cri.ID});
  // The row was set to running by SQL alone, so no real container has to run for this refusal.
  auto running = srv_->Call("POST", base + "/apply_templates", all);
  // The request is the cause: 400, with what to do.
  EXPECT_EQ(running.status, 400) << running.text;
  EXPECT_EQ(running.body["code"], errcode::InvalidParams.Code()) << running.text;
  EXPECT_THAT(running.body["details"][0].get<std::string>(), ::testing::HasSubstr("stop it first")) << running.text;
  EXPECT_EQ(Envs("app"), (Table{{"KEEP", "no"}}));
  EXPECT_EQ(Status("app"), "running") << "the status stays";
  srv_->Exec("UPDATE `cris` SET `status` = 'stopped' WHERE `id` = ?", {cri.ID});
  // A copy, so that the later requests built from all stay without the network. The eth1 entry
  // added next remains in the template but is not selected by them.
  ordered_json with_net = all;
  with_net["network"] = true;
  ASSERT_EQ(srv_->Call("POST", "/api/v1/templates/" + std::to_string(tpl) + "/networks",
                       {{"name", "eth1"}, {"ip", "10.2.0.5"}, {"netmask", "255.255.0.0"}, {"platform_network", "none"}})
                .status,
            200);
  // The expected text says that the platform network card does not match. Environment and high
  // availability were selected too, so the two checks after it show that neither was written
  // halfway.
  auto mismatch = srv_->Call("POST", base + "/apply_templates", with_net);
  EXPECT_THAT(mismatch.text, ::testing::HasSubstr("平台网卡不匹配"));
  EXPECT_EQ(Envs("app"), (Table{{"KEEP", "no"}}));
  EXPECT_TRUE(Ha("app").empty());

  // Applied to the stopped container: the old volume is due for removal on
  // the node, the template's wait for the next run.
  ASSERT_EQ(srv_->Call("POST", base + "/apply_templates", all).text, kOk) << srv_->Log();
  // The second apply must replace and not add: the checks below expect a single MODE, a single
  // high availability row and a single data volume.
  ASSERT_EQ(srv_->Call("POST", base + "/apply_templates", all).text, kOk) << "applied twice";
  EXPECT_EQ(Envs("app"), (Table{{"MODE", "prod"}}));
  EXPECT_EQ(Ha("app"), (Table{{"every", "3", "4"}})) << "one row, however often applied";
  EXPECT_EQ(Volumes("app"),
            (Table{{"old", "1", "/old", "deleting"}, {"-", "10", "/", "inuse"}, {"data", "1", "/data", "pending"}}));
  EXPECT_EQ(Status("app"), "stopped");

  // The settling pass of the next run carries it out on the node.
  server::service::service_common::Clients clients([&](const std::string& ip) {
    config::ServerSection s;
    s.ClientCertFile = certs_.client_crt;
    s.ClientCertKeyFile = certs_.client_key;
    s.AgentServerName = "pelarix-agent";
    s.AgentCAFile = certs_.ca;
    auto ch = server::service::service_common::DialAgent(ip, s, std::chrono::seconds(60));
    if (!ch) return errcode::Expected<server::service::service_common::ClientFactoryPtr>(ch.Err());
    return errcode::Expected<server::service::service_common::ClientFactoryPtr>(
        server::service::service_common::NewClientFactory(*ch));
  });
  ASSERT_TRUE(clients.AddClientFactory(ip_).Ok());
  // The SQL updates above changed only the row and never this object, so its status is set here
  // before it is passed on.
  cri.Status = "stopped";
  auto mounts = server::service::volume::ApplyContainerVolume(srv_->db(), *clients.GetClientFactory(ip_), cri);
  ASSERT_TRUE(mounts.Ok()) << mounts.Message();
  // The row of the old volume is gone and data has moved from pending to inuse, while the root
  // volume is unchanged.
  EXPECT_EQ(Volumes("app"), (Table{{"-", "10", "/", "inuse"}, {"data", "1", "/data", "inuse"}}));

  // A container made from the template, pulled on the node.
  ordered_json req{{"image_name", "pelarix/busybox-volumes"},
                   {"image_tag", "1"},
                   {"name", "fromtpl"},
                   {"registry_image", "ignored"},
                   {"template", all}};
  ordered_json sys = req;
  sys["name"] = "sys1";
  // A listed name is refused although the rest of the request is the same valid one that succeeds
  // next.
  EXPECT_EQ(srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_) + "/templates", sys).body["code"],
            1000015);
  auto created = srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_) + "/templates", req);
  ASSERT_EQ(created.status, 200) << created.text << srv_->Log();
  // The same request again is refused because the name is taken, even if the first container is
  // still installing.
  EXPECT_EQ(srv_->Call("POST", "/api/v1/containers/nodes/" + std::to_string(node_) + "/templates", req).body["code"],
            1000006);
  std::string status;
  // Creation goes on after the reply, so the status is polled for up to 600 times 100 ms, about a
  // minute. Any status other than installing ends the wait, and after a timeout the check below
  // fails with installing.
  for (int i = 0; i < 600 && (status = Status("fromtpl")) == "installing"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, "stopped") << srv_->Log() << agent_->Log();
  EXPECT_EQ(Envs("fromtpl"), (Table{{"MODE", "prod"}}));
  EXPECT_EQ(Ha("fromtpl"), (Table{{"every", "3", "4"}}));
  // Creating the container does not settle its volumes: data stays pending, as it did after the
  // apply above.
  EXPECT_EQ(Volumes("fromtpl"), (Table{{"-", "10", "/", "inuse"}, {"data", "1", "/data", "pending"}}));

  // Generated back, the template holds what the first one held.
  auto gen = srv_->Call("POST", "/api/v1/templates/nodes/" + std::to_string(node_) + "/containers/fromtpl",
                        {{"name", "generated"}});
  ASSERT_EQ(gen.status, 200) << gen.text;
  EXPECT_EQ(srv_->Call("POST", "/api/v1/templates/nodes/" + std::to_string(node_) + "/containers/fromtpl",
                       {{"name", "generated"}})
                .body["details"],
            json::array({"template already exist"}));
  uint64_t gid = gen.body["id"];
  // Collects what a template holds without its id or name, which differ between the two. Networks
  // are not compared: the first template has eth1, but the container was created without the
  // network switch.
  auto lists = [&](uint64_t id) {
    std::map<std::string, Table> out;
    out["envs"] = Rows(
        "SELECT `key`, `value` FROM `template_environments` WHERE `template_id` = ? AND "
        "`deleted_at` IS NULL ORDER BY 1",
        {id});
    out["procs"] =
        Rows("SELECT `absolute_path` FROM `template_procs` WHERE `template_id` = ? AND `deleted_at` IS NULL", {id});
    out["volumes"] = Rows(
        "SELECT `name`, `size`, `endpoint` FROM `template_volumes` WHERE `template_id` = ? AND "
        "`deleted_at` IS NULL ORDER BY 1",
        {id});
    out["settings"] = Rows(
        "SELECT `is_high_availability`, `ha_alert_type`, `ha_restart_number`, "
        "`ha_restart_time_interval`, `level`, `cpus`, `softstop`, `storage_option` FROM `templates` "
        "WHERE `id` = ?",
        {id});
    return out;
  };
  auto want = lists(tpl);
  auto got = lists(gid);
  // Comparing list by list names the part that differs when a check fails.
  for (const auto& [list, rows] : want) EXPECT_EQ(got[list], rows) << list;
}

}  // namespace
