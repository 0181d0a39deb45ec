// A node under load on real components: a dozen running containers, the
// server pulling metrics every second and a busy loop on every core (run
// at the lowest priority, so the rest of a parallel test run keeps its
// share while the host's CPU still reads as full). The operator's stops
// and runs of one container still get through, each within 30 seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/fleet.h"
#include "tests/support/netns.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

constexpr const char* kOk = R"({"code":0,"msg":"成功"})";

// One busy loop per core, at nice 19, for the life of the value.
class BusyLoops {
 public:
  BusyLoops() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const char* argv[] = {"nice", "-n", "19", "sh", "-c", "while :; do :; done", nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "nice", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0)
        pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

TEST(BusyHostTest, StopsAndRunsGetThroughABusyNode) {
  testsupport::Fleet fleet(testsupport::Fleet::Options{.nodes = 1});
  ASSERT_TRUE(fleet.ok()) << fleet.why();
  auto& srv = fleet.server();
  const std::string admin = fleet.Login("admin");
  const std::string securitor = fleet.Login("securitor");
  ASSERT_FALSE(admin.empty() || securitor.empty()) << srv.Log();
  auto call = [&](const std::string& method, const std::string& path, const ordered_json& body = nullptr) {
    return srv.CallWith(admin, method, path, body);
  };
  auto made = call("POST", "/api/v1/nodes", {{"name", "busy-node"}, {"ip", fleet.ip(0)}});
  ASSERT_EQ(made.status, 200) << made.text;
  const uint64_t node = made.body["id"];

  const std::string image = testsupport::UniqueName("busy", 12);
  auto upload = fleet.Upload(admin, fleet.SignedBusybox(image), image, "1");
  ASSERT_THAT(upload.text, HasSubstr(R"(data: {"status": "completed"})")) << srv.Log();
  auto waiting = srv.CallWith(securitor, "GET", "/api/v1/approves?name=" + image);
  ASSERT_EQ(waiting.body["total"], 1) << waiting.text;
  const std::string image_id = waiting.body["approves"][0]["id"];
  ASSERT_EQ(srv.CallWith(securitor, "PUT", "/api/v1/approves/" + image_id + "/audit",
                         {{"name", image}, {"version", "1"}, {"status", "finished"}, {"reason", "load"}})
                .status,
            200);

  // A dozen running containers, whose samples the server pulls every
  // second.
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back(testsupport::UniqueName("busy-app", 14));
    fleet.Forget(names.back());
    auto installed = call("POST", "/api/v1/containers/nodes/" + std::to_string(node),
                          {{"image_name", image}, {"image_tag", "1"}, {"name", names.back()}, {"registry_image", "-"}});
    ASSERT_EQ(installed.text, kOk) << srv.Log();
  }
  for (const auto& name : names) {
    ASSERT_EQ(fleet.StatusAfter(node, name, {"installing"}), "stopped") << srv.Log();
    ASSERT_EQ(call("POST", "/api/v1/containers/" + name + "/nodes/" + std::to_string(node) + "/run").text, kOk)
        << srv.Log() << fleet.agent(0).Log();
  }

  BusyLoops busy;
  ASSERT_GT(busy.size(), 0u);
  std::this_thread::sleep_for(3s);
  const std::string one = "/api/v1/containers/" + names[0] + "/nodes/" + std::to_string(node);
  for (int round = 1; round <= 5; ++round) {
    for (const char* op : {"/stop", "/run"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = call("POST", one + op);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.text, kOk) << "round " << round << op << "\n" << srv.Log();
      EXPECT_LT(took, 30s) << "round " << round << op;
    }
  }
}

}  // namespace
