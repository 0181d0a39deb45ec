#include "internal/server/service/container/settings.h"

#include <gtest/gtest.h>

namespace server::service::container {
namespace {

TEST(NodeSidePathTest, StaysInsideTheContainersRoot) {
  const std::string root = "/var/lib/docker/overlay2/abc/merged";
  struct Case {
    const char* root;
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {root.c_str(), "/etc/passwd", "/var/lib/docker/overlay2/abc/merged/etc/passwd"},
      {root.c_str(), "etc//shadow/", "/var/lib/docker/overlay2/abc/merged/etc/shadow"},
      {root.c_str(), "/usr/./bin/../sbin/init", "/var/lib/docker/overlay2/abc/merged/usr/sbin/init"},
      {root.c_str(), "/", "/var/lib/docker/overlay2/abc/merged"},
      {root.c_str(), "/a/../../merged/x", "/var/lib/docker/overlay2/abc/merged/x"},  // out and back in
      {root.c_str(), "/../../../../../../etc/shadow", nullptr},
      {root.c_str(), "/..", nullptr},
      {root.c_str(), "/../merged-other/x", nullptr},  // a sibling sharing the root's name
      {"/root/", "/bin/sh", "/root/bin/sh"},          // a root given with a trailing slash
      {"", "/etc/passwd", nullptr},                   // never ran: no root
  };
  for (const auto& c : cases) {
    auto got = NodeSidePath(c.root, c.in);
    if (!c.want) {
      ASSERT_FALSE(got.Ok()) << c.in << " gave " << *got;
      ASSERT_NE(got.Err().Coded(), nullptr);
      EXPECT_EQ(got.Err().Coded()->Code(), errcode::InvalidPathError.Code()) << c.in;
    } else {
      ASSERT_TRUE(got.Ok()) << c.in << ": " << got.Message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(SettingsCheckTest, LevelsAndPrioritiesOneToFiveAmountsNotNegative) {
  for (int64_t level : {1, 3, 5}) EXPECT_TRUE(CheckLevel(level).Ok()) << level;
  for (int64_t level : {int64_t{0}, int64_t{6}, int64_t{-1}, INT64_MIN}) EXPECT_FALSE(CheckLevel(level).Ok()) << level;

  http_common::ContainerQuota good{1, 5, 0, 0, 100, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(CheckQuota(good).Ok());
  struct Case {
    const char* what;
    int64_t http_common::ContainerQuota::*field;
    int64_t value;
  } bad[] = {
      {"cpu_priority", &http_common::ContainerQuota::CPUPriority, 0},
      {"cpu_priority", &http_common::ContainerQuota::CPUPriority, 6},
      {"disk_priority", &http_common::ContainerQuota::DiskPriority, -3},
      {"cpus", &http_common::ContainerQuota::Cpus, -1},
      {"memory_limit", &http_common::ContainerQuota::MemoryLimit, -100},
      {"device_write_iops", &http_common::ContainerQuota::DeviceWriteIOps, -1},
  };
  for (const auto& c : bad) {
    auto q = good;
    q.*c.field = c.value;
    errcode::Status st = CheckQuota(q);
    ASSERT_FALSE(st.Ok()) << c.what << "=" << c.value;
    ASSERT_NE(st.Coded(), nullptr);
    EXPECT_EQ(st.Coded()->Code(), errcode::InvalidParams.Code());
    ASSERT_EQ(st.Coded()->Details().size(), 1u);
    EXPECT_NE(st.Coded()->Details()[0].find(c.what), std::string::npos) << st.Coded()->Details()[0];
  }
}

}  // namespace
}  // namespace server::service::container
