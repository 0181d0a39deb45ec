// The agent's node-level work through its real program: key files, the
// verification that stops containers the node may not run, the
// high-availability watcher and the security-event forwarder, with a
// stand-in for the server's alert and audit routes. They run on an engine
// no other test program uses, since the watcher follows every event of its
// engine and verification stops every container it does not know.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/proto/container_volume/container_volume.grpc.pb.h"
#include "pkg/proto/docker/docker.grpc.pb.h"
#include "pkg/proto/node/node.grpc.pb.h"
#include "pkg/utils/cmd_out.h"
#include "pkg/utils/command.h"
#include "tests/support/agent_suite.h"
#include "tests/support/docker_cli.h"
#include "tests/support/server_peer.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_agent.h"

namespace {

namespace fs = std::filesystem;
namespace cv = container_volume;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testsupport::TempDir;
using testsupport::TestAgent;
using testsupport::WaitFor;

constexpr const char* kLog = "host/var/log/qumar_container.log";
constexpr const char* kListen = "/api/v1/nodes/messages/listen";
constexpr const char* kSafe = "/api/v1/nodes/messages/safe";

class AgentNodeTest : public testsupport::AgentSuite {
 protected:
  void SetUp() override {
    UseServices("dockerd_solo");
    // A fatal failure inside UseServices returns only from that function, so it has to be asked
    // for here before the set-up goes on.
    if (HasFatalFailure()) return;
    auto ip = utils::NodeAddress();
    // Alerts and forwarded messages are compared with this address. A failed lookup leaves it
    // empty and does not fail the set-up itself.
    node_ip_ = ip.Ok() ? *ip : "";
  }
  void TearDown() override {
    // Whatever a test ran on the engine goes, so the next test starts clean.
    std::string ids = Docker({"ps", "-aq"});
    // The -a flag lists stopped containers too, such as those that verification stopped. The ids
    // are separated by whitespace, and an empty list simply ends the loop at once.
    std::istringstream in(ids);
    for (std::string id; in >> id;) (void)Docker({"rm", "-f", id});
    // Mounts are released after the containers are gone, since a running container can keep one
    // busy. The pointer is null when a test ended before it created an agent.
    if (agent_) testsupport::ReleaseMountsBelow(agent_->HostRoot());
  }

  void StartAgent(const std::string& extra = "") {
    agent_ = std::make_unique<TestAgent>(
        certs_, testsupport::TestAgentOptions{.docker_host = engine_,
                                              .server_port = std::to_string(peer_.port()),
                                              .extra = extra,
                                              .env = {"SSL_CERT_FILE=" + peer_.ca_file()},
                                              .files = {{kLog, "an event before the start\n"}}});
    ASSERT_TRUE(agent_->up()) << agent_->Log();
    docker_ = docker::Docker::NewStub(agent_->channel());
    node_ = node::Node::NewStub(agent_->channel());
    volumes_ = cv::ContainerVolume::NewStub(agent_->channel());
    // The image is installed through the agent before a test asks for a container, because RunReq
    // names this same image.
    docker::InstallRequest install;
    install.set_image(busybox_);
    auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::Install, install);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  // Talks to the engine without passing through the agent, so what a test sees or kills does not
  // depend on the code under test.
  std::string Docker(std::vector<std::string> args, bool* ok = nullptr) {
    return testsupport::DockerCli(engine_, std::move(args), ok);
  }
  json Inspect(const std::string& id) {
    bool ok = false;
    std::string out = Docker({"inspect", id}, &ok);
    // The inspect command prints an array even for one container, hence the [0]. An unknown id
    // makes the command fail and gives a null value, which StartedAt tests for.
    return ok ? json::parse(out)[0] : json();
  }
  std::string StartedAt(const std::string& id) {
    json c = Inspect(id);
    // A missing container and a stopped one both give an empty string; a running one gives its
    // start time, which changes with each new start.
    return c.is_null() || !c["State"]["Running"].get<bool>() ? "" : c["State"]["StartedAt"].get<std::string>();
  }
  // Kills the container (exit code 137) and answers whether it runs again,
  // started anew, within the limit.
  bool KillAndWaitRestart(const std::string& id, std::chrono::milliseconds limit = 20s) {
    // The start time is read before the kill. Read afterwards, it could already belong to the
    // restarted container, and the wait would then look for yet another start.
    std::string before = StartedAt(id);
    (void)Docker({"kill", id});
    return WaitFor(
        [&] {
          std::string now = StartedAt(id);
          // Both halves are needed: for a start time going from T1 to empty to T2, the first
          // rejects the gap while the container is down, and the second rejects T1 if the kill has
          // not taken effect yet.
          return !now.empty() && now != before;
        },
        limit);
  }

