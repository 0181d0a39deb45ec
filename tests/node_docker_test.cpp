// IPC groups of a node through the server's web API, carried out by a real
// agent program on a private Docker engine with images from a private
// registry. (The creation's success path, whose run needs an engine with
// disk quotas, is followed through a fake agent in node_api_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/storage/db/models/cri.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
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
    engine_ = d->at("DOCKER_HOST");
    const auto& reg = *r;
    image_ = reg.at("REGISTRY_ADDR") + "/pelarix/busybox-volumes:1";  // pulled and kept, as the volume tests keep it
    certs_ = testsupport::MakeTestCerts(certs_dir_.path().string());
    srv_ = std::make_unique<NodeServer>(certs_, "IPC: {BaseImage: \"" + image_ + "\"}\n");
    ASSERT_TRUE(srv_->Started()) << srv_->Log();
    ip_ = testsupport::FreeLoopbackAddress();
    agent_ = std::make_unique<RealAgent>(certs_, ip_, srv_->srv().port(), testsupport::AgentRegistryYAML(reg), engine_);
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    auto r2 = srv_->Call("POST", "/api/v1/nodes", {{"name", "docker-node"}, {"ip", ip_}});
    ASSERT_EQ(r2.status, 200) << r2.text;
    node_ = r2.body["id"];
  }
  void TearDown() override {
    for (const auto& name : created_) Docker({"rm", "-f", name});
  }

  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    return testsupport::DockerCli(engine_, std::move(args), ok);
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
  // The agent pulls the base image and asks the engine for the container
  // with a storage size of 0, which only an engine with disk quotas takes:
  // this engine's refusal is answered, and nothing is stored.
  auto made = srv_->Call("POST", base, {{"node_id", node_}, {"ipc_name", "shm"}});
  EXPECT_EQ(made.text, R"({"code":1000000,"msg":"服务内部错误"})");
  EXPECT_THAT(srv_->Log(),
              ::testing::HasSubstr("svc.CreateIpc error: GrpcClient.DockerClient.RunContainer: rpc error"));
  bool pulled = false;
  Docker({"image", "inspect", image_}, &pulled);
  EXPECT_TRUE(pulled) << "the pull stays";
  EXPECT_TRUE(srv_->Rows("SELECT `id` FROM `ipcs`").empty());

  // A group whose base container runs on the node, as a successful
  // creation leaves it.
  bool ok = false;
  std::string id = Docker({"run", "-d", "--name", "qbn-ipc-shm", "--ipc", "shareable", "--network", "none", "--init",
                           "--restart", "always", image_, "sleep", "600"},
                          &ok);
  ASSERT_TRUE(ok) << id;
  id.erase(id.find_last_not_of("\n") + 1);
  srv_->Exec(
      "INSERT INTO `ipcs` (`created_at`, `updated_at`, `node_id`, `name`, `container_id`) VALUES (NOW(), "
      "NOW(), ?, 'shm', ?)",
      {std::to_string(node_), id});
  uint64_t ipc_id = srv_->Rows("SELECT `id` FROM `ipcs` WHERE `name` = 'shm'")[0][0].Uint().ValueOr(0);
  EXPECT_EQ(srv_->Call("GET", base).text,
            "{\"items\":[{\"id\":" + std::to_string(ipc_id) + ",\"name\":\"shm\",\"containers\":null}]}");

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
  EXPECT_EQ(srv_->Call("GET", base).text,
            "{\"items\":[{\"id\":" + std::to_string(ipc_id) + ",\"name\":\"shm\",\"containers\":[\"app\"]}]}");
  auto one = base + "/" + std::to_string(ipc_id);
  EXPECT_EQ(srv_->Call("DELETE", one).text, R"({"code":100015,"msg":"正在被使用"})");
  EXPECT_FALSE(Inspect("qbn-ipc-shm").is_null());
  srv_->Exec("UPDATE `cris` SET `deleted_at` = NOW() WHERE `id` = ?", {user.ID});

  // The agent removes the base container; the row goes, its name stays
  // taken on the node.
  EXPECT_EQ(srv_->Call("DELETE", one).text, kOk) << srv_->Log();
  EXPECT_TRUE(Inspect("qbn-ipc-shm").is_null()) << "the base container is gone";
  EXPECT_EQ(srv_->Call("DELETE", one).status, 404);
  EXPECT_EQ(srv_->Call("GET", base).text, R"({"items":[]})");
  EXPECT_EQ(srv_->Call("POST", base, {{"node_id", node_}, {"ipc_name", "shm"}}).body["code"], 1000006)
      << "a deleted group's name stays taken on its node";
}

}  // namespace
