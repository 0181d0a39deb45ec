// The agent program on 127.0.0.1: configuration failures, mutual TLS, the
// call chain in a real process, reflection by mode, and the graceful stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "pkg/proto/docker/docker.grpc.pb.h"
#include "pkg/proto/node/node.grpc.pb.h"
#include "pkg/rpcserver/testdata/echo.grpc.pb.h"
#include "pkg/utils/command.h"
#include "tests/support/agent_process.h"
#include "tests/support/grpc_client.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

// Starts the agent as a child process and judges it from outside: by its answers over TLS, its two
// output streams and the way it ends. A typical test writes a YAML file with Config, starts a
// process on it, waits until the port listens and then calls through Client. Config also picks the
// port that Client uses, so it has to come first. The certificates are made once for the suite,
// while the directory and the port belong to a single test.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::AgentProcess;
using testsupport::FreePort;
using testsupport::Listening;
using testsupport::ReadFile;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

std::string AgentBinary() { return testsupport::BinaryDir() + "/cmd/agent/agent"; }
// A variant of the agent that also offers the Echo service, for tests that need a call to be slow
// or to throw.
std::string TesteeBinary() { return testsupport::BinaryDir() + "/tests/agent_testee"; }

// Holds what the tests share: certificates for the whole suite, and for a single test the
// directory and port that Config fills and Client reads.
class AgentTest : public ::testing::Test {
 protected:
  // Runs once before the first test. GoogleTest makes a new fixture object for each test, so what
  // is created here has to live in static members.
  static void SetUpTestSuite() {
    certs_dir_ = new TempDir();
    certs_ = testsupport::MakeTestCerts(certs_dir_->path().string());
  }
  static void TearDownTestSuite() { delete certs_dir_; }

  // A complete configuration on a free port; `extra` adds or overrides
  // top-level keys.
  std::string Config(const std::string& extra = "", bool with_ca = true) {
    // Config has this side effect besides its result: a later call moves port_, and channels made
    // afterwards go to the new port.
    port_ = FreePort();
    // The extra text lands between two top-level keys, so it has to consist of complete lines that
    // end in a newline.
    std::string yaml = "Name: pelarix-agent\nListenOn: 127.0.0.1:" + std::to_string(port_) + "\n" + extra + R"(
Server: {IP: 127.0.0.1, Port: "1"}
Docker: {Disk: /dev/null}
Registry: {host: registry.local, username: u, password: p}
Cert:
  CertFile: )" + certs_.agent_crt +
                       R"(
  CertKeyFile: )" + certs_.agent_key +
                       R"(
  ClientCertFile: )" + certs_.client_crt +
                       R"(
  ClientCertKeyFile: )" +
                       certs_.client_key + "\n" + (with_ca ? "  ClientCAFile: " + certs_.ca + "\n" : "") + R"(
