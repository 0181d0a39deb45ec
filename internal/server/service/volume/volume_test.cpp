/*
 * Pins the behaviour of the volume helpers that can be called without a database or a node: the
 * checks of a new volume, the parser of audit descriptions and the log line made from an audit
 * row. The tests compare literal inputs with exact results and share no state, so they can run in
 * any order.
 */
#include "internal/server/service/volume/volume.h"

#include <gtest/gtest.h>

#include <ctime>

namespace server::service::volume {
namespace {

TEST(VolumeChecks, NamesEndpointsAndSizes) {
  struct Case {
    const char* name;
    const char* endpoint;
    int64_t size;
    bool ok;
  } cases[] = {
      {"data", "/data", 1, true},       {"a.b_c-1", "/var/lib/app", 100, true},
      {"..", "/data", 1, false},        {".", "/data", 1, false},
      {"../../etc", "/data", 1, false}, {"a/b", "/data", 1, false},
      {"-x", "/data", 1, false},        {"", "/data", 1, false},
      {"naïve", "/data", 1, false},     {"data", "/", 1, false},
      {"data", "data", 1, false},       {"data", "/data/", 1, false},
      {"data", "/a//b", 1, false},      {"data", "/a/../b", 1, false},
      {"data", "/a/./b", 1, false},     {"data", "/data", 0, false},
      {"data", "/data", -5, false},
  };
  // Each rejected row breaks just one of name, endpoint and size, so a failure points at a single
  // check.
  for (const auto& c : cases)
    EXPECT_EQ(CheckNewVolume(c.name, c.endpoint, c.size).Ok(), c.ok) << c.name << " " << c.endpoint << " " << c.size;
  EXPECT_TRUE(ValidVolumeName(std::string(64, 'a')));
  EXPECT_FALSE(ValidVolumeName(std::string(65, 'a')));
}

TEST(VolumeLog, ParsesAuditDescriptions) {
  struct Case {
    const char* desc;
    const char* name;
    const char* dsc;
    const char* size;
    const char* endpoint;
  } cases[] = {
      {"创建容器存储: [Name: data; Size: 10; Endpoint: /data]", "data", "", "10G", "/data"},
      {"更新容器存储: [Name: data; Desc: a -> b; Size: 10 -> 20]", "data", "a->b", "10G->20G", ""},
      {"创建容器存储", "", "", "", ""},
      {"创建容器存储: [Name: my disk; Desc: x;y]", "mydisk", "x", "", ""},
      {"x: [NAME: a; name: b; : c; desc:; junk]", "b", "", "", ""},
      {"x: [Name: a", "a", "", "", ""},
  };
  // The rows fix the parser's rules: blanks inside values go, keys match in any case, the last of
  // two equal keys wins, items without a key are ignored, and a missing "]" does no harm. Each
  // side of a size change gets its own "G", so "10 -> 20" gives "10G->20G".
  for (const auto& c : cases) {
    auto log = ConvertAuditEventDescToOperateLog("新增", c.desc);
    EXPECT_EQ(log.OperateType, "新增");
    EXPECT_EQ(log.Name, c.name) << c.desc;
    EXPECT_EQ(log.Desc, c.dsc) << c.desc;
    EXPECT_EQ(log.Size, c.size) << c.desc;
    EXPECT_EQ(log.Endpoint, c.endpoint) << c.desc;
  }
}

TEST(VolumeLog, LinesOfAuditRows) {
  struct tm tm {};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 11;
  // With -1, mktime itself works out whether daylight saving applies, so the expected hour holds
  // in any zone.
  tm.tm_isdst = -1;
  models::Audit row;
  row.CreatedAt = std::chrono::system_clock::from_time_t(mktime(&tm));
  row.OperationType = "修改";
  row.EventDesc = "更新容器存储: [Name: data; Desc: a -> b; Size: 10 -> 20]";
  row.Result = "成功";
  EXPECT_EQ(OperateLogLine(row), "2024-05-01 11:00:00: 修改容器存储data[Desc: a->b; Size: 10G->20G], 成功。");
  // The same row now shows that a deletion lists no size or endpoint, and that a failure adds its
  // detail.
  row.OperationType = "删除";
  row.EventDesc = "删除容器存储: [Name: data; Size: 20; Endpoint: /data]";
  row.Result = "失败";
  row.ResultDetail = "容器存储操作失败";
  EXPECT_EQ(OperateLogLine(row), "2024-05-01 11:00:00: 删除容器存储data, 失败(详情: 容器存储操作失败)。");
}

}  // namespace
}  // namespace server::service::volume
