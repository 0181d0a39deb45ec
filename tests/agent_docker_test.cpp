// The agent's container life cycle and security policy through its gRPC
// interface, against private Docker engines and registries: images are
// pulled from a real docker-registry, containers made by a real dockerd,
// and the security module is our stand-in, whose state and failures the
// tests script.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/proto/docker/docker.grpc.pb.h"
#include "pkg/utils/command.h"
#include "tests/support/agent_config.h"
#include "tests/support/agent_process.h"
#include "tests/support/docker_cli.h"
#include "tests/support/grpc_client.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadFile;
using testsupport::TempDir;

// One agent with its own directory (log, stand-in state), on one engine.
class Agent {
 public:
  // Writes the config into the agent's own directory, starts the agent binary with that file and
  // waits for its port. A failed start does not throw: it leaves up_ false, so callers check up()
  // and can still read Log() to learn why. The port is picked before the body runs because the
  // YAML text already contains it.
  Agent(const testsupport::TestCerts& certs, const std::string& docker_host, const std::string& registry,
        const std::string& extra = "")
      : port_(testsupport::FreePort()) {
    std::string yaml = testsupport::AgentConfigYaml(certs, port_, registry + "\n" + extra);
    // Inject puts one file per function name in this directory, so it has to exist before a test
    // scripts its first failure. Heal recreates it for the same reason.
    std::filesystem::create_directories(dir_.path() / "fail");
    process_ = std::make_unique<testsupport::AgentProcess>(testsupport::BinaryDir() + "/cmd/agent/agent",
                                                           dir_.path().string(), dir_.Write("agent.yaml", yaml),
                                                           std::vector<std::string>{"DOCKER_HOST=" + docker_host});
    up_ = process_->WaitListening(port_);
    stub_ = docker::Docker::NewStub(testsupport::TlsChannel(port_, certs.ca, certs.client_crt, certs.client_key));
  }

  bool up() const { return up_; }
  docker::Docker::Stub& stub() { return *stub_; }
  const TempDir& dir() const { return dir_; }
  // Standard output comes first and standard error after it, so the text is not in time order.
  // Tests look for substrings here and should not compare the positions of lines from the two
  // streams.
  std::string Log() const { return process_->Out() + process_->Err(); }
  std::string Calls() const { return ReadFile(dir_ / "calls.log"); }
  void ClearCalls() const { std::filesystem::remove(dir_ / "calls.log"); }
  // The stand-in answers `result` for every call of `function`.
  void Inject(const std::string& function, int result) const { dir_.Write("fail/" + function, std::to_string(result)); }
  // Drops all injected results at once, not just the last one, while the agent keeps running.
  void Heal() const {
    std::filesystem::remove_all(dir_.path() / "fail");
    std::filesystem::create_directories(dir_.path() / "fail");
  }

  // One call with a generous deadline of the caller's.
  template <class Req, class Resp>
  grpc::Status Call(grpc::Status (docker::Docker::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req, Resp* resp = nullptr) {
    // A gRPC client context serves a single call, so each Call makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    // Callers that care about the status alone pass no response. The stub still needs somewhere to
    // write, and this local takes that role.
    Resp scratch;
    return (stub_.get()->*method)(&ctx, req, resp ? resp : &scratch);
  }

 private:
  // Members are destroyed in reverse order: first the stub, then the process object, then the
  // directory with its config, logs and state. Keep dir_ declared ahead of process_, or the
  // directory object would go while the agent may still use it.
  TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::AgentProcess> process_;
  std::unique_ptr<docker::Docker::Stub> stub_;
  bool up_ = false;
};

// Shared base of the tests. Certificates are made once per suite, while service addresses are read
// again for each test. Containers and images live in engines that outlast an Agent, and other
// tests may use them at the same time, so each test takes container names of its own, and tests
// remove what they leave behind.
class AgentDockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A raw pointer gives the directory an explicit lifetime: it stays for all tests of the suite,
    // since agents and clients use the certificate material made in it, and TearDownTestSuite
    // deletes it.
    certs_dir_ = new TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  void SetUp() override {
    auto d = testsupport::ServiceEnv("dockerd");
    auto r = testsupport::ServiceEnv("registry");
    // A fatal failure in SetUp makes GoogleTest skip the test body. It also returns here, before
    // the two results below are dereferenced.
    ASSERT_TRUE(d && r) << "the dockerd and registry test services are not running";
    engine_ = *d;
    reg_ = *r;
    busybox_ = reg_["REGISTRY_ADDR"] + "/pelarix/busybox:1";
  }

  // The registry section naming the credentialed registry under `host`.
  std::string Registry(const std::string& host) {
    return testsupport::AgentRegistryYAML(host, reg_["REGISTRY_USER"], reg_["REGISTRY_PASSWORD"]);
  }
  // An empty registry_host selects the credentialed registry's real address, so a test that needs
  // a truly empty host has to construct Agent itself. The overlay flag chooses the engine for the
  // agent alone; Docker, Inspect and Exists must be given the same flag, or they look at the other
  // engine.
  std::unique_ptr<Agent> StartAgent(const std::string& extra = "", const std::string& registry_host = "",
                                    bool overlay = false) {
    auto a =
        std::make_unique<Agent>(certs_, overlay ? engine_["DOCKER_HOST_OVERLAY"] : engine_["DOCKER_HOST"],
                                Registry(registry_host.empty() ? reg_["REGISTRY_AUTH_ADDR"] : registry_host), extra);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded here and the caller still gets a non-null agent.
    EXPECT_TRUE(a->up()) << a->Log();
    return a;
  }