Commands: []
CriNameList: []
PrivilegedContainer: []
HostNetworkContainer: []
InitEntrypointsContainer: []
)";
    // The file name is fixed, so a second call in the same test overwrites the first
    // configuration, and a path returned earlier then names the new text.
    return dir_.Write("agent.yaml", yaml);
  }

  // Without a certificate the channel still checks the agent's own certificate against the
  // authority; it just has none of its own to offer.
  std::shared_ptr<grpc::Channel> Client(bool with_cert = true) {
    return with_cert ? testsupport::TlsChannel(port_, certs_.ca, certs_.client_crt, certs_.client_key)
                     : testsupport::TlsChannel(port_, certs_.ca);
  }

  // A channel whose connection is made, so that a call on it goes out at
  // once instead of waiting for a handshake on a loaded machine.
  std::shared_ptr<grpc::Channel> Connected() {
    auto channel = Client();
    // gRPC connects a channel on first use, so a finished Ping proves that the handshake is done.
    EXPECT_TRUE(Ping(channel).ok());
    return channel;
  }

  static grpc::Status Ping(const std::shared_ptr<grpc::Channel>& ch, std::string* pong = nullptr) {
    auto stub = node::Node::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    node::Request req;
    node::Response resp;
    auto st = stub->Ping(&ctx, req, &resp);
    // The text is copied even when the call failed, in which case it is empty; the status is what
    // tells success.
    if (pong) *pong = resp.pong();
    return st;
  }

  // Say of the testee's test service: answers `text` after sleep_ms, or
  // throws when asked to; on `channel` when given.
  grpc::Status Say(const std::string& text, int sleep_ms, bool throw_error = false,
                   std::shared_ptr<grpc::Channel> channel = nullptr) {
    auto stub = rpctest::Echo::NewStub(channel ? channel : Client());
    grpc::ClientContext ctx;
    // Longer than the longest sleep asked for here, 8 s, so a call that ends early was ended by
    // the agent's side and not by this deadline.
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    rpctest::SayRequest req;
    req.set_text(text);
    req.set_sleep_ms(sleep_ms);
    req.set_throw_error(throw_error);
    rpctest::SayReply resp;
    return stub->Say(&ctx, req, &resp);
  }

  static TempDir* certs_dir_;
  static testsupport::TestCerts certs_;
  TempDir dir_;
  int port_ = 0;
};
TempDir* AgentTest::certs_dir_;
testsupport::TestCerts AgentTest::certs_;

