/*
 * Checks that Load turns a configuration file into a Config, whichever text format it is in. One
 * record is written out as YAML, JSON and TOML, and each is loaded from a temporary directory and
 * held against the same expected values, including some that no text contains. Further tests cover
 * JSON that must be refused and keys spelled in one letter case throughout. Each test has its own
 * directory, and the loops load into a fresh Config each time.
 */
#include "internal/agent/config/config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace agent::config {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// ClientCAFile is left out, as are Mode, CpuThreshold and Log, because the test below expects
// values for them that don't come from the text. Port is quoted so that it is a string, not a
// number.
constexpr char kYAML[] = R"(
Name: pelarix-agent
ListenOn: 0.0.0.0:12380
Timeout: 3000
MethodTimeouts:
  - FullMethod: /docker.Docker/Install
    Timeout: 10m
Server: {IP: 10.0.0.1, Port: "18099"}
Docker: {Disk: /dev/sda}
Registry: {host: reg.local, username: u, password: p}
Cert:
  CertFile: a.crt
  CertKeyFile: a.key
  ClientCertFile: c.crt
  ClientCertKeyFile: c.key
Commands: [/bin/sh]
CriNameList: [sys]
PrivilegedContainer: []
HostNetworkContainer: [net1, net2]
InitEntrypointsContainer: []
)";

constexpr char kJSON[] = R"({
  "Name": "pelarix-agent", "ListenOn": "0.0.0.0:12380", "Timeout": 3000,
  "MethodTimeouts": [{"FullMethod": "/docker.Docker/Install", "Timeout": "10m"}],
  "Server": {"IP": "10.0.0.1", "Port": "18099"}, "Docker": {"Disk": "/dev/sda"},
  "Registry": {"host": "reg.local", "username": "u", "password": "p"},
  "Cert": {"CertFile": "a.crt", "CertKeyFile": "a.key", "ClientCertFile": "c.crt", "ClientCertKeyFile": "c.key"},
  "Commands": ["/bin/sh"], "CriNameList": ["sys"], "PrivilegedContainer": [],
  "HostNetworkContainer": ["net1", "net2"], "InitEntrypointsContainer": []
})";

// The plain keys must stand before the first table header: in TOML a key after [Server] would
// belong to that table.
constexpr char kTOML[] = R"(
Name = "pelarix-agent"
ListenOn = "0.0.0.0:12380"
Timeout = 3000
Commands = ["/bin/sh"]
CriNameList = ["sys"]
PrivilegedContainer = []
HostNetworkContainer = ["net1", "net2"]
InitEntrypointsContainer = []
[[MethodTimeouts]]
FullMethod = "/docker.Docker/Install"
Timeout = "10m"
[Server]
IP = "10.0.0.1"
Port = "18099"
[Docker]
Disk = "/dev/sda"
[Registry]
host = "reg.local"
username = "u"
password = "p"
[Cert]
CertFile = "a.crt"
CertKeyFile = "a.key"
ClientCertFile = "c.crt"
ClientCertKeyFile = "c.key"
)";