  // The docker command on an engine; its standard output.
  std::string Docker(std::vector<std::string> args, bool overlay = false, bool* ok = nullptr) {
    return testsupport::DockerCli(overlay ? engine_["DOCKER_HOST_OVERLAY"] : engine_["DOCKER_HOST"], std::move(args),
                                  ok);
  }
  // Gives the first element of the array that docker inspect prints, or a null value when the
  // command fails, the text is not JSON or the array is empty. The command accepts containers and
  // images, by name or id, which lets Exists serve for both.
  json Inspect(const std::string& what, bool overlay = false) {
    bool ok = false;
    std::string out = Docker({"inspect", what}, overlay, &ok);
    if (!ok) return json();
    // The last argument turns off exceptions: bad text gives a discarded value, which is not an
    // array and so ends up as null in the next line.
    json j = json::parse(out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : json();
  }
  bool Exists(const std::string& what, bool overlay = false) { return !Inspect(what, overlay).is_null(); }

  static grpc::Status Install(Agent& a, const std::string& ref) {
    docker::InstallRequest req;
    req.set_image(ref);
    return a.Call(&docker::Docker::Stub::Install, req);
  }
  // The smallest request the engine accepts in these tests; each test changes the fields it is
  // about. The storage size of 1 arrives at the engine as "1G", and leaving it at 0 makes the
  // engine refuse the container.
  docker::RunContainerRequest RunReq(const std::string& name) {
    docker::RunContainerRequest req;
    req.set_name(name);
    req.set_image(busybox_);
    req.set_storage_options(1);
    return req;
  }

  static TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  // Lookups use operator[], so a key the service did not publish gives an empty string and no
  // error.
  std::map<std::string, std::string> engine_, reg_;
  std::string busybox_;
};
TempDir* AgentDockerTest::certs_dir_;
testsupport::TestCerts AgentDockerTest::certs_;

// Each case gets a fresh agent, because the registry host is part of the configuration file. The
// two failing cases show that credentials are sent when the configured host equals the whole
// registry address: neither an empty host nor a mere part of the address is a match.
TEST_F(AgentDockerTest, InstallPullsWithCredentialsOnlyForTheConfiguredRegistry) {
  const std::string open = reg_["REGISTRY_ADDR"], locked = reg_["REGISTRY_AUTH_ADDR"];
  struct Case {
    const char* name;
    std::string ref, host;
    const char* want_error;  // nullptr: pulled
  } cases[] = {
      {"open registry, credentials for another", open + "/pelarix/busybox:1", locked, nullptr},
      {"credentialed registry, its exact host", locked + "/pelarix/busybox:1", locked, nullptr},
      {"credentialed registry, an empty Host matches nothing", locked + "/pelarix/busybox:1", "\"\"",
       "no basic auth credentials"},
      {"credentialed registry, a Host that is only a part of it", locked + "/pelarix/busybox:1", "127.0.0.1",
       "no basic auth credentials"},
  };
  for (const auto& c : cases) {
    // The image is removed before each case, since an earlier case may have left it on the engine.
    // Without that, Exists could report an old copy and the check after a refused pull would prove
    // nothing.
    SCOPED_TRACE(c.name);
    (void)Docker({"rmi", "-f", c.ref});
    // A host made of two quote characters stands for the empty string in the table. Agent is
    // constructed directly because StartAgent would replace an empty host with the default one.
    auto agent =
        std::make_unique<Agent>(certs_, engine_["DOCKER_HOST"], c.host == "\"\"" ? Registry("") : Registry(c.host));
    ASSERT_TRUE(agent->up()) << agent->Log();
    auto st = Install(*agent, c.ref);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_TRUE(Exists(c.ref));
      EXPECT_THAT(agent->Log(), HasSubstr("Pulling from pelarix/busybox")) << "progress goes to standard output";
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_THAT(st.error_message(), HasSubstr(c.want_error));
      EXPECT_THAT(agent->Log(), HasSubstr("docker pull image error: "));
      EXPECT_FALSE(Exists(c.ref));
    }
  }
}

