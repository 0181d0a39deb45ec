// Container metrics against a private Docker engine: busybox containers
// that burn CPU, fill memory and write to their disk; the containers the
// sampler must leave out; a container whose commands hang; and the three
// Export calls through a real agent.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include "pkg/agent/exporter/lines.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/docker/docker.h"
#include "pkg/proto/exporter/export.grpc.pb.h"
#include "pkg/utils/cmd_out.h"
#include "pkg/utils/command.h"
#include "pkg/utils/json_parse.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_process.h"
#include "tests/support/docker_cli.h"
#include "tests/support/grpc_client.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace agent::exporter;

const std::string kSuffix = std::to_string(::getpid());
const std::string kHog = "pxm-hog-" + kSuffix;        // busy CPU, 24 MiB in memory, 8 MiB written
const std::string kSlow = "pxm-slow-" + kSuffix;      // its commands hang in one test
const std::string kExcluded = "pxm-excl-" + kSuffix;  // in CriNameList
const std::string kIpc = "qbn-ipc-pxm-" + kSuffix;    // an IPC base container
const std::string kDemo = "pxm-demo-" + kSuffix;      // the README's demo image, running its program
const std::string kDemoImage = "pelarix/demo-" + kSuffix + ":1";
// busybox keeps only a few applets linked; the sampler needs df as well.
const std::string kApplets = "/bin/busybox --install -s /bin 2>/dev/null; ";

// The engine and the test's containers, made once for all the tests: the
// busy container's first minute runs while the earlier tests do.
class Containers : public ::testing::Environment {
 public:
  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    if (!d || !r) return;
    engine = *d;
    // The docker command run by the sampler finds the engine here too.
    ::setenv("DOCKER_HOST", engine["DOCKER_HOST"].c_str(), 1);
    std::string image = (*r)["REGISTRY_ADDR"] + "/pelarix/busybox-metrics:1";
    Docker({"pull", "-q", image});
    // The block-I/O counters of cgroup version 1 count only what the
    // container's own tasks send to the disk (what the kernel's flusher
    // writes back later counts for the root group): the write goes direct,
    // and the flush of anything the file system still buffered is the
    // writer's too. The kernel keeps those counters for a device only once
    // some cgroup has had a block-I/O limit on it, as a node's disk has once
    // a container with a limit ran there; the hog's read limit, far above
    // what it reads, does that for the engine's loop device.
    std::string hog = kApplets +
                      "dd if=/dev/zero of=/dev/shm/fill bs=1M count=24 && "
                      "dd if=/dev/zero of=/data bs=1M count=8 oflag=direct conv=fsync && while :; do :; done";
    Docker({"run", "-d", "--network", "none", "--init", "-m", "64m", "--device-read-bps",
            engine["DOCKER_DISK"] + ":1gb", "--name", kHog, image, "sh", "-c", hog});
    for (const auto& name : {kSlow, kExcluded, kIpc})
      Docker(
          {"run", "-d", "--network", "none", "--init", "--name", name, image, "sh", "-c", kApplets + "exec sleep 600"});
    // The demo image as the README makes it, unchanged: what the sampler
    // runs in a container must be in it.
    testsupport::TempDir dir;
    std::string archive = (dir.path() / "demo.tar").string();
    MakeDemoImage(archive);
    Docker({"load", "-q", "-i", archive});
    Docker({"run", "-d", "--network", "none", "--init", "-m", "32m", "--name", kDemo, kDemoImage, "/usr/bin/app"});
    ready = true;
  }
  void TearDown() override {
    if (!engine.empty())
      (void)utils::RunCommand({"docker", "rm", "-f", kHog, kSlow, kExcluded, kIpc, kDemo}, {.timeout = 120s});
    if (!engine.empty()) (void)utils::RunCommand({"docker", "rmi", "-f", kDemoImage}, {.timeout = 120s});
  }

  static void MakeDemoImage(const std::string& archive) {
    auto r = utils::RunCommand({"bash", testsupport::SourceDir() + "/scripts/busybox-image.sh", archive, kDemoImage},
                               {.timeout = 120s, .merge_stderr = true});
    EXPECT_TRUE(r.Ok() && r->Success()) << (r.Ok() ? r->out : r.Message());
  }

  static std::string Docker(std::vector<std::string> args) {
    bool ok = false;
    const std::string line = fmt::format("{}", fmt::join(args, " "));
    std::string out = testsupport::DockerCli("", std::move(args), &ok);
    EXPECT_TRUE(ok) << line << ": " << out;
    return ok ? out : "";
  }

  std::map<std::string, std::string> engine;
  bool ready = false;
};
Containers* const kContainers = static_cast<Containers*>(::testing::AddGlobalTestEnvironment(new Containers));

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kContainers->ready) << "the dockerd and registry test services are not running"; }

  static std::string Docker(std::vector<std::string> args) { return Containers::Docker(std::move(args)); }
  static std::string Engine(const std::string& key) { return kContainers->engine[key]; }
  // Engines before 25 lack what the sampler needs to limit its tasks.
  static bool OldEngine() { return Docker({"version", "-f", "{{.Server.Version}}"}).rfind("2", 0) == 0; }

  // A sampler on the test engine, reading the block-I/O counters below the
  // engine's own cgroup parent and filtering them by its data root's device.
  static std::unique_ptr<SystemMonitor> Sampler(CommandRunner run = HostRunner(kCommandTimeout)) {
    std::string root = Engine("DOCKERD_ROOT");
    ContainerOptions opts;
    opts.cgroup_v1_parent = "pelarix-" + root.substr(root.rfind('/') + 1) + "-btrfs";
    opts.docker_root = root + "/btrfs/data";
    opts.run = std::move(run);
    auto engine = dockerapi::Client::New({.host = Engine("DOCKER_HOST")});
    EXPECT_TRUE(engine.Ok()) << engine.Message();
    opts.engine = *engine;
    auto monitor = NewSystemMonitor({kExcluded}, {}, std::move(opts));
    EXPECT_TRUE(monitor.Ok()) << monitor.Message();
    return std::move(*monitor);
  }

  static std::optional<::export_::ContainerStats> Find(const std::vector<::export_::ContainerStats>& all,
                                                       const std::string& name) {
    for (const auto& s : all)
      if (s.name() == name) return s;
    return std::nullopt;
  }
};