  docker::RunContainerRequest RunReq(const std::string& name) {
    docker::RunContainerRequest req;
    req.set_name(name);
    req.set_image(busybox_);
    req.set_storage_options(1);  // GiB of the btrfs engine's storage
    return req;
  }
  std::string Run(const docker::RunContainerRequest& req) {
    docker::RunContainerResponse out;
    auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::RunContainer, req, &out);
    // A failed run is recorded without stopping the test, and the id returned is then empty.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out.container_id();
  }
  docker::RunContainerRequest HaReq(const std::string& name, int count, const std::string& type) {
    auto req = RunReq(name);
    // Builds on RunReq and turns the watcher on for this container. The interval of 1 keeps the
    // restarts short enough for the waits in the tests; a count of 0 does not rule out a restart,
    // as EndToEnd shows.
    req.set_ha_status(true);
    req.set_ha_restart_count(count);
    req.set_ha_restart_interval(1);
    req.set_ha_alert_type(type);
    return req;
  }
  // Throws if fewer than i + 1 alerts have arrived, so callers assert the number of alerts first.
  json Alert(const std::string& path, size_t i) { return json::parse(peer_.Alerts(path).at(i)); }

  std::string node_ip_;
  testsupport::ServerPeer peer_;
  // Declared after the server and before the stubs: members are destroyed in reverse order, so the
  // stubs go first, then the agent, and the server it reports to last.
  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<docker::Docker::Stub> docker_;
  std::unique_ptr<node::Node::Stub> node_;
  std::unique_ptr<cv::ContainerVolume::Stub> volumes_;
};

TEST_F(AgentNodeTest, KeyFilesAreCheckedAndOnlyRecorded) {
  agent_ = std::make_unique<TestAgent>(certs_, testsupport::TestAgentOptions{});
  ASSERT_TRUE(agent_->up()) << agent_->Log();
  node_ = node::Node::NewStub(agent_->channel());
  const std::string existing = agent_->dir() / "agent.yaml";
  // Adding needs a non-empty path and at least one protection: false/false is refused, false/true
  // passes. Deleting ignores the protections but still needs a file whose path exists. Each
  // refused row breaks one condition, so its error can be traced to that condition.
  struct Case {
    const char* name;
    bool add;
    bool has_file;
    std::string path;
    bool del, mod;
    std::string want;  // empty: success
  } cases[] = {
      {"add without file", true, false, "", false, false, "1000001"},
      {"add with empty path", true, true, "", true, false, "1000001"},
      {"add without protection", true, true, existing, false, false, "1000001"},
      {"add of a missing path", true, true, existing + ".missing", true, true, "绝对路径不存在"},
      {"add", true, true, existing, false, true, ""},
      {"delete without protection", false, true, existing, false, false, ""},
      {"delete of a missing path", false, true, existing + ".missing", true, false, "绝对路径不存在"},
      {"delete without file", false, false, "", false, false, "1000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node::NodeKeyFileRequest req;
    // Without this branch the file message stays unset, which protobuf tells apart from a message
    // that is set but holds an empty path. The table covers both.
    if (c.has_file) {
      req.mutable_file()->set_absolute_path(c.path);
      req.mutable_file()->set_delete_protection(c.del);
      req.mutable_file()->set_modify_protection(c.mod);
    }
    auto st =
        TestAgent::Call(*node_, c.add ? &node::Node::Stub::AddNodeKeyFile : &node::Node::Stub::DeleteNodeKeyFile, req);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_THAT(st.error_message(), HasSubstr(c.want));
    }
  }
  EXPECT_THAT(agent_->Log(), HasSubstr("WARN")) << agent_->Log();
  // The accepted add answers success, yet the log must say that the file itself was left
  // unprotected.
  EXPECT_THAT(agent_->Log(), HasSubstr("no protection applied to " + existing));
}

