/*
 * Runs small YAML texts through Decode and, for most checks, Validate, then looks at the resulting
 * settings or at the key a refusal names. The cases cover defaults, per-method timeouts, refused
 * values and the modes that allow reflection.
 */
#include "pkg/rpcserver/conf.h"

#include <gtest/gtest.h>

namespace rpcserver {
namespace {

// A decoding failure is recorded with EXPECT, so the test goes on with whatever was filled in.
// Validate is left to the caller, which lets the refusal cases decode cleanly and fail only there.
RpcServerConf Decode(const std::string& yaml) {
  RpcServerConf c;
  auto st = config::DecodeDocument(YAML::Load(yaml), c);
  EXPECT_TRUE(st.Ok()) << st.Message();
  return c;
}

TEST(RpcServerConfTest, DefaultsOfEveryKeyThatHasOne) {
  auto c = Decode("Name: agent\nListenOn: 127.0.0.1:0\n");
  // This must come before the checks below: Log.ServiceName is still empty after decoding and
  // takes the value "agent" only here.
  ASSERT_TRUE(c.Validate().Ok());
  EXPECT_EQ(c.Mode, "pro");
  EXPECT_EQ(c.Timeout, 2000);
  EXPECT_EQ(c.CpuThreshold, 900);
  EXPECT_TRUE(c.Health);
  EXPECT_TRUE(c.Middlewares.Recover && c.Middlewares.Stat && c.Middlewares.Breaker);
  EXPECT_EQ(c.Middlewares.StatConf.SlowThreshold, std::chrono::milliseconds(500));
  EXPECT_EQ(c.Shutdown.WrapUpTime, std::chrono::seconds(1));
  EXPECT_EQ(c.Shutdown.WaitTime, std::chrono::milliseconds(5500));
  EXPECT_EQ(c.Log.ServiceName, "agent");
  EXPECT_EQ(c.Log.Mode, "console");
  EXPECT_EQ(c.Log.Encoding, "json");
  EXPECT_EQ(c.Log.StackCooldownMillis, 100);
  EXPECT_FALSE(c.ReflectionMode());
}

TEST(RpcServerConfTest, MethodTimeoutsReplaceTimeoutForTheirMethod) {
  auto c = Decode(R"(
Name: a
ListenOn: :1
Timeout: 300
MethodTimeouts:
  - {FullMethod: /docker.Docker/Install, Timeout: 10m}
  - {FullMethod: /node.Node/Ping, Timeout: 0}
)");
  ASSERT_TRUE(c.Validate().Ok());
  EXPECT_EQ(c.TimeoutFor("/docker.Docker/Install"), std::chrono::minutes(10));
  // The explicit zero has to win over the general 300 ms. A lookup that took zero for "not set"
  // would return 300 here.
  EXPECT_EQ(c.TimeoutFor("/node.Node/Ping").count(), 0);
  EXPECT_EQ(c.TimeoutFor("/docker.Docker/RunContainer"), std::chrono::milliseconds(300));
}

TEST(RpcServerConfTest, ValuesOutsideTheirChoicesAreRefusedByKey) {
  // The quotes are part of the wanted text: "\"Mode\"" does not match a message about "Log.Mode",
  // so a refusal for the wrong key fails the test. The large MaxSize of 9000000000000 lies just
  // above the limit of 8796093022207 MiB, past which the byte count would overflow.
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"Mode: prod", "\"Mode\""},
      {"Log: {Mode: syslog}", "\"Log.Mode\""},
      {"Log: {Encoding: xml}", "\"Log.Encoding\""},
      {"Log: {Level: warn}", "\"Log.Level\""},
      {"Log: {Rotation: hourly}", "\"Log.Rotation\""},
      {"Log: {MaxSize: -1}", "\"Log.MaxSize\""},
      {"Log: {MaxSize: 9000000000000}", "\"Log.MaxSize\""},
      {"Log: {MaxBackups: -2}", "\"Log.MaxBackups\""},
      {"Log: {KeepDays: 40000}", "\"Log.KeepDays\""},
      {"Log: {FileTimeFormat: 2006/01/02}", "\"Log.FileTimeFormat\""},
      {"CpuThreshold: 1000", "\"CpuThreshold\""},
      {"CpuThreshold: -1", "\"CpuThreshold\""},
      {"Timeout: -5", "\"Timeout\""},
      {"Auth: true", "empty redis host"},
      {"Auth: true\nRedis: {Host: h:1}", "empty redis key"},
      {"MethodTimeouts: [{Timeout: 1s}]", "FullMethod"},
  };
  for (const auto& c : cases) {
    // Each fragment is added to an otherwise valid document, so the refusal can only come from the
    // fragment.
    auto conf = Decode("Name: a\nListenOn: :1\n" + c.yaml + "\n");
    auto st = conf.Validate();
    EXPECT_FALSE(st.Ok()) << c.yaml;
    EXPECT_TRUE(st.Contains(c.want)) << c.yaml << " -> " << st.Message();
  }
  for (const char* mode : {"dev", "test"}) EXPECT_TRUE(Decode(std::string("Mode: ") + mode).ReflectionMode());
  for (const char* mode : {"rt", "pre", "pro"}) EXPECT_FALSE(Decode(std::string("Mode: ") + mode).ReflectionMode());
}

}  // namespace
}  // namespace rpcserver