TEST_F(AgentTest, ConfigurationFailuresEndTheStart) {
  std::string good = ReadFile(Config());
  // Drops the line from the match to just before its newline, leaving an empty line that YAML
  // ignores. The expectation catches a key that is no longer in the sample text, which would
  // otherwise leave a row testing a good configuration.
  auto without = [&](const std::string& line) {
    std::string text = good;
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  // Most rows take one required key out of a good configuration and expect the message to quote
  // that key, with its parent for nested ones, as in "Server.IP". The rest give a value out of
  // range, text that does not parse, a wrong extension and a path without a file.
  struct Case {
    const char* name;
    std::string file;  // below the test's directory
    std::string text;  // empty: no file at all
    std::string want;
  } cases[] = {
      {"no Name", "agent.yaml", without("Name: pelarix-agent"), "\"Name\""},
      {"no ListenOn", "agent.yaml", without("ListenOn:"), "\"ListenOn\""},
      {"no Server.IP", "agent.yaml", std::regex_replace(good, std::regex("IP: 127.0.0.1, "), ""), "\"Server.IP\""},
      {"no Docker.Disk", "agent.yaml", std::regex_replace(good, std::regex("Disk: /dev/null"), ""), "\"Docker.Disk\""},
      {"no Registry host", "agent.yaml", std::regex_replace(good, std::regex("host: registry.local, "), ""),
       "\"Registry.host\""},
      {"no CertFile", "agent.yaml", without("  CertFile:"), "\"Cert.CertFile\""},
      {"no CertKeyFile", "agent.yaml", without("  CertKeyFile:"), "\"Cert.CertKeyFile\""},
      {"no ClientCertFile", "agent.yaml", without("  ClientCertFile:"), "\"Cert.ClientCertFile\""},
      {"no ClientCertKeyFile", "agent.yaml", without("  ClientCertKeyFile:"), "\"Cert.ClientCertKeyFile\""},
      {"no Commands", "agent.yaml", without("Commands:"), "\"Commands\""},
      {"no CriNameList", "agent.yaml", without("CriNameList:"), "\"CriNameList\""},
      {"no PrivilegedContainer", "agent.yaml", without("PrivilegedContainer:"), "\"PrivilegedContainer\""},
      {"no HostNetworkContainer", "agent.yaml", without("HostNetworkContainer:"), "\"HostNetworkContainer\""},
      {"no InitEntrypointsContainer", "agent.yaml", without("InitEntrypointsContainer:"),
       "\"InitEntrypointsContainer\""},
      {"unknown Mode", "agent.yaml", good + "Mode: prod\n", "\"Mode\""},
      {"CpuThreshold too high", "agent.yaml", good + "CpuThreshold: 1000\n", "\"CpuThreshold\""},
      {"not YAML", "agent.yaml", "Name: [unclosed\n", "yaml"},
      {".conf file", "agent.conf", good, "unrecognized file type"},
      {"no file", "missing.yaml", "", "missing.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / c.file;
    // Most rows share the name agent.yaml, so the file of the previous row has to go before this
    // one is written.
    std::filesystem::remove(path);
    if (!c.text.empty()) dir_.Write(c.file, c.text);
    AgentProcess agent(AgentBinary(), dir_.path().string(), path);
    // The process must end by itself: one that accepted the bad configuration would go on serving
    // and fail this wait.
    ASSERT_TRUE(agent.Wait(20s));
    EXPECT_TRUE(WIFEXITED(agent.status()) && WEXITSTATUS(agent.status()) != 0);
    EXPECT_THAT(agent.Err(), ::testing::StartsWith("error: config file " + path + ", "));
    EXPECT_THAT(agent.Err(), HasSubstr(c.want));
    // Configuration errors go to standard error, and an empty standard output shows that the start
    // got no further.
    EXPECT_EQ(agent.Out(), "") << "nothing was started";
  }
}

TEST_F(AgentTest, PingOverMutualTlsOnlyForClientsOfTheTrustedAuthority) {
  // The same checks run for two sources of trust: the ClientCAFile setting, and, when that is left
  // out, the root file named by SSL_CERT_FILE.
  struct Setup {
    const char* name;
    bool ca_setting;
    std::vector<std::string> env;
  } setups[] = {
      {"CA bundle setting", true, {}},
      {"host's trusted roots", false, {"SSL_CERT_FILE=" + certs_.ca}},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    AgentProcess agent(AgentBinary(), dir_.path().string(), Config("", s.ca_setting), s.env);
    ASSERT_TRUE(agent.WaitListening(port_)) << agent.Out() << agent.Err();

    std::string pong;
    auto st = Ping(Client(), &pong);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(pong, "pong");
    EXPECT_FALSE(Ping(Client(false)).ok()) << "a client without a certificate";
    EXPECT_FALSE(Ping(testsupport::TlsChannel(port_, certs_.ca, certs_.other_client_crt, certs_.other_client_key)).ok())
        << "a client certificate of another authority";
    // Every node holds an agent key pair of the trusted authority: made for
    // server use only, it must not open calls on another node's agent.
    EXPECT_FALSE(Ping(testsupport::TlsChannel(port_, certs_.ca, certs_.agent_crt, certs_.agent_key)).ok())
        << "an agent's own certificate as a client";

    // Only the accepted Ping reached the call log, its request in plain JSON.
    std::string out = agent.Out();
    EXPECT_THAT(out, HasSubstr("Starting pelarix rpc server at 127.0.0.1:" + std::to_string(port_) + "...\n"));
    auto first = out.find(" - /node.Node/Ping - {}");
    EXPECT_NE(first, std::string::npos) << out;
    // The method path takes offsets 3 to 17 of the text found above, so a search from offset 20 is
    // past it and can only hit another call's entry.
    EXPECT_EQ(out.find("/node.Node/Ping", first + 20), std::string::npos) << "refused clients reached no call";
  }
}

TEST_F(AgentTest, TheSampleConfigurationServesPing) {
  std::string text = ReadFile(testsupport::SourceDir() + "/config/agent.yaml");
  // Config is not used here, so port_ has to be set by hand for Client to find the agent.
  port_ = FreePort();
  // Ends in a slash because the pattern below replaces the slash as well. The file names after it
  // stay as in the sample, so the generated certificates must carry the same names.
  std::string certs = std::filesystem::path(certs_.ca).parent_path().string() + "/";
  text = std::regex_replace(text, std::regex("config/certs/"), certs);
  // The sample's address is swapped for loopback and a free port, which keeps the test from
  // clashing with another listener on the machine.
  text = std::regex_replace(text, std::regex("0\\.0\\.0\\.0:12380"), "127.0.0.1:" + std::to_string(port_));
  AgentProcess agent(AgentBinary(), dir_.path().string(), dir_.Write("agent.yaml", text));
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Out() << agent.Err();
  std::string pong;
  EXPECT_TRUE(Ping(Client(), &pong).ok());
  EXPECT_EQ(pong, "pong");
}

// The resident memory of a process, in bytes.
size_t Rss(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  // The kernel gives the value in KiB after the six characters of "VmRSS:". For "VmRSS: 2048 kB"
  // the conversion skips the blanks, stops at the unit and yields 2048 * 1024 = 2097152. A status
  // without that line gives 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A burst of large requests makes short call-log lines, and the agent gives
// the burst's memory back when it is over.
TEST_F(AgentTest, LargeRequestsMakeShortLogLinesAndTheirMemoryComesBack) {
  // All 400 calls of the burst have to succeed, so both the call timeout and the CPU threshold are
  // set to 0 for this run.
  AgentProcess agent(AgentBinary(), dir_.path().string(), Config("Timeout: 0\nCpuThreshold: 0\n"));
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
  auto channel = Connected();
  // Taken after the first call, so that the memory of the connection and of a first request is
  // already part of the baseline.
  const size_t before = Rss(agent.pid());
  // One MiB stays below gRPC's default limit of 4 MiB for a received message, so the calls are not
  // refused for their size.
  const std::string large(1 << 20, 'p');
  constexpr int kCallers = 16, kCalls = 25;
  std::vector<std::future<int>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The threads borrow the channel and the large string by reference. That holds because the
    // futures are waited for before either goes out of scope.
    callers.push_back(std::async(std::launch::async, [&] {
      auto stub = node::Node::NewStub(channel);
      int ok = 0;
      for (int n = 0; n < kCalls; ++n) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
        node::Request req;
        req.set_ping(large);
        node::Response resp;
        if (stub->Ping(&ctx, req, &resp).ok()) ++ok;
      }
      return ok;
    }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), kCalls);

  std::string out = agent.Out();
  // The bound is 16 * 25 * 8192 = 3276800 bytes, against 400 MiB of request data. Allowing 8 KiB a
  // call leaves as much room for the rest of a line as for the request.
  EXPECT_LT(out.size(), size_t{kCallers} * kCalls * 8192) << "each call's line shows 4 KiB of its request at most";
  EXPECT_THAT(out, HasSubstr("...(request cut)"));
#if defined(__SANITIZE_ADDRESS__)
  // Placed after the log checks, so those still count in a sanitizer build and just the memory
  // comparison is left out.
  GTEST_SKIP() << "the address sanitizer keeps freed memory in quarantine";
#endif
  const size_t after = Rss(agent.pid());
  // The margin of 32 MiB allows for ordinary growth, yet it is far below the 400 MiB that passed
  // through the agent.
  EXPECT_LT(after, before + (32u << 20)) << "before the burst " << before << " bytes, after it " << after;
}

TEST_F(AgentTest, ACallWithoutAnEngineFailsAndLogsItsRequestWithEnvironmentValuesHidden) {
  // No engine behind the socket: the run fails, and its request is logged
  // with the environment's values hidden.
  AgentProcess agent(AgentBinary(), dir_.path().string(), Config(),
                     {"DOCKER_HOST=unix://" + (dir_ / "no-engine.sock")});
  // The agent must come up even though its engine cannot be reached; the failure belongs to the
  // call that needs the engine.
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
  auto stub = docker::Docker::NewStub(Client());
  grpc::ClientContext ctx;
  docker::RunContainerRequest req;
  req.set_name("web");
  req.add_env("TOKEN=do-not-log-me");
  docker::RunContainerResponse resp;
  auto st = stub->RunContainer(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), HasSubstr("Cannot connect to the Docker daemon"));
  // The backslashes are part of the expected output, since the request appears in the log with its
  // quotes escaped. The variable's name stays readable and its value is replaced.
  EXPECT_THAT(agent.Out(), HasSubstr(R"(\"env\":[\"TOKEN=******\"])"));
  EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("do-not-log-me")));
}

