// The server program's start-up from its command line and configuration file.
#include <gtest/gtest.h>

#include <signal.h>

#include "pkg/utils/command.h"
#include "tests/support/https.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

std::string ServerBinary() { return testsupport::BinaryDir() + "/cmd/server/server"; }

constexpr char kMinimal[] = R"(
Server: {Port: "0"}
Token: {SigningKey: test-signing-key}
Password: {Salt: test-salt, InitialPasswords: {admin: Secret-admin-1, securitor: s, auditor: a}}
)";

TEST(ServerStartupTest, ConfigurationFailuresEndBeforeAnyLogLine) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string yaml;  // empty: no file at all
    std::string arg;   // the --config value; default: the file in dir
    std::string want_stderr;
  } cases[] = {
      {"missing file", "", dir / "none.yaml", "Not Found"},
      {"bare file name", kMinimal, "config.yaml", "Not Found"},
      {"level as a word", std::string(kMinimal) + "Log: {Level: info}\n", "", "Log.Level"},
      {"empty signing key", "Password: {Salt: s}\n", "", "Token.SigningKey"},
  };
  for (const auto& c : cases) {
    std::string path = c.yaml.empty() ? "" : dir.Write("config.yaml", c.yaml);
    std::string arg = c.arg.empty() ? path : c.arg;
    auto r = utils::RunCommand({ServerBinary(), "--config", arg}, {.timeout = std::chrono::seconds(20), .dir = dir.path()});
    ASSERT_TRUE(r.Ok()) << r.Message();
    EXPECT_NE(r->exit_code, 0) << c.name;
    EXPECT_EQ(r->out, "") << c.name;  // nothing logged
    EXPECT_NE(r->err.find(c.want_stderr), std::string::npos) << c.name << ": " << r->err;
  }
}

TEST(ServerStartupTest, DefaultConfigPathAndSecretsNeverLogged) {
  TempDir dir;
  auto cert = testsupport::MakeTestCert(dir);
  std::string yaml = std::string(kMinimal) + "Log: {Level: -1}\n";
  yaml.replace(yaml.find("Server: {Port: \"0\"}"), std::string("Server: {Port: \"0\"}").size(),
               "Server: {Port: \"0\", CertFile: " + cert.cert + ", CertKeyFile: " + cert.key + "}");
  dir.Write("config/config.yaml", yaml);
  testsupport::Process server({ServerBinary()}, dir / "out", dir / "err", dir.path().string());
  ASSERT_TRUE(server.WaitForOutput("HTTPS server listening", std::chrono::seconds(60))) << server.Out() << server.Err();
  server.Signal(SIGINT);
  auto status = server.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string out = server.Out();
  for (const char* secret : {"test-signing-key", "test-salt", "Secret-admin-1"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_NE(out.find("\tINFO\t"), std::string::npos) << out << server.Err();
}

}  // namespace