TEST_F(MetricsTest, FirstSampleOfARunningContainer) {
  // The container fills its memory and disk in its first moments, which on
  // a loaded machine may take many samples: a sampler of its own watches
  // for that, so the sampler under test takes its first sample only then.
  auto watch = Sampler();
  bool filled = false;
  for (auto until = std::chrono::steady_clock::now() + 120s; !filled && std::chrono::steady_clock::now() < until;) {
    auto all = watch->DockerHandler()->CollectContainerMetrics();
    ASSERT_TRUE(all.Ok()) << all.Message();
    auto seen = Find(*all, kHog);
    filled = seen && seen->mem() >= 24 && seen->prevdisk().write() >= 8u << 20;
    if (!filled) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(filled) << "the container never filled its memory and disk";
  auto monitor = Sampler();
  auto all = monitor->DockerHandler()->CollectContainerMetrics();
  ASSERT_TRUE(all.Ok()) << all.Message();
  EXPECT_FALSE(Find(*all, kExcluded)) << "named in CriNameList";
  EXPECT_FALSE(Find(*all, kIpc)) << "an IPC base container";
  std::optional<::export_::ContainerStats> hog = Find(*all, kHog);
  ASSERT_TRUE(hog);
  std::string id = Docker({"inspect", "-f", "{{.Id}}", kHog});
  EXPECT_EQ(hog->idsort(), id.substr(0, 12));
  EXPECT_TRUE(std::isnan(hog->cpu())) << "the sampler's first sample of the container has nothing to compare with";
  EXPECT_GE(hog->mem(), 24);
  EXPECT_LE(hog->mem(), 64);
  EXPECT_EQ(hog->memtotal(), 64);
  EXPECT_EQ(hog->mempct(), std::round(std::min(hog->mem(), 64.0) / 64 * 10) / 10);
  EXPECT_GT(hog->disktotal(), 0) << "df inside the container";
  EXPECT_GE(hog->prevdisk().write(), 8u << 20) << "the block-I/O counters of the container's cgroup";
  for (double rate : {hog->networksent(), hog->networkrecv(), hog->diskread(), hog->diskwired()}) EXPECT_EQ(rate, 0);
  EXPECT_EQ(monitor->DockerHandler()->DockerVersionValid(), !OldEngine());
}

// The README's demo image carries what the sampler runs in a container and
// the key file and program its template protects: a container of it gives
// whole samples, and nothing is logged about it.
TEST_F(MetricsTest, TheDemoImageGivesWholeSamples) {
  EXPECT_EQ(Docker({"exec", kDemo, "cat", "/etc/app.conf"}), "listen=8080\n");
  EXPECT_THAT(Docker({"exec", kDemo, "ls", "-l", "/usr/bin/app"}), HasSubstr("-rwxr-xr-x"));
  EXPECT_THAT(Docker({"exec", kDemo, "ps"}), HasSubstr("sleep 2147483647")) << "the program runs";

  std::mutex mu;
  std::string lines;
  SetLinesForTest([&](const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines += l + "\n";
  });
  auto monitor = Sampler();
  auto all = monitor->DockerHandler()->CollectContainerMetrics();
  SetLinesForTest(nullptr);
  ASSERT_TRUE(all.Ok()) << all.Message();
  auto demo = Find(*all, kDemo);
  ASSERT_TRUE(demo);
  EXPECT_GT(demo->mem(), 0);
  EXPECT_EQ(demo->memtotal(), 32);
  EXPECT_GT(demo->disktotal(), 0) << "df inside the container";
  EXPECT_TRUE(demo->has_prevnet()) << "cat of /proc/net/dev inside the container";
  EXPECT_THAT(lines, Not(HasSubstr(kDemo)));
  EXPECT_THAT(lines, Not(HasSubstr("%s")));
}

// A container whose commands hang holds up neither another collection nor
// the other containers of its own.
TEST_F(MetricsTest, HungContainerHoldsUpNoOtherCollection) {
  std::mutex mu;
  std::condition_variable cv;
  bool hung = false, released = false;
  CommandRunner host = HostRunner(kCommandTimeout);
  auto monitor = Sampler([&](const std::vector<std::string>& argv, bool merged) {
    if (std::find(argv.begin(), argv.end(), kSlow) != argv.end()) {
      std::unique_lock<std::mutex> lock(mu);
      if (!hung) {
        hung = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
    }
    return host(argv, merged);
  });
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  };
  auto first = std::async(std::launch::async, [&] { return monitor->DockerHandler()->CollectContainerMetrics(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return hung; })) << "the first collection never reached the container";
  }
  auto second = std::async(std::launch::async, [&] { return monitor->DockerHandler()->CollectContainerMetrics(); });
  bool finished = second.wait_for(90s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a collection waited for another one's hung command";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  release();
  if (finished) {
    auto all = second.get();
    ASSERT_TRUE(all.Ok()) << all.Message();
    EXPECT_TRUE(Find(*all, kHog));
    EXPECT_TRUE(Find(*all, kSlow));
  }
  auto all = first.get();
  ASSERT_TRUE(all.Ok()) << all.Message();
  EXPECT_TRUE(Find(*all, kHog)) << "the other containers of the held-up collection are there";
}

// A container's network counters and root file system are read from the
// host through its main process, with no command in the container; where
// the host cannot read them, the commands run in the container and give
// the same figures. "docker inspect" answers as the docker program does.
TEST_F(MetricsTest, HostReadsMatchTheCommandsInTheContainer) {
  std::mutex mu;
  std::vector<std::string> ran;
  CommandRunner host = HostRunner(kCommandTimeout);
  auto recording = [&](const std::vector<std::string>& argv, bool merged) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(fmt::format("{}", fmt::join(argv, " ")));
    }
    return host(argv, merged);
  };

  auto cli = utils::ParseJSONOrDiscarded(Docker({"inspect", kHog}));
  auto ours = host({"docker", "inspect", kHog}, true);
  ASSERT_TRUE(ours.err.Ok()) << ours.out;
  auto list = utils::ParseJSONOrDiscarded(ours.out);
  ASSERT_TRUE(list.is_array() && list.size() == 1 && cli.is_array() && cli.size() == 1) << ours.out;
  EXPECT_EQ(list[0]["Id"], cli[0]["Id"]);
  EXPECT_EQ(list[0]["HostConfig"], cli[0]["HostConfig"]);
  EXPECT_EQ(list[0]["State"]["Pid"], cli[0]["State"]["Pid"]);
  auto missing = host({"docker", "inspect", "pxm-none-" + kSuffix}, true);
  EXPECT_FALSE(missing.err.Ok());
  EXPECT_THAT(missing.out, HasSubstr("No such object: pxm-none-" + kSuffix));

  uint64_t total_kb = 0, used_kb = 0;
  ASSERT_TRUE(ParseDfRoot(Docker({"exec", kHog, "df"}), total_kb, used_kb).Ok());
  auto gib = [](uint64_t kb) { return std::round(static_cast<double>(kb) / (1 << 20) * 10) / 10; };

  struct Case {
    const char* name;
    std::string proc_root;
    bool commands_in_container;
  } cases[] = {
      {"the host reads", "/proc", false},
      {"a host that cannot read them", "/nonexistent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    std::string root = Engine("DOCKERD_ROOT");
    ContainerOptions opts;
    opts.cgroup_v1_parent = "pelarix-" + root.substr(root.rfind('/') + 1) + "-btrfs";
    opts.docker_root = root + "/btrfs/data";
    opts.proc_root = c.proc_root;
    opts.run = recording;
    auto engine = dockerapi::Client::New({.host = Engine("DOCKER_HOST")});
    ASSERT_TRUE(engine.Ok()) << engine.Message();
    opts.engine = *engine;
    auto monitor = NewSystemMonitor({kExcluded}, {}, std::move(opts));
    ASSERT_TRUE(monitor.Ok()) << monitor.Message();
    auto all = (*monitor)->DockerHandler()->CollectContainerMetrics();
    ASSERT_TRUE(all.Ok()) << all.Message();
    auto hog = Find(*all, kHog);
    ASSERT_TRUE(hog);
    EXPECT_TRUE(hog->has_prevnet());
    EXPECT_EQ(hog->disktotal(), gib(total_kb));
    EXPECT_EQ(hog->diskused(), gib(used_kb));
    EXPECT_GE(hog->prevdisk().write(), 8u << 20);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(ran, ::testing::Contains("docker inspect " + kHog));
    bool df = std::find(ran.begin(), ran.end(), "docker exec " + kHog + " df") != ran.end();
    bool cat = std::find(ran.begin(), ran.end(), "docker exec " + kHog + " cat /proc/net/dev") != ran.end();
    EXPECT_EQ(df, c.commands_in_container);
    EXPECT_EQ(cat, c.commands_in_container);
  }
}