// The cases fail at different stages: the manifest lookup, a layer fetch after the manifest was
// found, and the connection itself. All three must end in the same status code, carry the engine's
// own words and leave no image under the reference.
TEST_F(AgentDockerTest, PullFailuresAnswerTheEngineText) {
  auto agent = StartAgent();
  struct Case {
    const char* name;
    std::string ref;
    const char* want;
  } cases[] = {
      {"unknown tag", reg_["REGISTRY_ADDR"] + "/pelarix/busybox:404", "manifest unknown"},
      // The engine answers 200 and reports this one inside the progress
      // stream; it must not pass for a successful pull.
      {"layer missing from the registry", reg_["REGISTRY_ADDR"] + "/pelarix/broken:1", "unknown blob"},
      {"nothing listening", "127.0.0.1:1/pelarix/busybox:1", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Install(*agent, c.ref);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(st.error_message(), HasSubstr(c.want));
    EXPECT_FALSE(Exists(c.ref));
  }
}

TEST_F(AgentDockerTest, RunCreatesTheContainerFromTheRequestAndReplacesTheOldOne) {
  // The disk is the device that rate limits are applied to. Of the two commands, /bin exists in
  // the container and /nonexistent does not, which lets the end of this block show that missing
  // ones are skipped.
  auto agent = StartAgent("Docker: {Disk: " + engine_["DOCKER_DISK"] + "}\nCommands: [/bin, /nonexistent]\n");
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  TempDir host;
  std::string volume = host / "volume";
  std::filesystem::create_directories(volume);
  // Unlike the volume above, this path is deliberately not created. The agent has to make it with
  // its parents before the engine can mount it.
  std::string shared = host / "shared/a/b";

  auto req = RunReq("px-web");
  req.add_env("GREETING=hello");
  req.add_volume(volume + ":/data");
  auto* dir = req.add_shared_directory();
  dir->set_source(shared);
  dir->set_target("/shared");
  dir->set_read_only(true);
  // The priority is multiplied by 1024 to give CPU shares: 3 becomes 3072, as checked below. One
  // CPU becomes 1000000000 nano-CPUs, memory is given in MiB (64 becomes 67108864 bytes), and the
  // read rate of 5 becomes 5 * 1048576 = 5242880 bytes per second.
  req.set_cpu_priority(3);
  req.set_disk_priority(2);
  req.set_cpus(1);
  req.set_memory_limit(64);
  req.set_memory_reservation(32);
  req.set_device_read_bps(5);
  req.set_ha_status(true);
  req.set_ha_restart_count(0);
  req.set_ha_restart_interval(15);
  req.set_ha_alert_type("every");
  req.set_level(3);
  docker::RunContainerResponse first;
  auto st = agent->Call(&docker::Docker::Stub::RunContainer, req, &first);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent->Log();
  EXPECT_EQ(first.status(), "running");
  // The process id is a JSON number, so dump() gives bare digits and the result looks like
  // /proc/1234/root. The value has to be read while the container runs, because the path is valid
  // for the life of that process.
  const std::string root = "/proc/" + Inspect(first.container_id())["State"]["Pid"].dump() + "/root";
  EXPECT_EQ(first.root_path(), root) << "the btrfs driver reports no merged directory: the init process's root";
  EXPECT_TRUE(std::filesystem::is_directory(shared)) << "shared directories are made with their parents";

  json c = Inspect(first.container_id());
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["Name"], "/px-web");
  EXPECT_EQ(c["Config"]["Hostname"], "px-web");
  EXPECT_EQ(c["Config"]["Tty"], true);
  EXPECT_THAT(c["Config"]["Env"].dump(), HasSubstr("GREETING=hello"));
  EXPECT_EQ(c["Config"]["Labels"], json({{"is_high_availability", "true"},
                                         {"ha_status", "true"},
                                         {"ha_restart_count", "0"},
                                         {"ha_restart_interval", "15"},
                                         {"ha_alert_type", "only"}}));
  const json& h = c["HostConfig"];
  EXPECT_EQ(h["StorageOpt"], json({{"size", "1G"}}));
  EXPECT_EQ(h["NetworkMode"], "none");
  EXPECT_EQ(h["CpuShares"], 3072);
  EXPECT_EQ(h["NanoCpus"], 1000000000);
  EXPECT_EQ(h["Memory"], 64 << 20);
  EXPECT_EQ(h["MemoryReservation"], 32 << 20);
  EXPECT_EQ(h["BlkioDeviceReadBps"], json::parse(R"([{"Path":")" + engine_["DOCKER_DISK"] + R"(","Rate":5242880}])"));
  // Volumes come first and shared directories after them, so index 0 is the volume and index 1 the
  // shared directory. The fatal check on the size protects the indexing below.
  ASSERT_EQ(h["Mounts"].size(), 2u);
  EXPECT_EQ(h["Mounts"][0]["Source"], volume);
  EXPECT_EQ(h["Mounts"][0]["Target"], "/data");
  EXPECT_EQ(h["Mounts"][1]["Target"], "/shared");
  EXPECT_EQ(h["Mounts"][1]["ReadOnly"], true);
  EXPECT_THAT(agent->Calls(), HasSubstr("qumar_exec_remove_dir_xattr(\"" + root + "/bin\") = 0\n"))
      << "level 3 unmarks the configured commands that the container has, through its root";
  EXPECT_THAT(agent->Calls(), Not(HasSubstr("/nonexistent")));

  docker::RunContainerResponse second;
  // A plain request under the same name: the engine allows a name once, so this succeeds only if
  // the agent has removed the first container. The different id shows that a new container was
  // made and the old one was not restarted.
  st = agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-web"), &second);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(second.container_id(), first.container_id());
  EXPECT_FALSE(Exists(first.container_id())) << "the old container of the name is gone";
  EXPECT_EQ(Inspect(second.container_id())["State"]["Status"], "running");

  // High availability without its interval fails after the old container
  // of the name was removed, and creates nothing.
  auto ha = RunReq("px-web");
  ha.set_ha_status(true);
  ha.set_ha_alert_type("only");
  st = agent->Call(&docker::Docker::Stub::RunContainer, ha);
  EXPECT_EQ(st.error_message(), "Ha parameter is empty");
  EXPECT_FALSE(Exists(second.container_id()));
  EXPECT_FALSE(Exists("px-web"));
}