TEST(AgentConfigTest, EveryFormatLoadsTheSameRecord) {
  TempDir dir;
  struct Case {
    const char* file;
    // The mixed-case endings .YML and .Toml show that the format is picked without regard to the
    // case of the extension.
    const char* text;
  } cases[] = {{"agent.yaml", kYAML}, {"agent.YML", kYAML}, {"agent.json", kJSON}, {"agent.Toml", kTOML}};
  for (const auto& c : cases) {
    // All cases share the same checks, so the trace names the file that failed.
    SCOPED_TRACE(c.file);
    Config cfg;
    auto st = Load(dir.Write(c.file, c.text), cfg);
    ASSERT_TRUE(st.Ok()) << st.Message();
    EXPECT_EQ(cfg.RpcServerConf.Name, "pelarix-agent");
    EXPECT_EQ(cfg.RpcServerConf.Timeout, 3000);
    // The method's own entry "10m" wins over the general Timeout of 3000.
    EXPECT_EQ(cfg.RpcServerConf.TimeoutFor("/docker.Docker/Install"), 10min);
    EXPECT_EQ(cfg.RpcServerConf.Mode, "pro") << "framework defaults are filled";
    EXPECT_EQ(cfg.RpcServerConf.CpuThreshold, 900);
    // No text has a Log section, yet the service name is expected to equal Name.
    EXPECT_EQ(cfg.RpcServerConf.Log.ServiceName, "pelarix-agent");
    EXPECT_EQ(cfg.Server.IP, "10.0.0.1");
    EXPECT_EQ(cfg.Server.Port, "18099");
    EXPECT_EQ(cfg.Docker.Disk, "/dev/sda");
    EXPECT_EQ(cfg.Registry.Host, "reg.local");
    EXPECT_EQ(cfg.Registry.Password, "p");
    EXPECT_EQ(cfg.Cert.CertKeyFile, "a.key");
    EXPECT_EQ(cfg.Cert.ClientCAFile, "") << "optional";
    // The key is CriNameList, the field it fills is CriList.
    EXPECT_EQ(cfg.CriList, std::vector<std::string>{"sys"});
    EXPECT_EQ(cfg.HostNetworkContainer, (std::vector<std::string>{"net1", "net2"}));
    EXPECT_TRUE(cfg.PrivilegedContainer.empty());
  }
}

// A JSON file is read like any other JSON text: one nested past the depth
// limit is refused with a reason instead of taking the stack.
TEST(AgentConfigTest, AJSONFileTooDeepIsRefused) {
  TempDir dir;
  Config cfg;
  auto st = Load(dir.Write("agent.json", std::string(100000, '[') + std::string(100000, ']')), cfg);
  EXPECT_FALSE(st.Ok());
  EXPECT_EQ(st.Message(), "exceeded max depth");
  // Cut off after the colon, so the object has neither a value nor an end.
  EXPECT_FALSE(Load(dir.Write("broken.json", "{\"Name\": "), cfg).Ok());
}

TEST(AgentConfigTest, KeysInAnyLetterCase) {
  TempDir dir;
  const char* docs[] = {
      R"(
name: a
listenon: 127.0.0.1:1
middlewares: {statconf: {slowthreshold: 1s}}
server: {ip: 10.0.0.9, port: "1"}
docker: {disk: /dev/vda}
registry: {host: h, username: u, password: p}
cert: {certfile: a, certkeyfile: b, clientcertfile: c, clientcertkeyfile: d, clientcafile: ca.pem}
commands: []
crinamelist: []
privilegedcontainer: []
hostnetworkcontainer: []
initentrypointscontainer: []
)",
      R"(
NAME: a
LISTENON: 127.0.0.1:1
MIDDLEWARES: {STATCONF: {SLOWTHRESHOLD: 1s}}
SERVER: {IP: 10.0.0.9, PORT: "1"}
DOCKER: {DISK: /dev/vda}
REGISTRY: {HOST: h, USERNAME: u, PASSWORD: p}
CERT: {CERTFILE: a, CERTKEYFILE: b, CLIENTCERTFILE: c, CLIENTCERTKEYFILE: d, CLIENTCAFILE: ca.pem}
COMMANDS: []
CRINAMELIST: []
PRIVILEGEDCONTAINER: []
HOSTNETWORKCONTAINER: []
INITENTRYPOINTSCONTAINER: []
)",
  };
  for (const char* doc : docs) {
    Config cfg;
    auto st = Load(dir.Write("agent.yaml", doc), cfg);
    ASSERT_TRUE(st.Ok()) << st.Message();
    EXPECT_EQ(cfg.Server.IP, "10.0.0.9");
    EXPECT_EQ(cfg.Docker.Disk, "/dev/vda");
    EXPECT_EQ(cfg.Cert.ClientCAFile, "ca.pem");
    // Three levels deep, which shows that case is ignored in nested sections too, not only at the
    // top.
    EXPECT_EQ(cfg.RpcServerConf.Middlewares.StatConf.SlowThreshold, 1s);
  }
}

}  // namespace
}  // namespace agent::config