TEST_F(AgentNodeTest, VerificationStopsWhatTheNodeMayNotRunAndReportsIt) {
  // The configuration admits px-system, which the request below leaves out. The request admits
  // px-allowed and qbn-ipc-base, so three of the five containers survive and two are stopped.
  StartAgent("CriNameList: [px-system]\n");
  const std::string allowed = Run(RunReq("px-allowed"));
  const std::string system = Run(RunReq("px-system"));
  const std::string ipc = Run(RunReq("qbn-ipc-base"));
  const std::string intruder = Run(RunReq("px-intruder"));
  // A name that merely looks like an IPC group's base container is no pass:
  // the server names the node's base containers in the request.
  const std::string lookalike = Run(RunReq("qbn-ipc-lookalike"));
  peer_.SetAlertAnswer(500);  // a failing alert fails nothing

  node::VerifyCrisRequest req;
  req.add_valid_container_names("px-allowed");
  req.add_valid_container_names("qbn-ipc-base");
  auto st = TestAgent::Call(*node_, &node::Node::Stub::VerifyContainers, req);
  ASSERT_TRUE(st.ok()) << st.error_message();
  for (const auto& id : {allowed, system, ipc}) EXPECT_TRUE(Inspect(id)["State"]["Running"].get<bool>());
  for (const auto& id : {intruder, lookalike}) EXPECT_FALSE(Inspect(id)["State"]["Running"].get<bool>());
  // Counted without waiting, so the alerts have to be sent before VerifyContainers answers.
  ASSERT_EQ(peer_.Alerts(kSafe).size(), 2u);
  // One alert per stopped container, in the engine's order.
  std::set<std::string> alerted;
  for (size_t i = 0; i < 2; ++i) {
    json alert = Alert(kSafe, i);
    // The expected id is chosen by the alert's own name because the order is not fixed. The set
    // compared after the loop catches one container being reported twice.
    const std::string name = alert["container_name"];
    alerted.insert(name);
    EXPECT_EQ(alert, json({{"ip", node_ip_},
                           {"container_name", name},
                           {"container_id_str", name == "px-intruder" ? intruder : lookalike},
                           {"message", "非法安装容器告警"}}));
  }
  EXPECT_EQ(alerted, (std::set<std::string>{"px-intruder", "qbn-ipc-lookalike"}));
  EXPECT_THAT(agent_->Log(), HasSubstr("verify alert err code: 500"));
}

// Under a limit of 2 the container is restarted after its first two deaths;
// "only" alerts once, at the third, which is not restarted.
TEST_F(AgentNodeTest, ADeadContainerIsRestartedUpToItsLimit) {
  StartAgent();
  const std::string id = Run(HaReq("px-ha", 2, "only"));
  ASSERT_TRUE(KillAndWaitRestart(id)) << agent_->Log();
  ASSERT_TRUE(KillAndWaitRestart(id)) << agent_->Log();
  EXPECT_TRUE(peer_.Alerts(kListen).empty());
  (void)Docker({"kill", id});
  // The third kill does not use KillAndWaitRestart, since no restart should follow; the alert is
  // the sign that the watcher has handled this death.
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Alerts(kListen).size() == 1; }, 20s)) << agent_->Log();
  EXPECT_EQ(
      Alert(kListen, 0),
      json({{"ip", node_ip_}, {"container_name", "px-ha"}, {"container_id_str", id}, {"message", "容器启动失败"}}));
  // Past the interval the container stays down: the limit is spent.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(StartedAt(id), "");
  EXPECT_EQ(peer_.Alerts(kListen).size(), 1u);
}

TEST_F(AgentNodeTest, AServerThatDoesNotAnswerHoldsUpNoRestart) {
  StartAgent();
  // The 60 s delay exceeds all the waits below together: four restarts of at most 8 s and a final
  // 10 s make 42 s. A watcher that waited for an alert's answer would miss a restart limit.
  peer_.SetAlertAnswer(200, 60s);  // every alert hangs
  // With a limit of 5, the four deaths below stay within the restart count, so a missing restart
  // cannot be blamed on a spent limit.
  const std::string id = Run(HaReq("px-hung", 5, "every"));
  for (int death = 1; death <= 4; ++death) {
    ASSERT_TRUE(KillAndWaitRestart(id, 8s)) << "death " << death << "\n" << agent_->Log();
  }
  // Deaths 2 to 4 alerted; those alerts are still waiting for an answer.
  EXPECT_TRUE(peer_.WaitUntil([](auto& p) { return p.Alerts(kListen).size() >= 2; }, 10s));
}