TEST_F(AgentTest, DeadlineAndRecoveryInARealProcess) {
  // The limit of 500 ms lies well below the 3000 ms of work, while the client itself would wait 20
  // s. A deadline error can therefore only come from the agent.
  AgentProcess agent(TesteeBinary(), dir_.path().string(), Config("Timeout: 500\n"));
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
  auto start = Clock::now();
  auto st = Say("slow work", 3000);
  auto took = Clock::now() - start;
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_GE(took, 500ms);
  // Any answer before the work's own length came from the deadline.
  EXPECT_LT(took, 3000ms) << "answered at the deadline, not when the work ended";
  // Read right after the early answer, while the handler should still be sleeping, so its closing
  // line must not be there yet.
  EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("worked on slow work")));
  // Answering at the deadline does not cancel the handler. The loop polls for up to 10 s until the
  // handler has written its line, and leaves early once it has.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (agent.Out().find("worked on slow work") != std::string::npos) break;
  EXPECT_THAT(agent.Out(), HasSubstr("worked on slow work")) << "the work ran on to its end";

  // An exception in a handler must turn into an error for that one call, with the exception's text
  // in the message, and the two calls after it show that the process survived.
  st = Say("x", 0, true);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "boom: x");
  EXPECT_TRUE(Say("still here", 0).ok()) << "the agent keeps serving";
  EXPECT_TRUE(Ping(Client()).ok());
}

