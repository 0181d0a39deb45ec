// Container samples end to end: a real agent program on a private Docker
// engine with a running busybox that holds memory, a server pulling from it
// every second, and the container range query over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "pkg/storage/db/models/cri.h"
#include "pkg/utils/command.h"
#include "tests/support/docker_cli.h"
#include "tests/support/fake_agent.h"
#include "tests/support/node_env.h"
#include "tests/support/services.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testsupport::NodeServer;
using testsupport::RealAgent;

TEST(MetricsDockerTest, ARunningContainersSamplesAreStoredAndQueried) {
  auto d = testsupport::ServiceEnv("dockerd");
  auto reg = testsupport::ServiceEnv("registry");
  ASSERT_TRUE(d && reg) << "the dockerd and registry test services are not running";
  const std::string engine = d->at("DOCKER_HOST");
  const std::string image = reg->at("REGISTRY_ADDR") + "/pelarix/busybox-metrics:1";
  const std::string name = "pxs-" + std::to_string(std::random_device{}() % 1000000);
  auto docker = [&](std::vector<std::string> args) {
    const std::string what = args[0];
    bool ok = false;
    std::string out = testsupport::DockerCli(engine, std::move(args), &ok, {.merge_stderr = true});
    EXPECT_TRUE(ok) << what << ": " << out;
  };
  docker({"pull", "-q", image});
  // 16 MiB in memory, and df for the sampler.
  docker(
      {"run", "-d", "--network", "none", "--init", "--name", name, image, "sh", "-c",
       "/bin/busybox --install -s /bin 2>/dev/null; dd if=/dev/zero of=/dev/shm/fill bs=1M count=16; exec sleep 600"});
  struct Remove {
    std::function<void()> fn;
    ~Remove() { fn(); }
  } cleanup{[&] { (void)utils::RunCommand({"docker", "-H", engine, "rm", "-f", name}, {.timeout = 120s}); }};

  testsupport::TempDir certs_dir;
  auto certs = testsupport::MakeTestCerts(certs_dir.path().string());
  NodeServer srv(certs, "Monitor: {Interval: 1}\n");
  ASSERT_TRUE(srv.Started()) << srv.Log();
  const std::string ip = testsupport::FreeLoopbackAddress();
  RealAgent agent(certs, ip, srv.srv().port(), "", engine);
  ASSERT_TRUE(agent.up()) << agent.Log();
  auto made = srv.Call("POST", "/api/v1/nodes", {{"name", "docker-node"}, {"ip", ip}});
  ASSERT_EQ(made.status, 200) << made.text;
  uint64_t node = made.body["id"];
  storage::db::models::Cri row;
  row.NodeID = node;
  row.Name = name;
  row.Status = "running";
  ASSERT_TRUE(row.Create(srv.db()).Ok());

  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::string range = "/api/v1/metrics/container/query_range?node_id=" + std::to_string(node) +
                            "&interval_type=30s&container_id=" + std::to_string(row.ID) + "&container_name=" + name +
                            "&start_time=" + std::to_string(now - 60) + "&end_time=" + std::to_string(now + 3600);
  testsupport::ApiReply r;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(500ms)) {
    // The container fills /dev/shm in its first moments, which on a loaded
    // machine may come after the first samples: wait for the newest one to
    // show it.
    r = srv.Call("GET", range);
    if (r.status == 200 && r.body["container_stats"].is_array() && !r.body["container_stats"].empty() &&
        r.body["container_stats"].back()["mu"].get<double>() >= 16)
      break;
  }
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_TRUE(r.body["container_stats"].is_array() && !r.body["container_stats"].empty()) << r.text << srv.Log();
  const auto& s = r.body["container_stats"].back();
  EXPECT_EQ(s["n"], name);
  EXPECT_EQ(s["id"], row.ID);
  EXPECT_EQ(s["uuid"], row.UUID.String());
  EXPECT_GE(s["mu"].get<double>(), 16) << "the file in /dev/shm is memory in use";
  EXPECT_GT(s["time"].get<int64_t>(), 0);
  // Only the containers the server knows: the engine's others are left out.
  for (const auto& rows : srv.Rows("SELECT metrics FROM container_stats WHERE ip = ?", {ip})) {
    auto list = nlohmann::json::parse(rows[0].Text());
    for (const auto& e : list) EXPECT_EQ(e["n"], name);
  }
}

}  // namespace