// The three calls through a real agent on the test engine.
class AgentMetricsTest : public MetricsTest {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testsupport::TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  struct Agent {
    testsupport::TempDir dir;
    int port = testsupport::FreePort();
    std::unique_ptr<testsupport::AgentProcess> process;
    std::unique_ptr<export_::Export::Stub> stub;
  };
  std::unique_ptr<Agent> Start(std::vector<std::string> env = {}) {
    auto a = std::make_unique<Agent>();
    std::string yaml = testsupport::AgentConfigYaml(certs_, a->port, "CriNameList: [" + kExcluded + "]\n");
    env.push_back("DOCKER_HOST=" + Engine("DOCKER_HOST"));
    a->process = std::make_unique<testsupport::AgentProcess>(
        testsupport::BinaryDir() + "/cmd/agent/agent", a->dir.path().string(), a->dir.Write("agent.yaml", yaml), env);
    if (a->process->WaitListening(a->port))
      a->stub =
          export_::Export::NewStub(testsupport::TlsChannel(a->port, certs_.ca, certs_.client_crt, certs_.client_key));
    return a;
  }
  template <class Req, class Resp>
  static grpc::Status Call(Agent& a,
                           grpc::Status (export_::Export::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                           const Req& req, Resp* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    return (a.stub.get()->*method)(&ctx, req, resp);
  }

  static testsupport::TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
};
testsupport::TempDir* AgentMetricsTest::certs_dir_;
testsupport::TestCerts AgentMetricsTest::certs_;

TEST_F(AgentMetricsTest, TheThreeCalls) {
  auto agent = Start({"DOCKER_TIMEOUT=30s"});
  ASSERT_TRUE(agent->stub) << agent->process->Out() << agent->process->Err();
  auto address = utils::NodeAddress();
  std::string ip = address.Ok() ? *address : "";

  export_::GetNodeMetricsReq node_req;
  export_::GetNodeMetricsRes node;
  auto st = Call(*agent, &export_::Export::Stub::GetNodeMetrics, node_req, &node);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(node.ip(), ip);
  ASSERT_TRUE(node.has_stats());
  EXPECT_EQ(node.stats().cputotal(), static_cast<double>(std::thread::hardware_concurrency()));
  EXPECT_GT(node.stats().mem(), 0);

  export_::GetContainerMetricsReq req;
  req.set_sessionid("node-1");
  export_::GetContainerMetricsRes containers;
  st = Call(*agent, &export_::Export::Stub::GetContainerMetrics, req, &containers);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(containers.ip(), ip);
  std::vector<::export_::ContainerStats> all(containers.stats().begin(), containers.stats().end());
  auto hog = Find(all, kHog);
  ASSERT_TRUE(hog);
  EXPECT_EQ(hog->memtotal(), 64);
  EXPECT_FALSE(Find(all, kExcluded));
  EXPECT_FALSE(Find(all, kIpc));

  struct Case {
    std::string name;
    const char* error;  // nullptr: an answer
  } cases[] = {
      {"", "container Name cannot be empty"},
      {"--privileged", "Invalid container name (--privileged)"},
      // busybox has no pidstat: an empty tree, no failure.
      {kHog, nullptr},
  };
  for (const auto& c : cases) {
    export_::ProcessDetailReq preq;
    preq.set_containername(c.name);
    export_::ProcessDetailRes tree;
    st = Call(*agent, &export_::Export::Stub::GetContainerProcess, preq, &tree);
    if (c.error) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
      EXPECT_THAT(st.error_message(), HasSubstr(c.error));
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(tree.process_size(), 0);
    }
  }
  agent->process->Signal(SIGTERM);
  agent->process->Wait(30s);
  std::string err = agent->process->Err();
  EXPECT_THAT(err, HasSubstr("INFO DOCKER_TIMEOUT timeoutDuration=30s"));
  EXPECT_THAT(err, HasSubstr("ERROR Failed to get process CPU info"));
  if (OldEngine()) EXPECT_THAT(err, HasSubstr("is outdated. Upgrade if possible."));
}