TEST_F(AgentTest, ReflectionOnlyInDevAndTestModes) {
  // Written as raw bytes and sent with RawStreamOnce, so the test needs no generated code for the
  // reflection service.
  const std::string kListServices("\x3a\x01*", 3);  // ServerReflectionRequest{list_services: "*"}
  struct Case {
    const char* mode;
    bool reflection;
  } cases[] = {{"dev", true}, {"test", true}, {"rt", false}, {"pre", false}, {"pro", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AgentProcess agent(AgentBinary(), dir_.path().string(), Config(std::string("Mode: ") + c.mode + "\n"));
    ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
    std::string reply;
    auto st = testsupport::RawStreamOnce(Client(), "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                         kListServices, &reply);
    // The stream succeeds exactly where reflection is expected; in the other modes the call itself
    // has to fail.
    EXPECT_EQ(st.ok(), c.reflection) << st.error_message();
    if (c.reflection) {
      for (const char* svc : {"node.Node", "docker.Docker", "export.Export", "container_volume.ContainerVolume"})
        EXPECT_THAT(reply, HasSubstr(svc));
    }
    // Asked in all five modes, this also shows that a refused reflection call does not come from a
    // server that is down.
    EXPECT_TRUE(testsupport::RawUnary(Client(), "/grpc.health.v1.Health/Check", "", &reply).ok())
        << "health is on by default";
  }
}

TEST_F(AgentTest, SigtermLetsRunningCallsFinishThenExits) {
  AgentProcess agent(TesteeBinary(), dir_.path().string(),
                     Config("Timeout: 5000\nShutdown: {WrapUpTime: 100ms, WaitTime: 4s}\n"));
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
  // Connected beforehand, so that the 300 ms below are spent inside the call and not on a
  // handshake; otherwise the signal could arrive before the call.
  auto connected = Connected();
  auto running = std::async(std::launch::async, [&] { return Say("finishing", 1200, false, connected); });
  std::this_thread::sleep_for(300ms);  // the call is under way
  agent.Signal(SIGTERM);
  EXPECT_TRUE(running.get().ok()) << "the running call finished";
  ASSERT_TRUE(agent.Wait(10s));
  // A clean stop is a normal exit with status 0, in contrast to the next test, where the process
  // dies by a signal.
  EXPECT_TRUE(WIFEXITED(agent.status()) && WEXITSTATUS(agent.status()) == 0) << agent.status();
  EXPECT_THAT(agent.Out(), HasSubstr("Got signal 15, shutting down..."));
  EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("Still alive")));
  EXPECT_FALSE(Listening(port_));
}