TEST_F(AgentDockerTest, RunFailuresAnswerTheEngineText) {
  auto agent = StartAgent();
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  struct Case {
    const char* name;
    std::function<void(docker::RunContainerRequest&)> change;
    const char* want;
  } cases[] = {
      {"zero storage size goes to the engine", [](auto& r) { r.set_storage_options(0); }, "invalid storage size"},
      {"image not installed", [](auto& r) { r.set_image("127.0.0.1:1/none:1"); }, "No such image"},
      {"volume without a target", [](auto& r) { r.add_volume("/tmp"); }, "invalid volume entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a request that would succeed and spoils one thing, so the error can be
    // traced to that change alone. The name is shared between cases, which works because none of
    // them leaves a container.
    auto req = RunReq("px-fail");
    c.change(req);
    auto st = agent->Call(&docker::Docker::Stub::RunContainer, req);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(st.error_message(), HasSubstr(c.want));
    EXPECT_FALSE(Exists("px-fail"));
  }
  // Checked once after the loop, over the log of all cases together: it shows that at least one of
  // the failures was logged with this prefix.
  EXPECT_THAT(agent->Log(), HasSubstr("docker create container error: "));
}

// The settings the engine would silently drop under a wrong key: IPC
// sharing, restart policy, the node's lists and the remaining rate limits.
TEST_F(AgentDockerTest, RunSharesIpcAndAppliesTheNodeLists) {
  // The lists go by container name: px-priv is to be privileged and px-member to use the host's
  // network. The base is on none of them and serves as the contrast, with network none and no
  // privileges.
  auto agent = StartAgent(
      "PrivilegedContainer: [px-priv]\nHostNetworkContainer: [px-member]\n"
      "InitEntrypointsContainer: [px-member]\nDocker: {Disk: " +
      engine_["DOCKER_DISK"] + "}\n");
  ASSERT_TRUE(Install(*agent, busybox_).ok());

  auto base = RunReq("px-ipc-base");
  // Both IPC settings are given on purpose, to pin which one wins. No px-other is made in this
  // test.
  base.set_ipc("px-other");
  base.set_is_ipc_base(true);
  base.set_restart_policy_mode("always");
  docker::RunContainerResponse base_run;
  auto st = agent->Call(&docker::Docker::Stub::RunContainer, base, &base_run);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent->Log();
  json h = Inspect(base_run.container_id())["HostConfig"];
  EXPECT_EQ(h["IpcMode"], "shareable") << "the base of a group wins over a group named with it";
  EXPECT_EQ(h["RestartPolicy"], json({{"Name", "always"}, {"MaximumRetryCount", 0}}));
  EXPECT_EQ(h["NetworkMode"], "none");
  EXPECT_EQ(h["Privileged"], false);

  auto member = RunReq("px-member");
  // The base must already be running, since the member joins its IPC namespace. The request names
  // it, and the engine reports it by the id compared below.
  member.set_ipc("px-ipc-base");
  member.set_graphical_launch(true);
  member.set_ip("10.1.2.3");
  member.set_device_write_bps(2);
  member.set_device_read_iops(100);
  member.set_device_write_iops(200);
  docker::RunContainerResponse member_run;
  st = agent->Call(&docker::Docker::Stub::RunContainer, member, &member_run);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent->Log();
  EXPECT_EQ(member_run.status(), "running");
  json c = Inspect(member_run.container_id());
  EXPECT_EQ(c["Config"]["AttachStdout"], true);
  EXPECT_EQ(c["Config"]["AttachStderr"], true);
  EXPECT_THAT(c["Config"]["Env"].dump(), HasSubstr("\"DISPLAY=10.1.2.3:0.0\""));
  h = c["HostConfig"];
  EXPECT_EQ(h["IpcMode"], "container:" + base_run.container_id()) << "the engine names the base by its id";
  EXPECT_EQ(h["NetworkMode"], "host");
  EXPECT_EQ(h["PidMode"], "host");
  EXPECT_EQ(h["Privileged"], false);
  // Guards against a setting leaking between requests: the same agent has just applied "always" to
  // the base, and the member asked for no policy.
  EXPECT_NE(h["RestartPolicy"]["Name"], "always");
  // Builds the engine's form of a single limit, an array holding one object with the disk's path
  // and the rate. Byte rates are scaled, so 2 becomes 2 << 20 = 2097152, whereas operation rates
  // of 100 and 200 pass through unchanged.
  auto one = [&](int64_t rate) { return json::array({{{"Path", engine_["DOCKER_DISK"]}, {"Rate", rate}}}); };
  EXPECT_EQ(h["BlkioDeviceWriteBps"], one(2 << 20));
  EXPECT_EQ(h["BlkioDeviceReadIOps"], one(100));
  EXPECT_EQ(h["BlkioDeviceWriteIOps"], one(200));
  // A limit that was not requested must stay unset, not become a rate of zero.
  EXPECT_EQ(h["BlkioDeviceReadBps"], nullptr);
  // This engine reports no merged directory: the profile file is written
  // through the root of the container's init process.
  EXPECT_EQ(Docker({"exec", "px-member", "cat", "/etc/profile.d/dovr.sh"}),
            "export DOVR_MERGE_DIR=" + member_run.root_path());
  EXPECT_THAT(member_run.root_path(), ::testing::MatchesRegex("/proc/[0-9]+/root"));
  EXPECT_THAT(agent->Log(), Not(HasSubstr("create dovr file error: ")));

  // An engine inside a container may refuse to start a privileged one; the
  // created container shows the setting either way.
  (void)agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-priv"));
  // The call's result was dropped, so this looks the container up by name: no response can be
  // relied on for its id.
  EXPECT_EQ(Inspect("px-priv")["HostConfig"]["Privileged"], true);
  (void)Docker({"rm", "-f", "px-member", "px-ipc-base", "px-priv"});
}

TEST_F(AgentDockerTest, AStartFailureLeavesTheCreatedContainerForTheNextRunToReplace) {
  auto agent = StartAgent();
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  TempDir host;
  // A directory bound onto a file: the engine creates the container and
  // refuses to start it.
  auto req = RunReq("px-start");
  // The mismatch between a directory and the file /bin/sh shows up when the container is started,
  // not when it is created. That is what separates this test from the creation failures above,
  // which leave nothing behind.
  req.add_volume(host.path().string() + ":/bin/sh");
  auto st = agent->Call(&docker::Docker::Stub::RunContainer, req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), HasSubstr("not a directory"));
  EXPECT_THAT(agent->Log(), HasSubstr("docker start container error: "));
  EXPECT_EQ(Inspect("px-start")["State"]["Status"], "created");

  docker::RunContainerResponse run;
  // The leftover container still holds the name, so the engine would report a conflict if the
  // agent did not remove it first, even though it never ran.
  st = agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-start"), &run);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(run.status(), "running");
  EXPECT_EQ(Inspect("px-start")["Id"], run.container_id());
  (void)Docker({"rm", "-f", "px-start"});
}

