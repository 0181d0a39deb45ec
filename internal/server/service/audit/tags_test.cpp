// The audit vocabulary against the table it was written from: counts of
// each word, the defaults, a few rows with their exact texts, and the route
// table's audit contract.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/server/router/router.h"
#include "internal/server/service/audit/recorder.h"
#include "internal/server/service/audit/tags.h"

namespace server::service::audit {
namespace {

std::map<std::string, int> Count(std::string TagDetail::*field) {
  std::map<std::string, int> out;
  for (const auto& [tag, d] : AllTags()) ++out[d.*field];
  return out;
}

TEST(AuditTags, CountsOfEveryWord) {
  EXPECT_EQ(AllTags().size(), 171u);
  EXPECT_EQ(Count(&TagDetail::EventType), (std::map<std::string, int>{{"容器", 58},
                                                                      {"模板", 57},
                                                                      {"节点", 27},
                                                                      {"用户", 9},
                                                                      {"待审批", 6},
                                                                      {"仓库", 6},
                                                                      {"容器存储", 5},
                                                                      {"配置文件修改", 2},
                                                                      {"日志", 1}}));
  EXPECT_EQ(Count(&TagDetail::OperationType), (std::map<std::string, int>{{"查看", 53},
                                                                          {"修改", 52},
                                                                          {"新增", 27},
                                                                          {"删除", 26},
                                                                          {"其他", 2},
                                                                          {"运行", 2},
                                                                          {"停止", 2},
                                                                          {"重启", 2},
                                                                          {"恢复", 1},
                                                                          {"更新", 1},
                                                                          {"备份", 1},
                                                                          {"导出", 1},
                                                                          {"导入", 1}}));
  EXPECT_EQ(Count(&TagDetail::ObjectType), (std::map<std::string, int>{{"容器", 59},
                                                                       {"模板", 57},
                                                                       {"节点", 26},
                                                                       {"用户", 9},
                                                                       {"仓库", 6},
                                                                       {"待审批", 6},
                                                                       {"监控信息", 4},
                                                                       {"配置文件", 2},
                                                                       {"容器备份", 1},
                                                                       {"日志", 1}}));
  int objects = 0, real_ids = 0, request_keys = 0, row_keys = 0, without_resolver = 0;
  for (const auto& [tag, d] : AllTags()) {
    objects += !d.Object.empty();
    real_ids += !d.RealIDKey.empty();
    request_keys += !d.EventDescRequestExtraKey.empty();
    row_keys += !d.EventDescDBExtraKey.empty();
    without_resolver += d.Resolver == nullptr;
    EXPECT_EQ(d.tag, tag);
    EXPECT_FALSE(d.IDKey.empty() || d.NameKey.empty() || d.NodeIDKey.empty() || d.IDsKey.empty()) << tag;
    EXPECT_TRUE(d.RealNameKey.empty()) << tag;
    ASSERT_TRUE(d.FieldToQueryID && d.FieldToQueryRealID) << tag;
    EXPECT_EQ(FindTagByVariable(d.Variable), &d);
  }
  EXPECT_EQ(objects, 13);
  EXPECT_EQ(real_ids, 49);
  EXPECT_EQ(request_keys, 24);
  EXPECT_EQ(row_keys, 1);
  EXPECT_EQ(without_resolver, 7);
}

TEST(AuditTags, RowsWithTheirExactTexts) {
  struct Case {
    const char* variable;
    const char* tag;
    const char *event, *desc, *op, *object_type, *object;
    const char *id_key, *name_key, *node_key, *real_id_key;
  } cases[] = {
      {"TagCreateNode", "createNode", "节点", "创建节点", "新增", "节点", "", "id", "name", "node_id", ""},
      {"TagDeleteIpc", "deleteIpc", "节点", "删除节点IPC基准", "删除", "节点", "", "id", "name", "id", "ipc_id"},
      {"TagRestoreContainer", "restoreContainer", "容器", "恢复容器", "恢复", "容器备份", "", "id", "backup_name",
       "node_id", ""},
      {"TagUpgradeContainer", "upgradeContainer", "容器", "升级容器", "更新", "容器", "", "id", "name", "node_id", ""},
      {"TagCreateContainerWithTemplage", "createContainerWithTemplage", "容器", "从模板创建容器", "新增", "容器", "",
       "id", "name", "node_id", ""},
      {"TagGetNodeMaxContainers", "TagGetNodeMaxContainers", "节点", "获取节点最大容器数", "查看", "节点", "", "id",
       "name", "node_id", ""},
      {"TagGetSystemMetrics", "getSystemMetrics", "节点", "查看节点监控", "查看", "监控信息", "", "id", "name",
       "node_id", ""},
      {"TagUpdateAuditsCleanPolicy", "updateAuditCleanPolicy", "配置文件修改", "修改审计日志清理策略(单位: 月)", "修改",
       "配置文件", "", "id", "name", "node_id", ""},
      {"TagAuditLogList", "ListAuditLog", "日志", "获取审计日志列表", "查看", "日志", "日志列表", "id", "name",
       "node_id", ""},
      {"TagTemplateDeleteEnv", "TemplateDeleteEnv", "模板", "删除模板环境变量", "删除", "模板", "", "id", "name",
       "node_id", "env_id"},
      {"TagUpdateContainerNetworkWhiteList", "updateContainerNetworkWhiteList", "容器", "更新容器网络白名单", "修改",
       "容器", "", "id", "name", "node_id", "whitelistid"},
      {"TagListAllIpc", "ListAllIpc", "模板", "获取所有IPC", "查看", "模板", "IPC列表", "id", "name", "node_id", ""},
  };
  for (const auto& c : cases) {
    const TagDetail* d = FindTagByVariable(c.variable);
    ASSERT_NE(d, nullptr) << c.variable;
    EXPECT_EQ(d->tag, c.tag);
    EXPECT_EQ(d->EventType, c.event) << c.tag;
    EXPECT_EQ(d->EventDesc, c.desc) << c.tag;
    EXPECT_EQ(d->OperationType, c.op) << c.tag;
    EXPECT_EQ(d->ObjectType, c.object_type) << c.tag;
    EXPECT_EQ(d->Object, c.object) << c.tag;
    EXPECT_EQ(d->IDKey, c.id_key) << c.tag;
    EXPECT_EQ(d->NameKey, c.name_key) << c.tag;
    EXPECT_EQ(d->NodeIDKey, c.node_key) << c.tag;
    EXPECT_EQ(d->RealIDKey, c.real_id_key) << c.tag;
  }
  EXPECT_EQ(FindTag(TagCreateContainerNetwork)->EventDescRequestExtraKey, (KeyLabels{{"name", "网络名称"},
                                                                                     {"ip", "IP地址"},
                                                                                     {"netmask", "子网掩码"},
                                                                                     {"gateway", "网关"},
                                                                                     {"mac", "MAC地址"},
                                                                                     {"status", "状态"}}));
  EXPECT_EQ(FindTag(TagCreateContainerVolume)->EventDescRequestExtraKey,
            (KeyLabels{{"volume_name", "Name"}, {"size", "Size"}, {"endpoint", "Endpoint"}}));
  EXPECT_EQ(FindTag(TagUpdateContainerVolume)->EventDescDBExtraKey, (KeyLabels{{"Name", "Name"}}));
  EXPECT_EQ(FindTag(TagRestoreContainer)->Resolver, nullptr);
  EXPECT_EQ(FindTag(TagCreateIpc)->Resolver, &nodeIpcDbOp);
  EXPECT_EQ(FindTag(TagCreateContainerSharedDirectory)->Resolver, &containerShariDirDbOp);
}

TEST(AuditTags, BlockKeyLists) {
  using L = std::vector<std::string>;
  int containers = 0, templates = 0;
  for (const auto& [tag, d] : AllTags()) {
    if (d.Resolver == &containerDbOp || d.Resolver == &containerEnvDbOp || d.Resolver == &containerShariDirDbOp) {
      ++containers;
      EXPECT_EQ(*d.FieldToQueryID, (L{"name", "node_id"})) << tag;
      EXPECT_EQ(*d.FieldToQueryRealID, L{}) << tag;
    }
    if (d.EventType == "模板") {
      ++templates;
      EXPECT_EQ(*d.FieldToQueryID, L{}) << tag;
      EXPECT_EQ(*d.FieldToQueryRealID, L{}) << tag;
    }
    if (d.EventType == "仓库") EXPECT_EQ(*d.FieldToQueryRealID, L{""}) << tag;
    if (d.Resolver == &nodeDbOp && d.EventType == "节点" && tag != TagGetNodeNetwork)
      EXPECT_EQ(*d.FieldToQueryRealID, L{"name"}) << tag;
  }
  EXPECT_EQ(containers, 27);
  EXPECT_EQ(templates, 57);
  EXPECT_EQ(*FindTag(TagCreateCriKeyFile)->FieldToQueryRealID, L{"file_id"});
}

// Every audited route of the router names a tag of the table, and the
// recorder it declares is the one its tag is bound to.
TEST(AuditTags, EveryRouteTagIsBoundToItsRecorder) {
  std::set<std::string_view> seen;
  for (const auto& group : router::Table())
    for (const auto& route : group.routes) {
      if (!route.audit.Audited()) continue;
      const TagDetail* d = FindTagByVariable(route.audit.tag);
      ASSERT_NE(d, nullptr) << route.audit.tag;
      seen.insert(d->tag);
      Factory want = NewAudit;
      switch (route.audit.recorder) {
        case api::Recorder::kImage:
          want = NewImageAudit;
          break;
        case api::Recorder::kBackup:
          want = NewBackupAudit;
          break;
        case api::Recorder::kMonitor:
          want = NewMonitorAudit;
          break;
        case api::Recorder::kGeneric:
          break;
      }
      EXPECT_EQ(FactoryFor(d->tag), want) << route.method << " " << group.path << route.path;
    }
  EXPECT_EQ(seen.size(), AllTags().size());
  EXPECT_EQ(FactoryFor("noSuchTag"), nullptr);
}

TEST(AuditTags, FieldNamesAndValues) {
  EXPECT_EQ(FieldName("absolute_path"), "AbsolutePath");
  EXPECT_EQ(FieldName("node_id"), "NodeID");
  EXPECT_EQ(FieldName("ip"), "IP");
  EXPECT_EQ(FieldName("cidr"), "CIDR");
  EXPECT_EQ(FieldName("mac"), "Mac");
  EXPECT_EQ(FieldName("platform_network"), "PlatformNetwork");
  EXPECT_EQ(ToJSONValue(storage::db::Value(int64_t{1}), storage::db::Kind::kBool), nlohmann::json(true));
  EXPECT_EQ(ToJSONValue(storage::db::Value(int64_t{10}), storage::db::Kind::kBigInt), nlohmann::json(10));
  EXPECT_EQ(ToJSONValue(storage::db::Value(), storage::db::Kind::kText), nlohmann::json());
}

}  // namespace
}  // namespace server::service::audit