// Over mutual TLS: a container's volume is backed up with the container,
// the container and its volume are removed and restored, and the data is
// there; the container, killed, comes back by itself; security events
// reach the server across a rotation of the module's log.
TEST_F(AgentNodeTest, EndToEnd) {
  StartAgent();
  const std::string uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  cv::AddContainerVolumeRequest add;
  add.set_container_uuid(uuid);
  add.set_volume_name("data");
  add.set_size_mb(1024);
  cv::AddContainerVolumeResponse added;
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::AddContainerVolume, add, &added).ok());
  // The volume's device path is bound at /data, so the note written there lives on the volume and
  // not in the container's own layer.
  auto run = HaReq("px-e2e", 0, "every");
  run.add_volume(added.device_path() + ":/data");
  std::string id = Run(run);
  bool ok = false;
  Docker({"exec", id, "sh", "-c", "echo 'the data' > /data/note"}, &ok);
  ASSERT_TRUE(ok);

  ASSERT_TRUE(KillAndWaitRestart(id)) << "killed with a non-zero code, it comes back\n" << agent_->Log();

  docker::StopContainerRequest stop;
  stop.set_container_id(id);
  ASSERT_TRUE(TestAgent::Call(*docker_, &docker::Docker::Stub::StopContainer, stop).ok());
  TempDir backups;
  docker::BackupOrRestoreContainerRequest backup;
  backup.set_container_name("px-e2e");
  backup.set_backup_path(backups.path().string());
  backup.set_backup_name("nightly");
  backup.set_registry_name(busybox_);
  backup.set_container_config(R"({"container_name":"px-e2e"})");
  backup.mutable_image()->set_name("busybox");
  auto* v = backup.add_volume();
  v->set_name("data");
  v->set_source(added.device_path());
  auto st = TestAgent::Call(*docker_, &docker::Docker::Stub::BackupContainer, backup);
  ASSERT_TRUE(st.ok()) << st.error_message();

  cv::RemoveContainerAllVolumeRequest remove;
  remove.set_container_uuid(uuid);
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::RemoveContainerAllVolume, remove).ok());
  // With the device path gone, the note read at the end can only have come from the backup.
  ASSERT_FALSE(fs::exists(added.device_path()));
  // The run and backup requests still hold the path from the first answer, so the new volume has
  // to appear at that same path for both to reach it.
  ASSERT_TRUE(TestAgent::Call(*volumes_, &cv::ContainerVolume::Stub::AddContainerVolume, add, &added).ok());
  // The same request now serves the restore. Without configuration and image it still names the
  // volume, and the container is created by Run afterwards.
  backup.clear_container_config();
  backup.clear_image();
  st = TestAgent::Call(*docker_, &docker::Docker::Stub::RestoreContainer, backup);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // An engine allows a name once, so px-e2e must have been freed by one of the earlier calls; the
  // test does not remove it directly.
  id = Run(run);
  EXPECT_EQ(Docker({"exec", id, "cat", "/data/note"}), "the data\n");

  const std::string log = agent_->dir() / kLog;
  // Odd numbers give an enforcing event and even ones a permissive event, so both wordings of the
  // description are checked at the end.
  auto event = [](int i) {
    return "ts=1 container_id=c" + std::to_string(i) + ",Event=open,path='/var/lib/docker/overlay2/x/merged/etc/f" +
           std::to_string(i) + ",status=" + (i % 2 ? "enforcing" : "permissive") + "\n";
  };
  std::ofstream(log, std::ios::app) << event(1) << event(2) << std::flush;
  // Both events must have arrived before the rename, so that the rotation happens under a
  // forwarder that is already reading the file.
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 2; }, 20s)) << agent_->Log();
  // Event 3 goes into the renamed file and event 4 into a new one under the old name. A forwarder
  // that switched files too early would lose event 3.
  fs::rename(log, log + ".1");
  std::ofstream(log + ".1", std::ios::app) << event(3) << std::flush;
  std::ofstream(log) << event(4) << std::flush;
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 4; }, 20s)) << agent_->Log();
  auto messages = peer_.Messages();
  // Message i - 1 must carry container c followed by i, so the events of the old file have to
  // arrive ahead of those of the new one.
  for (int i = 1; i <= 4; ++i) {
    json m = json::parse(messages[i - 1]);
    EXPECT_EQ(m["container_id"], "c" + std::to_string(i));
    EXPECT_EQ(m["node_ip"], node_ip_);
  }
  // The path loses everything up to the container's merged root:
  // /var/lib/docker/overlay2/x/merged/etc/f2 becomes /etc/f2. An enforcing event also gets a
  // phrase saying that the operation failed.
  EXPECT_EQ(json::parse(messages[1])["event_desc"], "event=open,path=/etc/f2,status=permissive");
  EXPECT_EQ(json::parse(messages[0])["event_desc"], "event=open,path=/etc/f1,执行操作失败, status=enforcing");
}

}  // namespace