TEST_F(AgentDockerTest, StopRemovesTheContainerAndAMissingOneCountsAsStopped) {
  auto agent = StartAgent();
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  docker::RunContainerResponse run;
  ASSERT_TRUE(agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-stop"), &run).ok());

  docker::StopContainerRequest stop;
  stop.set_container_id(run.container_id());
  stop.set_timeout(1);
  auto start = std::chrono::steady_clock::now();
  auto st = agent->Call(&docker::Docker::Stub::StopContainer, stop);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Docker's usual grace period is ten seconds, so reaching this bound would mean that the
  // requested one second had been ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the grace period is the request's";
  EXPECT_FALSE(Exists(run.container_id())) << "stopping removes";

  // The first id belonged to the container just removed, the second is empty. Both count as
  // success, so a caller may repeat a stop without checking first. The request object is reused
  // and keeps its timeout.
  for (const std::string& id : {run.container_id(), std::string()}) {
    stop.set_container_id(id);
    st = agent->Call(&docker::Docker::Stub::StopContainer, stop);
    EXPECT_TRUE(st.ok()) << "'" << id << "': " << st.error_message();
  }
}

// Force does two separate things: it removes a container that is still running, and it tries to
// remove the image as well. An image that another container needs stays, and the call still
// succeeds. Without force a running container is an error and nothing is removed.
TEST_F(AgentDockerTest, UninstallRemovesTheContainerAndWithForceItsImage) {
  auto agent = StartAgent();
  struct Case {
    const char* name;
    bool force;
    bool still_running;
    bool image_in_use;
    bool image_stays;
    const char* want_error;  // nullptr: the container is gone
  } cases[] = {
      {"without force", false, false, false, true, nullptr},
      {"with force", true, true, false, false, nullptr},
      {"with force, image used by another container", true, true, true, true, nullptr},
      {"without force, still running", false, true, false, true, "cannot remove a running container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each case because the forced case removes the image, and the next run would
    // otherwise fail with a missing image.
    ASSERT_TRUE(Install(*agent, busybox_).ok());
    docker::RunContainerResponse run;
    ASSERT_TRUE(agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-uninstall"), &run).ok());
    if (c.image_in_use) ASSERT_TRUE(agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-user")).ok());
    // Without force the engine removes only a container that has ended.
    if (!c.still_running) (void)Docker({"stop", "-t", "0", run.container_id()});

    docker::UninstallRequest req;
    req.set_container_id(run.container_id());
    req.set_image(busybox_);
    req.set_force_remove(c.force);
    auto st = agent->Call(&docker::Docker::Stub::Uninstall, req);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_FALSE(Exists(run.container_id()));
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_THAT(st.error_message(), HasSubstr(c.want_error));
      EXPECT_THAT(agent->Log(), HasSubstr("docker remove container error: "));
      EXPECT_TRUE(Exists(run.container_id()));
    }
    // Checked for failed calls too: when the container could not be removed, the image must also
    // still be there.
    EXPECT_EQ(Exists(busybox_), c.image_stays);
    (void)Docker({"rm", "-f", "px-user", "px-uninstall"});
  }

  docker::UninstallRequest nothing;
  nothing.set_force_remove(true);
  EXPECT_TRUE(agent->Call(&docker::Docker::Stub::Uninstall, nothing).ok())
      << "no container and no image: nothing to remove";
}

TEST_F(AgentDockerTest, ListAndDigests) {
  auto agent = StartAgent();
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  docker::RunContainerResponse run;
  ASSERT_TRUE(agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-list"), &run).ok());
  (void)Docker({"create", "--name", "px-created", "--network", "none", "--storage-opt", "size=1G", busybox_});

  docker::ListContainerResponse list;
  ASSERT_TRUE(agent->Call(&docker::Docker::Stub::ListContainer, docker::EmptyRequest(), &list).ok());
  std::map<std::string, std::pair<std::string, std::string>> seen;
  // Keyed by the name as the engine gives it, with a leading slash. A container missing from the
  // list yields a pair of empty strings in the lookups below, so the comparison fails cleanly.
  for (const auto& c : list.containers()) seen[c.name()] = {c.id(), c.status()};
  EXPECT_EQ(seen["/px-list"], std::make_pair(run.container_id(), std::string("running")));
  // This container was made with the docker command and never started, so finding it shows that
  // the list covers more than running containers and more than the agent's own.
  EXPECT_EQ(seen["/px-created"].second, "created");

  docker::RepoDigestRequest req;
  req.set_image(busybox_);
  docker::RepoDigestResponse digests;
  ASSERT_TRUE(agent->Call(&docker::Docker::Stub::GetImageRepoDigest, req, &digests).ok());
  json image = Inspect(busybox_);
  ASSERT_EQ(digests.digest_size(), 1);
  EXPECT_EQ(digests.digest(0), image["RepoDigests"][0]);
  EXPECT_THAT(digests.digest(0), HasSubstr("/pelarix/busybox@sha256:"));

  req.set_image(reg_["REGISTRY_ADDR"] + "/pelarix/unknown:1");
  // An image the engine does not know is not an error but an empty list. The response object still
  // holds the digest of the earlier call; gRPC replaces its content, so a size of 0 is the new
  // answer.
  ASSERT_TRUE(agent->Call(&docker::Docker::Stub::GetImageRepoDigest, req, &digests).ok());
  EXPECT_EQ(digests.digest_size(), 0);
  (void)Docker({"rm", "-f", "px-list", "px-created"});
}

TEST_F(AgentDockerTest, InstallMarksTheImageLayersWhileTheModuleIsOn) {
  // The overlay2 engine reports the image's layer directories.
  auto agent = StartAgent("", "", true);
  const std::string ref = busybox_;
  // Each phase starts with the image absent, so that Install has to pull it again under the state
  // set for that phase.
  auto fresh = [&] { (void)Docker({"rmi", "-f", ref}, true); };

  fresh();
  ASSERT_TRUE(Install(*agent, ref).ok());
  json image = Inspect(ref, true);
  // The directory is known after the pull, so the test asks the engine for it first and then looks
  // for the matching line in the calls already recorded.
  std::string upper = image["GraphDriver"]["Data"]["UpperDir"];
  EXPECT_THAT(agent->Calls(), HasSubstr("qumar_exec_set_dir_xattr(\"" + upper + "\") = 0"));

  fresh();
  agent->ClearCalls();
  agent->Inject("qumar_exec_set_dir_xattr", -5);
  auto st = Install(*agent, ref);
  EXPECT_THAT(st.error_message(), HasSubstr("安全接口返回错误"));
  EXPECT_THAT(agent->Log(), HasSubstr("qumar_exec_set_dir_xattr failed (code -5) for path "));
  // The injected result would otherwise stay in force for the next phase, whose point is that the
  // marking function is not called at all.
  agent->Heal();

  fresh();
  agent->ClearCalls();
  agent->dir().Write("state", "qumar\t0\n");
  EXPECT_TRUE(Install(*agent, ref).ok());
  EXPECT_THAT(agent->Calls(), Not(HasSubstr("qumar_exec_set_dir_xattr"))) << "module off: nothing marked";
}

TEST_F(AgentDockerTest, InstallMarksTheUpperLayerThenEachLowerOneAndStopsAtTheFirstRefusal) {
  auto agent = StartAgent("", "", true);
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  // A second layer on top of busybox, served by the registry.
  const std::string layered = reg_["REGISTRY_ADDR"] + "/pelarix/layered:1";
  bool ok = false;
  (void)Docker({"rm", "-f", "px-layer"}, true);
  // The mkdir changes the container's file system, and committing the container turns that change
  // into a second layer. It is pushed and then removed locally, so the Install below has to fetch
  // it from the registry like any other image.
  std::string out = Docker({"run", "--name", "px-layer", "--network", "none", busybox_, "mkdir", "/layer2"}, true, &ok);
  ASSERT_TRUE(ok) << out;
  out = Docker({"commit", "px-layer", layered}, true, &ok);
  ASSERT_TRUE(ok) << out;
  (void)Docker({"rm", "-f", "px-layer"}, true);
  out = Docker({"push", layered}, true, &ok);
  ASSERT_TRUE(ok) << out;
  (void)Docker({"rmi", layered}, true);

  agent->ClearCalls();
  auto st = Install(*agent, layered);
  ASSERT_TRUE(st.ok()) << st.error_message();
  json data = Inspect(layered, true)["GraphDriver"]["Data"];
  // The engine reports lower directories when an image has more than one layer. Without them the
  // loop below would have nothing to check, and reading the key as a string would throw.
  ASSERT_TRUE(data.contains("LowerDir")) << data.dump();
  std::string want =
      "qumar_get_qumar_status() = 1\nqumar_exec_set_dir_xattr(\"" + data["UpperDir"].get<std::string>() + "\") = 0\n";
  std::string lower = data["LowerDir"];
  // Splits the colon-separated list and keeps its order. For "a:b" the first round takes "a" and
  // continues at 2; there find reports no colon, min turns that into the length 3, "b" is taken,
  // and at = 4 ends the loop.
  for (size_t at = 0, colon; at < lower.size(); at = colon + 1) {
    colon = std::min(lower.find(':', at), lower.size());
    want += "qumar_exec_set_dir_xattr(\"" + lower.substr(at, colon - at) + "\") = 0\n";
  }
  // Full equality, not a substring: it pins that the status is asked once, before any marking,
  // that the upper layer comes first, and that no other call is made.
  EXPECT_EQ(agent->Calls(), want);

  (void)Docker({"rmi", layered}, true);
  agent->ClearCalls();
  agent->Inject("qumar_exec_set_dir_xattr", -5);
  st = Install(*agent, layered);
  EXPECT_EQ(st.error_message(), "错误码: 1005002. 错误信息: 安全接口返回错误");
  // The image can still be inspected after the failed Install: the pull itself had finished, and a
  // refusal by the module does not undo it.
  EXPECT_EQ(agent->Calls(), "qumar_get_qumar_status() = 1\nqumar_exec_set_dir_xattr(\"" +
                                Inspect(layered, true)["GraphDriver"]["Data"]["UpperDir"].get<std::string>() +
                                "\") = -5\n")
      << "the layers after a refused one stay unmarked";
  (void)Docker({"rmi", layered}, true);
}

TEST_F(AgentDockerTest, SecuritySwitchesGoToTheLibrary) {
  auto agent = StartAgent();
  using Method = grpc::Status (docker::Docker::Stub::*)(grpc::ClientContext*, const docker::CriSecModeRequest&,
                                                        docker::DockerBaseResponse*);
  // The three methods take the same request type, which lets one table drive them all. The
  // container id c1 is not created anywhere in this test; these calls hand the id to the library
  // as it is.
  struct Case {
    const char* name;
    Method method;
    std::function<void(docker::CriSecModeRequest&)> set;
    std::string want_call;  // empty: refused before the library
    const char* want_error;
  } cases[] = {
      {"protection debug mode", &docker::Docker::Stub::SetCriSecMode, [](auto& r) { r.set_cri_switch(4); },
       "qumar_set_container_qumar_status(\"c1\", 4) = 0", nullptr},
      {"protection off", &docker::Docker::Stub::SetCriSecMode, [](auto& r) { r.set_cri_switch(0); },
       "qumar_set_container_qumar_status(\"c1\", 0) = 0", nullptr},
      {"process list off", &docker::Docker::Stub::SetCriProcSecMode, [](auto& r) { r.set_proc_list_switch(false); },
       "qumar_set_container_sub_module_status(\"c1\", 0, 0) = 0", nullptr},
      {"file protection on", &docker::Docker::Stub::SetCriFileSecMode,
       [](auto& r) {
         // The two switches are set to opposite values so that reading the wrong one would show:
         // the expected call has sub-module 2 with status 1, and the process list's false would
         // have given 0.
         r.set_key_file_switch(true);
         r.set_proc_list_switch(false);
       },
       "qumar_set_container_sub_module_status(\"c1\", 2, 1) = 0", nullptr},
      {"no container id", &docker::Docker::Stub::SetCriSecMode, [](auto& r) { r.clear_container_id(); }, "",
       "错误码: 1000001. 错误信息: 入参错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->ClearCalls();
    docker::CriSecModeRequest req;
    req.set_container_id("c1");
    c.set(req);
    auto st = agent->Call(c.method, req);
    if (c.want_error) {
      EXPECT_EQ(st.error_message(), c.want_error);
      EXPECT_EQ(agent->Calls(), "");
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      // The log must hold this one line and nothing else, so these methods do not ask for the
      // module's status first.
      EXPECT_EQ(agent->Calls(), c.want_call + "\n");
    }
  }

  // The request below leaves the process switch at its default of false, a valid value that turns
  // the list off. The failure comes from the injected result alone.
  agent->Inject("qumar_set_container_sub_module_status", -1);
  docker::CriSecModeRequest req;
  req.set_container_id("c1");
  auto st = agent->Call(&docker::Docker::Stub::SetCriProcSecMode, req);
  EXPECT_EQ(st.error_message(), "错误码: 1005002. 错误信息: 安全接口返回错误");
  EXPECT_THAT(agent->Log(), HasSubstr("qumar_set_container_sub_module_status failed (code -1) for container c1"));
}

TEST_F(AgentDockerTest, KeyFilesAndProcessMarksStayInsideTheContainersRoot) {
  // A container on the overlay2 engine, whose root the engine reports.
  auto agent = StartAgent("", "", true);
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  (void)Docker({"rm", "-f", "px-sec"}, true);
  bool ok = false;
  std::string id =
      Docker({"run", "-d", "--name", "px-sec", "--network", "none", "--init", busybox_, "sleep", "600"}, true, &ok);
  ASSERT_TRUE(ok) << id;
  // The docker command ends the id with a newline, which would otherwise become part of the id in
  // requests and expected log lines.
  id = id.substr(0, id.find('\n'));
  std::string root = Inspect(id, true)["GraphDriver"]["Data"]["MergedDir"];
  ASSERT_FALSE(root.empty());
  std::string busybox = root + "/bin/busybox";
  // A file that really exists on the host, outside the container's root. Refusing it therefore
  // proves containment, which a path that exists nowhere could not.
  std::string host_file = agent->dir().Write("host-secret", "x");
  // Links the container's own files may hold: its "/" and an absolute link
  // mean the container's tree, never the host's.
  std::filesystem::create_directory_symlink("/", root + "/hostroot");
  std::filesystem::create_symlink("/bin/busybox", root + "/abs-busybox");

  using KeyReq = docker::CreateContainerKeyFileRequest;
  // The two flags are folded into one mode for the library: deletion alone is 1, modification
  // alone 0, both 2. With neither there is nothing to protect and the request is refused.
  auto key = [&](std::string cid, std::string path, bool del, bool mod) {
    KeyReq r;
    r.set_container_id(cid);
    r.set_absolute_path(path);
    r.set_delete_protection(del);
    r.set_modify_protection(mod);
    return agent->Call(&docker::Docker::Stub::CreateContainerKeyFile, r);
  };
  const std::string kInvalidParams = "错误码: 1000001. 错误信息: 入参错误";
  const std::string kInvalidPath = "错误码: 1005001. 错误信息: 绝对路径不存在";
  struct Case {
    const char* name;
    std::string cid, path;
    bool del, mod;
    std::string want_call;  // empty: refused before the library
    std::string want_error;
  } cases[] = {
      {"deletion only", id, busybox, true, false, "(\"" + busybox + "\", 1) = 0", ""},
      {"modification only", id, busybox, false, true, "(\"" + busybox + "\", 0) = 0", ""},
      {"both", id, busybox, true, true, "(\"" + busybox + "\", 2) = 0", ""},
      {"dot steps reach the library cleaned", id, root + "/bin/../bin/./busybox", true, false,
       "(\"" + busybox + "\", 1) = 0", ""},
      {"neither, before the path is looked at", id, "/nonexistent", false, false, "", kInvalidParams},
      {"empty path", id, "", true, true, "", kInvalidParams},
      {"missing path", id, root + "/nonexistent", true, true, "", kInvalidPath},
      {"escapes the root", id, root + "/../../../../../../" + host_file, true, true, "", kInvalidPath},
      {"a host path", id, host_file, true, true, "", kInvalidPath},
      {"a link to the container's root", id, root + "/hostroot" + host_file, true, true, "", kInvalidPath},
      {"an absolute link inside the container", id, root + "/abs-busybox", true, false, "(\"" + busybox + "\", 1) = 0",
       ""},
      {"a link to the container's root, then its file", id, root + "/hostroot/bin/busybox", true, false,
       "(\"" + busybox + "\", 1) = 0", ""},
      {"no container to hold it", "", busybox, true, true, "", kInvalidPath},
      {"unknown container", "0123456789ab", busybox, true, true, "", kInvalidPath},
  };
  // Accepted paths must reach the library in resolved form: dot steps and links are gone, so
  // /hostroot/bin/busybox and /abs-busybox both arrive as /bin/busybox under the root. Refused
  // ones must leave the call log empty, so the check comes before the library. Parameters are
  // checked ahead of the path, as the case with no flags and a missing path shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->ClearCalls();
    auto st = key(c.cid, c.path, c.del, c.mod);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message() << agent->Log();
      EXPECT_EQ(agent->Calls(), "qumar_file_add_container_policy_by_file" + c.want_call + "\n");
    } else {
      EXPECT_EQ(st.error_message(), c.want_error);
      EXPECT_EQ(agent->Calls(), "");
    }
  }
  EXPECT_THAT(agent->Log(), HasSubstr("container path does not exist: " + root + "/nonexistent"));

  // The other three file calls: one good call each, then the same refusals.
  agent->ClearCalls();
  docker::DeleteContainerKeyFileRequest del;
  del.set_container_id(id);
  del.set_absolute_path(busybox);
  EXPECT_TRUE(agent->Call(&docker::Docker::Stub::DeleteContainerKeyFile, del).ok());
  docker::CreateContainerProcRequest proc;
  proc.set_container_id(id);
  proc.set_absolute_path(busybox);
  EXPECT_TRUE(agent->Call(&docker::Docker::Stub::CreateContainerProc, proc).ok());
  docker::DeleteContainerProcRequest unproc;
  unproc.set_container_id(id);
  unproc.set_absolute_path(busybox);
  EXPECT_TRUE(agent->Call(&docker::Docker::Stub::DeleteContainerProc, unproc).ok());
  // The log was cleared once before the three calls, so this text also pins their order and that
  // each request leads to exactly one library call.
  EXPECT_EQ(agent->Calls(), "qumar_file_del_container_policy_by_file(\"" + busybox + "\") = 0\n" +
                                "qumar_exec_set_file_xattr(\"" + busybox + "\") = 0\n" +
                                "qumar_exec_remove_file_xattr(\"" + busybox + "\") = 0\n");

  // The kinds of refusal are spread over the three methods: a host path, an escape from the root
  // and an empty path. The first two are path errors, the last a parameter error.
  del.set_absolute_path(host_file);
  proc.set_absolute_path(root + "/../../../../../../" + host_file);
  unproc.set_absolute_path("");
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::DeleteContainerKeyFile, del).error_message(), kInvalidPath);
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::CreateContainerProc, proc).error_message(), kInvalidPath);
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::DeleteContainerProc, unproc).error_message(), kInvalidParams);

  // The module refuses.
  agent->Inject("qumar_exec_set_file_xattr", -13);
  // The path is set back to a good one, because a bad path would be refused before the injected
  // result could matter.
  proc.set_absolute_path(busybox);
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::CreateContainerProc, proc).error_message(),
            "错误码: 1005002. 错误信息: 安全接口返回错误");
  EXPECT_THAT(agent->Log(),
              HasSubstr("qumar_exec_set_file_xattr failed (code -13) for container " + id + " at path " + busybox));
  (void)Docker({"rm", "-f", "px-sec"}, true);
}

