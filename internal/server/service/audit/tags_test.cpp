// The audit vocabulary: every tag belongs to a route and is whole, a few
// rows with their exact texts, and the route table's audit contract.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/server/router/router.h"
#include "internal/server/service/audit/recorder.h"
#include "internal/server/service/audit/tags.h"

namespace server::service::audit {
namespace {

// Every tag of the table is the tag of some audited route (a tag without
// one is a route that lost its audit step, or a row to take out), and every
// row is whole: its own tag, its keys and its lookup lists.
TEST(AuditTags, EveryTagBelongsToARouteAndIsWhole) {
  // Collects the rows' own tag texts, not the variable names that routes carry. A route whose
  // variable name has no row adds nothing here and does not fail this test;
  // EveryRouteTagIsBoundToItsRecorder asserts that case.
  std::set<std::string_view> routed;
  for (const auto& group : router::Table())
    for (const auto& route : group.routes)
      if (route.audit.Audited())
        if (const TagDetail* d = FindTagByVariable(route.audit.tag)) routed.insert(d->tag);
  for (const auto& [tag, d] : AllTags()) {
    EXPECT_TRUE(routed.count(d.tag)) << tag << " belongs to no route";
    EXPECT_EQ(d.tag, tag);
    EXPECT_FALSE(d.EventType.empty() || d.EventDesc.empty() || d.OperationType.empty() || d.ObjectType.empty()) << tag;
    EXPECT_FALSE(d.IDKey.empty() || d.NameKey.empty() || d.NodeIDKey.empty() || d.IDsKey.empty()) << tag;
    // No row may set RealNameKey, so a sub-object's name key cannot be introduced without changing
    // this expectation.
    EXPECT_TRUE(d.RealNameKey.empty()) << tag;
    // A row without key lists must point at an empty list, not hold a null pointer, because
    // BlockKeyLists dereferences both pointers unchecked.
    ASSERT_TRUE(d.FieldToQueryID && d.FieldToQueryRealID) << tag;
    // Compares addresses: the look-up has to return the table's own row, not an equal copy. It
    // also catches two rows sharing one variable name, since the look-up can return only one of
    // them.
    EXPECT_EQ(FindTagByVariable(d.Variable), &d);
  }
}

// Looks rows up by variable name because that name and the tag text can differ by more than the
// prefix: TagUpdateAuditsCleanPolicy maps to "updateAuditCleanPolicy", and TagGetNodeMaxContainers
// is its own tag text.
TEST(AuditTags, RowsWithTheirExactTexts) {
  struct Case {
    const char* variable;
    const char* tag;
    const char *event, *desc, *op, *object_type, *object;
    // The keys differ where a request names things its own way. For deleteIpc, "id" is both the
    // object's id and the node's id, and the sub-object comes from "ipc_id".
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
    // Asserted because the lines below dereference d; a missing row ends the test and leaves later
    // cases unchecked.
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
  // Vector equality covers order as well as content, so moving a label fails even when the same
  // pairs remain.
  EXPECT_EQ(FindTag(TagCreateContainerNetwork)->EventDescRequestExtraKey, (KeyLabels{{"name", "网络名称"},
                                                                                     {"ip", "IP地址"},
                                                                                     {"netmask", "子网掩码"},
                                                                                     {"gateway", "网关"},
                                                                                     {"mac", "MAC地址"},
                                                                                     {"status", "状态"}}));
  EXPECT_EQ(FindTag(TagCreateContainerVolume)->EventDescRequestExtraKey,
            (KeyLabels{{"volume_name", "Name"}, {"size", "Size"}, {"endpoint", "Endpoint"}}));
  // Update labels are keyed by row field, hence "Name" here, while the creation above uses the
  // request key "volume_name".
  EXPECT_EQ(FindTag(TagUpdateContainerVolume)->EventDescDBExtraKey, (KeyLabels{{"Name", "Name"}}));
  EXPECT_EQ(FindTag(TagRestoreContainer)->Resolver, nullptr);
  // Resolvers are compared by address, so the row must refer to this very object.
  EXPECT_EQ(FindTag(TagCreateIpc)->Resolver, &nodeIpcDbOp);
  EXPECT_EQ(FindTag(TagCreateContainerSharedDirectory)->Resolver, &containerShariDirDbOp);
}

TEST(AuditTags, BlockKeyLists) {
  using L = std::vector<std::string>;
  // The counts keep the conditional checks below from passing unnoticed when no row, or too few,
  // match their conditions.
  int containers = 0, templates = 0;
  for (const auto& [tag, d] : AllTags()) {
    // Container, environment and shared-directory rows use different resolvers but must select the
    // container by the same pair of keys.
    if (d.Resolver == &containerDbOp || d.Resolver == &containerEnvDbOp || d.Resolver == &containerShariDirDbOp) {
      ++containers;
      EXPECT_EQ(*d.FieldToQueryID, (L{"name", "node_id"})) << tag;
      EXPECT_EQ(*d.FieldToQueryRealID, L{}) << tag;
    }
    // Template rows are picked by event type, whatever their resolver, so listAllIpc's row counts
    // among them too.
    if (d.EventType == "模板") {
      ++templates;
      EXPECT_EQ(*d.FieldToQueryID, L{}) << tag;
      EXPECT_EQ(*d.FieldToQueryRealID, L{}) << tag;
    }
    // This list has one element, so it is not equal to the empty L{} required of template rows.
    if (d.EventType == "仓库") EXPECT_EQ(*d.FieldToQueryRealID, L{""}) << tag;
    // TagGetNodeNetwork matches both other conditions but is left out, so its list is not checked
    // here.
    if (d.Resolver == &nodeDbOp && d.EventType == "节点" && tag != TagGetNodeNetwork)
      EXPECT_EQ(*d.FieldToQueryRealID, L{"name"}) << tag;
  }
  // Adding or removing a row in either group means changing its total. The 57 covers the tags
  // under "Templates" in the header, from ListTemplates to ListAllIpc.
  EXPECT_EQ(containers, 27);
  EXPECT_EQ(templates, 57);
  EXPECT_EQ(*FindTag(TagCreateCriKeyFile)->FieldToQueryRealID, L{"file_id"});
}

// Every audited route of the router names a tag of the table, and the
// recorder it declares is the one its tag is bound to.
TEST(AuditTags, EveryRouteTagIsBoundToItsRecorder) {
  for (const auto& group : router::Table())
    for (const auto& route : group.routes) {
      if (!route.audit.Audited()) continue;
      const TagDetail* d = FindTagByVariable(route.audit.tag);
      ASSERT_NE(d, nullptr) << route.audit.tag;
      // The generic recorder is the starting value, so kGeneric only breaks. With no default case,
      // an enumerator not listed in the switch would also be compared with NewAudit.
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
      // The binding is looked up by tag alone, so routes that share a tag must all declare the
      // same recorder, or one of them fails here.
      EXPECT_EQ(FactoryFor(d->tag), want) << route.method << " " << group.path << route.path;
    }
  // An unknown tag yields no factory; it does not fall back to the generic one.
  EXPECT_EQ(FactoryFor("noSuchTag"), nullptr);
}

TEST(AuditTags, FieldNamesAndValues) {
  // Words split at underscores are capitalised and joined. The cases after this one pin the
  // exceptions: id, ip and cidr become fully upper case, while mac becomes "Mac".
  EXPECT_EQ(FieldName("absolute_path"), "AbsolutePath");
  EXPECT_EQ(FieldName("node_id"), "NodeID");
  EXPECT_EQ(FieldName("ip"), "IP");
  EXPECT_EQ(FieldName("cidr"), "CIDR");
  EXPECT_EQ(FieldName("mac"), "Mac");
  EXPECT_EQ(FieldName("platform_network"), "PlatformNetwork");
  // The column kind decides the JSON type: a stored integer 1 becomes true for kBool, which the
  // JSON library does not treat as equal to the number 1.
  EXPECT_EQ(ToJSONValue(storage::db::Value(int64_t{1}), storage::db::Kind::kBool), nlohmann::json(true));
  EXPECT_EQ(ToJSONValue(storage::db::Value(int64_t{10}), storage::db::Kind::kBigInt), nlohmann::json(10));
  // A default-built value becomes JSON null even for a text column, not an empty string.
  EXPECT_EQ(ToJSONValue(storage::db::Value(), storage::db::Kind::kText), nlohmann::json());
}

}  // namespace
}  // namespace server::service::audit
