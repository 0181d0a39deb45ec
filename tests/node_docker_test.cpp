// IPC groups of a node through the server's web API, carried out by a real
// agent program on a private Docker engine with images from a private
// registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/storage/db/models/cri.h"
#include "pkg/utils/command.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testsupport::NodeServer;
using testsupport::RealAgent;

constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

class NodeDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    engine_ = d->at("DOCKER_HOST_OVERLAY");
    const auto& reg = *r;
    image_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox:1";
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    srv_ = std::make_unique<NodeServer>(certs_, "IPC: {BaseImage: \"" + image_ + "\"}\n");
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(
        certs_, ip_, srv_->srv().port(),
        "Registry: {host: \"" + reg.at("REGISTRY_AUTH_ADDR") + "\", username: " + reg.at("REGISTRY_USER") +
            ", password: " + reg.at("REGISTRY_PASSWORD") + "}",
        engine_);
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto r2 = srv_->Call("POST", "/api/v1/nodes", {{"name", "docker-node"}, {"ip", ip_}});
    ASSERT_EQ(r2.status, 200) << r2.text;
    node_ = r2.body["id"];
  }
  void TearDown() override {
    for (const auto& name : created_) Docker({"rm", "-f", name});
  }

  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    args.insert(args.begin(), {"docker", "-H", engine_});
    auto r = utils::RunCommand(args, {.timeout = 120s});
    bool good = r.Ok() && r->Success();
    if (ok) *ok = good;
    return r.Ok() ? r->out : r.Message();
  }
  json Inspect(const std::string& name) {
    bool ok = false;
    std::string out = Docker({"inspect", name}, &ok);
    json j = ok ? json::parse(out, nullptr, false) : json();
    return j.is_array() && !j.empty() ? j[0] : json();
  }

  testsupport::TempDir certs_dir_;
  testsupport::TestCerts certs_;
  std::string engine_, image_, ip_;
  std::unique_ptr<NodeServer> srv_;
  std::unique_ptr<RealAgent> agent_;
  uint64_t node_ = 0;
  std::vector<std::string> created_;
};

TEST_F(NodeDockerTest, IpcGroupsLiveAsBaseContainersOnTheNode) {
  const std::string base = "/api/v1/nodes/" + std::to_string(node_) + "/ipcs";
  created_.push_back("qbn-ipc-shm");
  auto made = srv_->Call("POST", base, {{"node_id", node_}, {"ipc_name", "shm"}});
  ASSERT_EQ(made.text, kOk) << srv_->Log() << agent_->Log();
  json c = Inspect("qbn-ipc-shm");
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["HostConfig"]["IpcMode"], "shareable");
  EXPECT_EQ(c["HostConfig"]["RestartPolicy"]["Name"], "always");
  EXPECT_EQ(c["State"]["Running"], true);
  auto rows = srv_->Rows("SELECT `id`, `container_id` FROM `ipcs` WHERE `node_id` = ? AND `name` = 'shm'",
                         {std::to_string(node_)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].Text(), c["Id"]);
  uint64_t ipc_id = rows[0][0].Uint().ValueOr(0);

  struct Case {
    const char* what;
    ordered_json body;
    long status;
    int code;
  } refused[] = {
      {"name taken", {{"node_id", node_}, {"ipc_name", "shm"}}, 400, 1000006},
      {"empty name", {{"node_id", node_}, {"ipc_name", ""}}, 400, 1000001},
      {"upper case", {{"node_id", node_}, {"ipc_name", "Shm"}}, 400, 1000001},
      {"a path", {{"node_id", node_}, {"ipc_name", "../x"}}, 400, 1000001},
      {"too long", {{"node_id", node_}, {"ipc_name", std::string(57, 'a')}}, 400, 1000001},
      {"no such node", {{"node_id", 999999}, {"ipc_name", "other"}}, 500, 1000000},
  };
  for (const auto& r : refused) {
    auto got = srv_->Call("POST", base, r.body);
    EXPECT_EQ(got.status, r.status) << r.what << ": " << got.text;
    EXPECT_EQ(got.body["code"], r.code) << r.what;
  }

  // A container in the group keeps it; the list names it.
  storage::db::models::Cri user;
  user.NodeID = node_;
  user.Name = "app";
  user.IPC = "shm";
  ASSERT_TRUE(user.Create(srv_->db()).Ok());
  auto list = srv_->Call("GET", base);
  EXPECT_EQ(list.text, "{\"items\":[{\"id\":" + std::to_string(ipc_id) + ",\"name\":\"shm\",\"containers\":[\"app\"]}]}");
  auto one = base + "/" + std::to_string(ipc_id);
  EXPECT_EQ(srv_->Call("DELETE", one).text, R"({"code":100015,"msg":"正在被使用"})");
  srv_->Exec("UPDATE `cris` SET `deleted_at` = NOW() WHERE `id` = ?", {user.ID});

  EXPECT_EQ(srv_->Call("DELETE", one).text, kOk);
  EXPECT_TRUE(Inspect("qbn-ipc-shm").is_null()) << "the base container is gone";
  EXPECT_EQ(srv_->Call("DELETE", one).status, 404);
  EXPECT_EQ(srv_->Call("GET", base).text, R"({"items":[]})");
  EXPECT_EQ(srv_->Call("POST", base, {{"node_id", node_}, {"ipc_name", "shm"}}).body["code"], 1000006)
      << "a deleted group's name stays taken on its node";
}

}  // namespace