// On the btrfs engine, which reports no merged directory, the key-file and
// process calls reach the container's files through the root of its init
// process, with the same containment as under a merged directory.
TEST_F(AgentDockerTest, KeyFilesAndProcessMarksWithoutAMergedDirectory) {
  auto agent = StartAgent("Docker: {Disk: " + engine_["DOCKER_DISK"] + "}\n");
  ASSERT_TRUE(Install(*agent, busybox_).ok());
  docker::RunContainerResponse run;
  auto st = agent->Call(&docker::Docker::Stub::RunContainer, RunReq("px-sec-btrfs"), &run);
  ASSERT_TRUE(st.ok()) << st.error_message() << agent->Log();
  const std::string root = run.root_path();
  // Fatal because each path below is built on this root: the container's files are reached through
  // its running init process.
  ASSERT_EQ(root, "/proc/" + Inspect(run.container_id())["State"]["Pid"].dump() + "/root");
  const std::string busybox = root + "/bin/busybox";
  std::string host_file = agent->dir().Write("host-secret", "x");
  std::filesystem::create_directory_symlink("/", root + "/hostroot");  // the container's own "/"

  const std::string kInvalidPath = "错误码: 1005001. 错误信息: 绝对路径不存在";
  // Deletion protection alone, which is why the expected calls below carry mode 1.
  auto key = [&](const std::string& path) {
    docker::CreateContainerKeyFileRequest r;
    r.set_container_id(run.container_id());
    r.set_absolute_path(path);
    r.set_delete_protection(true);
    return agent->Call(&docker::Docker::Stub::CreateContainerKeyFile, r);
  };
  // The expected path keeps its /proc prefix although that entry is itself a link, so the root is
  // taken as a fixed starting point and just the part below it is resolved. In the escape case
  // three steps up from /proc/1234/root already reach the host's root and the fourth stays there,
  // so the file would be found without containment.
  struct Case {
    const char* name;
    std::string path;
    std::string want_call;  // empty: refused before the library
  } cases[] = {
      {"a file of the container", busybox, busybox},
      {"its own link to its root", root + "/hostroot/bin/busybox", busybox},
      {"escapes the root", root + "/../../../.." + host_file, ""},
      {"a host file through its link to its root", root + "/hostroot" + host_file, ""},
      {"the host's own path", host_file, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->ClearCalls();
    st = key(c.path);
    if (c.want_call.empty()) {
      EXPECT_EQ(st.error_message(), kInvalidPath);
      EXPECT_EQ(agent->Calls(), "");
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message() << agent->Log();
      EXPECT_EQ(agent->Calls(), "qumar_file_add_container_policy_by_file(\"" + c.want_call + "\", 1) = 0\n");
    }
  }

  agent->ClearCalls();
  docker::CreateContainerProcRequest proc;
  proc.set_container_id(run.container_id());
  proc.set_absolute_path(busybox);
  st = agent->Call(&docker::Docker::Stub::CreateContainerProc, proc);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(agent->Calls(), "qumar_exec_set_file_xattr(\"" + busybox + "\") = 0\n");

  // A stopped container has no process to see its root through.
  (void)Docker({"stop", "-t", "0", "px-sec-btrfs"});
  agent->ClearCalls();
  // The same path was accepted while the container ran, so the refusal is due to the ended process
  // and not to the path.
  EXPECT_EQ(key(busybox).error_message(), kInvalidPath);
  EXPECT_EQ(agent->Calls(), "");
  (void)Docker({"rm", "-f", "px-sec-btrfs"});
}

// A run without a name and an install without an image are refused before
// the engine is asked anything.
TEST_F(AgentDockerTest, MissingNameOrImageIsRefused) {
  auto agent = StartAgent();
  const std::string kInvalidParams = "错误码: 1000001. 错误信息: 入参错误";
  // Other tests' agents make containers on this engine meanwhile: one
  // made by this request would carry its mark.
  const std::string mark = "PX_PROBE=" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  auto run = RunReq("");
  run.add_env(mark);
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::RunContainer, run).error_message(), kInvalidParams);
  std::vector<std::string> envs = {"inspect", "--format", "{{.Config.Env}}"};
  std::istringstream ids(Docker({"ps", "-aq", "--no-trunc", "--filter", "label=is_high_availability"}));
  for (std::string id; ids >> id;) envs.push_back(id);
  // The first three entries are the command and its format, so a size above 3 means that at least
  // one id was found. With none, docker inspect would fail for lack of an argument, and there
  // would be nothing to search.
  if (envs.size() > 3) EXPECT_THAT(Docker(envs), Not(HasSubstr(mark))) << "no container was made";
  EXPECT_EQ(agent->Call(&docker::Docker::Stub::Install, docker::InstallRequest()).error_message(), kInvalidParams);
  EXPECT_THAT(agent->Log(), HasSubstr("docker create container error: name cannot be empty"));
  EXPECT_THAT(agent->Log(), HasSubstr("docker pull image error: image cannot be empty"));
}

}  // namespace
