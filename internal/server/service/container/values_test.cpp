// The value rules of a container's settings: what each accepts, and that
// every refusal is InvalidParams with one detail naming the value.
#include "internal/server/service/container/values.h"

#include <gtest/gtest.h>

#include <functional>

namespace server::service::container {
namespace {

using Check = std::function<Status()>;

// One row of a table test. The check is stored as a function and runs only inside Expect, so a row
// that fails is reported with its own label.
struct Case {
  const char* what;
  Check check;
  const char* named;  // nullptr: accepted; else a text the detail holds
};

// Runs the rows in order. An ASSERT that fails returns from this function, so the remaining rows
// of that table are not run; a failed EXPECT lets them go on.
void Expect(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Status st = c.check();
    // Accepted rows end here, because the steps below read the error that only a refusal carries.
    if (!c.named) {
      EXPECT_TRUE(st.Ok()) << c.what << ": " << st.Message();
      continue;
    }
    ASSERT_FALSE(st.Ok()) << c.what;
    // This has to hold before Coded() is dereferenced below, so a plain failure without a code
    // ends the table instead of crashing the test.
    ASSERT_NE(st.Coded(), nullptr) << c.what;
    EXPECT_EQ(st.Coded()->Code(), errcode::InvalidParams.Code()) << c.what;
    // Exactly one detail is required, which also makes the index 0 below valid.
    ASSERT_EQ(st.Coded()->Details().size(), 1u) << c.what;
    // The expected text may stand anywhere in the detail, so a short word such as "size" is enough
    // and the full wording can change without breaking the row.
    EXPECT_NE(st.Coded()->Details()[0].find(c.named), std::string::npos) << c.what << ": " << st.Coded()->Details()[0];
  }
}

TEST(ValueRulesTest, NamesLevelsAndAmounts) {
  // A valid base for the rows that alter one field. The values 1 and 5 are the two priorities at
  // the ends of their range; a 0 there would be refused, while it is fine for the other amounts.
  http_common::ContainerQuota quota{1, 5, 0, 0, 100, 0, 0, 0, 0, 0, 0};
  // Takes a pointer to a member, so one helper can spoil any field of the quota. The returned
  // lambda owns its changed copy, since it runs after this call has ended, and the base stays
  // valid for the next row.
  auto with = [quota](int64_t http_common::ContainerQuota::*field, int64_t v) {
    auto q = quota;
    q.*field = v;
    return [q] { return CheckQuota(q); };
  };
  using Q = http_common::ContainerQuota;
  // Limits are tried on both sides: 80 letters pass and 81 fail, levels 1 and 5 pass and 0 and 6
  // fail. The lowest int64_t shows that the extreme value is compared and printed like any other
  // negative one.
  Expect({
      {"a plain name", [] { return CheckContainerName("web-1.a_b"); }, nullptr},
      {"a path", [] { return CheckContainerName("../../../tmp/x"); }, "container name"},
      {"a command", [] { return CheckContainerName("a;id"); }, "container name"},
      {"an option", [] { return CheckContainerName("-rf"); }, "container name"},
      {"one letter", [] { return CheckContainerName("a"); }, "container name"},
      {"81 letters", [] { return CheckContainerName(std::string(81, 'a')); }, "container name"},
      {"80 letters", [] { return CheckContainerName(std::string(80, 'a')); }, nullptr},
      {"a template name with blanks", [] { return CheckTemplateName("web template 1"); }, nullptr},
      {"no template name", [] { return CheckTemplateName(""); }, "template name"},
      {"a template name with a line break", [] { return CheckTemplateName("a\nb"); }, "template name"},
      {"level 1", [] { return CheckLevel(1); }, nullptr},
      {"level 5", [] { return CheckLevel(5); }, nullptr},
      {"level 0", [] { return CheckLevel(0); }, "level"},
      {"level 6", [] { return CheckLevel(6); }, "level"},
      {"level 99", [] { return CheckLevel(99); }, "level"},
      {"level -1", [] { return CheckLevel(-1); }, "level"},
      {"level far below", [] { return CheckLevel(INT64_MIN); }, "level"},
      {"the quota", [quota] { return CheckQuota(quota); }, nullptr},
      {"cpu priority 0", with(&Q::CPUPriority, 0), "cpu_priority"},
      {"cpu priority 6", with(&Q::CPUPriority, 6), "cpu_priority"},
      {"disk priority -3", with(&Q::DiskPriority, -3), "disk_priority"},
      {"cpus -1", with(&Q::Cpus, -1), "cpus"},
      {"memory -100", with(&Q::MemoryLimit, -100), "memory_limit"},
      {"write iops -1", with(&Q::DeviceWriteIOps, -1), "device_write_iops"},
      {"softstop -1", [] { return CheckSoftstop(-1); }, "softstop"},
      {"root disk -1", [] { return CheckRootDisk(-1); }, "root_disk"},
  });
}

TEST(ValueRulesTest, HighAvailability) {
  // Builds the settings at once and captures them by value, so each row keeps its own after the
  // helper returns.
  auto ha = [](bool on, const char* type, int64_t number, int64_t interval) {
    http_common::HaConfig c;
    c.HaStatus = on;
    c.HaAlertType = type;
    c.HaRestartNumber = number;
    c.HaRestartTimeInterval = interval;
    return [c] { return CheckHaConfig(c); };
  };
  // Pairs of rows show what the switch changes: interval 0 is refused while on and accepted while
  // off. A negative number is refused in both states, and a restart number of 0 is valid even when
  // on.
  Expect({
      {"on and runnable", ha(true, "every", 3, 60), nullptr},
      {"no restart limit", ha(true, "only", 0, 60), nullptr},
      {"off with nothing set", ha(false, "", 0, 0), nullptr},
      {"an unknown alert type", ha(true, "never", 3, 60), "ha_alert_type"},
      {"interval 0", ha(true, "every", 3, 0), "ha_restart_time_interval"},
      {"restart number -1", ha(true, "every", -1, 60), "ha_restart_number"},
      {"restart number -1 while off", ha(false, "", -1, 0), "ha_restart_number"},
      {"interval -5 while off", ha(false, "", 0, -5), "ha_restart_time_interval"},
  });
}

TEST(ValueRulesTest, NamesPathsAndKeys) {
  // The key with NUL is built with an explicit length of 3; without it the string would stop after
  // "X" and be accepted. The two relative climbs differ in depth: "etc/../bin/sh" comes back to
  // the root and goes down again, while "/a/../../x" passes above it.
  Expect({
      {"no ipc", [] { return CheckIpcName(""); }, nullptr},
      {"an ipc name", [] { return CheckIpcName("shm-1"); }, nullptr},
      {"an ipc path", [] { return CheckIpcName("../../x;id"); }, "ipc name"},
      {"an ipc name in capitals", [] { return CheckIpcName("SHM"); }, "ipc name"},
      {"an env key", [] { return CheckEnvKey("PATH_2"); }, nullptr},
      {"an env key with =", [] { return CheckEnvKey("A=B"); }, "environment key"},
      {"an env key with a line break", [] { return CheckEnvKey("X\nY"); }, "environment key"},
      {"an env key with NUL", [] { return CheckEnvKey(std::string("X\0Y", 3)); }, "environment key"},
      {"no env key", [] { return CheckEnvKey(""); }, "environment key"},
      {"a shared directory", [] { return CheckSharedDirectory("/srv/data", "/data"); }, nullptr},
      {"a relative source", [] { return CheckSharedDirectory("relative", "/x"); }, "source"},
      {"a climbing target", [] { return CheckSharedDirectory("/srv", "../x"); }, "target"},
      {"a target with ..", [] { return CheckSharedDirectory("/srv", "/a/../b"); }, "target"},
      {"the root as target", [] { return CheckSharedDirectory("/srv", "/"); }, "target"},
      {"a file in the container", [] { return CheckPathInContainer("absolute_path", "/etc/passwd"); }, nullptr},
      {"a relative file", [] { return CheckPathInContainer("absolute_path", "etc/../bin/sh"); }, nullptr},
      {"a file above the root", [] { return CheckPathInContainer("process_path", "/a/../../x"); }, "process_path"},
      {"no file", [] { return CheckPathInContainer("absolute_path", ""); }, "absolute_path"},
      {"a volume", [] { return CheckVolume("data", "/data", 1); }, nullptr},
      {"a volume named as a path", [] { return CheckVolume("../../../../tmp/x", "/data", 1); }, "volume name"},
      {"a volume of size -5", [] { return CheckVolume("data", "/data", -5); }, "size"},
      {"a relative endpoint", [] { return CheckVolume("data", "data", 1); }, "endpoint"},
      {"the root endpoint", [] { return CheckVolume("data", "/", 1); }, "endpoint"},
  });
}

TEST(ValueRulesTest, InterfacesAndRules) {
  // The interface rows leave gateway and mac empty, which is allowed. The row without a bridge has
  // every earlier field valid, so it reaches the last test of CheckInterface and must name
  // platform_network.
  Expect({
      {"an interface", [] { return CheckInterface("eth1", "10.2.0.5", "24", "", "", "br0"); }, nullptr},
      {"an interface without a bridge", [] { return CheckInterface("eth1", "10.2.0.5", "24", "", "", ""); },
       "platform_network"},
      {"an interface without a mask", [] { return CheckInterface("eth1", "10.2.0.5", "", "", "", "br0"); }, "netmask"},
      {"a rule",
       [] {
         // Mixed case is accepted because the protocol is lowered before it is compared.
         return CheckWhitelistRule("10.1.0.0/16", 80, {"TCP", "udp"});
       },
       nullptr},
      {"a rule to an address", [] { return CheckWhitelistRule("fd00::1", 0, {"icmp"}); }, nullptr},
      {"a command as cidr", [] { return CheckWhitelistRule("x; id", 80, {"tcp"}); }, "cidr"},
      {"port 70000", [] { return CheckWhitelistRule("10.0.0.0/8", 70000, {"tcp"}); }, "port"},
      {"port -1", [] { return CheckWhitelistRule("10.0.0.0/8", -1, {"tcp"}); }, "port"},
      {"protocol evil",
       [] {
         // The good protocol stands first, so the row fails only if the loop goes on to the second
         // entry.
         return CheckWhitelistRule("10.0.0.0/8", 1, {"tcp", "evil"});
       },
       "protocol"},
      {"an empty protocol",
       [] {
         // An empty entry is not an empty list: this one is refused as an unknown protocol, while
         // the row with {} is refused for having none. Both details hold the word "protocol".
         return CheckWhitelistRule("10.0.0.0/8", 1, {"", "tcp"});
       },
       "protocol"},
      {"no protocol", [] { return CheckWhitelistRule("10.0.0.0/8", 1, {}); }, "protocol"},
      {"a stored rule", [] { return CheckStoredWhitelistRule("10.0.0.0/8", 1, "tcp,udp"); }, nullptr},
      {"a stored rule without protocols", [] { return CheckStoredWhitelistRule("10.0.0.0/8", 1, ""); }, "protocol"},
      {"a stored empty protocol", [] { return CheckStoredWhitelistRule("10.0.0.0/8", 1, ",tcp"); }, "protocol"},
  });
}

// Node rules, container rules, templates and restores share one stored
// form, so a rule made on one path is the same rule on another.
TEST(ValueRulesTest, ProtocolsHaveOneStoredForm) {
  // This local type hides the outer Case, since the rows here compare a text and not a Status.
  struct Case {
    std::vector<std::string> given;
    std::string stored;
  } cases[] = {
      {{"UDP", "tcp", "TCP"}, "tcp,udp"},
      {{"icmp", "UDP", "tcp"}, "icmp,tcp,udp"},
      {{}, ""},
  };
  // In the first row "TCP" and "tcp" fall together after lowering, and the sorting puts tcp before
  // udp whatever the given order.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeProtocols(c.given), c.stored);
    // The stored form must pass the check for stored rules again. The empty list is left out
    // because a rule without protocols is refused, though its stored form is well defined.
    if (!c.given.empty()) EXPECT_TRUE(CheckStoredWhitelistRule("10.0.0.0/8", 1, c.stored).Ok()) << c.stored;
  }
}

}  // namespace
}  // namespace server::service::container