TEST_F(AgentTest, StillAliveAfterWaitTimeIsKilled) {
  AgentProcess agent(TesteeBinary(), dir_.path().string(),
                     Config("Timeout: 0\nShutdown: {WrapUpTime: 50ms, WaitTime: 1s}\n"));
  ASSERT_TRUE(agent.WaitListening(port_)) << agent.Err();
  auto connected = Connected();
  auto stuck = std::async(std::launch::async, [&] { return Say("stuck", 8000, false, connected); });
  std::this_thread::sleep_for(300ms);  // the call is under way
  auto start = Clock::now();
  agent.Signal(SIGINT);
  ASSERT_TRUE(agent.Wait(6s));
  // About 7.7 s of the call are left when the signal is sent, so an end within 3 s shows that the
  // process did not wait for it.
  EXPECT_LT(Clock::now() - start, 3s);
  // The process ends by the very signal it was sent, so its parent sees a death by SIGINT and not
  // an exit code.
  EXPECT_TRUE(WIFSIGNALED(agent.status()) && WTERMSIG(agent.status()) == SIGINT) << agent.status();
  EXPECT_THAT(agent.Out(), HasSubstr("Got signal 2, shutting down..."));
  EXPECT_THAT(agent.Out(), HasSubstr("Still alive after 1s, going to force kill the process..."));
  // The connection breaks with the process, so the client gets an error; get also waits for the
  // calling thread before the test ends.
  EXPECT_FALSE(stuck.get().ok());
}

TEST_F(AgentTest, RefusesToStartWithoutUsableKeyMaterialOrTheLibrary) {
  // A certificate that cannot be loaded ends the start with its reason.
  std::string config = Config();
  std::string text = ReadFile(config);
  // The pattern also matches inside ClientCertKeyFile, so both key settings name the missing file.
  // It stops at the end of a line because the dot does not match a newline.
  text = std::regex_replace(text, std::regex("CertKeyFile: .*"), "CertKeyFile: " + (dir_ / "missing.key"));
  // Written under the name that Config used, so the path in config now leads to the changed text.
  dir_.Write("agent.yaml", text);
  {
    AgentProcess agent(AgentBinary(), dir_.path().string(), config);
    ASSERT_TRUE(agent.Wait(20s));
    EXPECT_NE(WEXITSTATUS(agent.status()), 0);
    // The configuration itself is valid here, so this failure appears on standard output, unlike
    // the configuration errors, which go to standard error.
    EXPECT_THAT(agent.Out(), HasSubstr("load key pair: open " + (dir_ / "missing.key")));
    EXPECT_THAT(agent.Out(), ::testing::Not(HasSubstr("Starting pelarix rpc server")));
  }

  // A copy of the program away from the build, on a host without the
  // security module's library, does not start at all.
  std::filesystem::copy_file(AgentBinary(), dir_ / "agent");
  // Config is called again because agent.yaml still names the missing key, and the start would
  // otherwise fail for that reason and not for the library.
  AgentProcess agent(dir_ / "agent", dir_.path().string(), Config());
  ASSERT_TRUE(agent.Wait(20s));
  EXPECT_NE(WEXITSTATUS(agent.status()), 0);
  EXPECT_THAT(agent.Err(), HasSubstr("libqumar_utils.so.0"));
}

}  // namespace