TEST_F(AgentMetricsTest, AnUnreadableDockerTimeoutEndsTheStart) {
  auto agent = Start({"DOCKER_TIMEOUT=soon"});
  EXPECT_FALSE(agent->stub);
  ASSERT_TRUE(agent->process->Wait(30s));
  EXPECT_TRUE(WIFEXITED(agent->process->status()) && WEXITSTATUS(agent->process->status()) == 1);
  EXPECT_THAT(agent->process->Err(), HasSubstr("ERROR time: invalid duration \"soon\""));
}

// Last, since it needs the busy container up for a minute: until then the
// engine's status counts seconds and every sample of it is a first one.
class BusyContainerTest : public MetricsTest {};
TEST_F(BusyContainerTest, CpuShare) {
  for (auto until = std::chrono::steady_clock::now() + 120s;
       Docker({"ps", "-f", "name=^" + kHog + "$", "--format", "{{.Status}}"}).find("second") != std::string::npos;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1s);
  }
  // A share compares a reading with the container's previous one: the first
  // has nothing to compare with, and neither has the one after a reading the
  // engine did not answer in time (a loaded host), which drops the record.
  // So sample, one second apart, until a reading has its predecessor.
  auto monitor = Sampler();
  std::optional<::export_::ContainerStats> hog;
  for (int round = 0; round < 10 && !(hog && !std::isnan(hog->cpu())); ++round) {
    if (round > 0) std::this_thread::sleep_for(1s);
    auto sample = monitor->DockerHandler()->CollectContainerMetrics();
    ASSERT_TRUE(sample.Ok()) << sample.Message();
    hog = Find(*sample, kHog);  // absent when both its attempts failed
  }
  ASSERT_TRUE(hog && !std::isnan(hog->cpu())) << "no two readings in a row in ten seconds";
  EXPECT_GT(hog->cpu(), 10) << "a shell loop keeps a CPU busy";
  EXPECT_LE(hog->cpu(), 100);
  EXPECT_EQ(hog->diskwired(), 0) << "nothing written since the previous sample";
  EXPECT_EQ(hog->prevcpu_size(), 2);
}

}  // namespace
