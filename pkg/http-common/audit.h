// The audit log's vocabulary: event, operation and object words, and results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/http-common/json_record.h"
#include "pkg/http-common/queries.h"
#include "pkg/utils/utils.h"

namespace http_common {

// The audit log's vocabulary.
using EventType = std::string;
// Event words are plain strings that go out unchanged under "event_type", so a reworded constant
// no longer equals the text in records already written. The alias adds no type check: an operation
// or object word compiles in its place.
inline const EventType EventTypeUser = "用户";
inline const EventType EventTypeNode = "节点";
inline const EventType EventTypeContainer = "容器";
inline const EventType EventTypeTemplate = "模板";
inline const EventType EventTypeRepo = "仓库";
inline const EventType EventTypeApproval = "待审批";
inline const EventType EventTypeLog = "日志";
inline const EventType EventTypeAlert = "告警";
inline const EventType EventTypeSettingUpdate = "配置文件修改";
inline const EventType EventTypeContainerCmd = "容器命令行";
inline const EventType EventTypeVolume = "容器存储";

using OperationType = std::string;
// The text is all that tells operations apart, so each word must stay distinct: 修改 is an edit,
// while 更新 is an upgrade.
inline const OperationType OperationTypeAdd = "新增";
inline const OperationType OperationTypeDelete = "删除";
inline const OperationType OperationTypeUpdate = "修改";
inline const OperationType OperationTypeGet = "查看";
inline const OperationType OperationTypeEnabled = "启用";
inline const OperationType OperationTypeDisabled = "关闭";
inline const OperationType OperationTypeDebug = "调试";
inline const OperationType OperationTypeStart = "运行";
inline const OperationType OperationTypeStop = "停止";
inline const OperationType OperationTypeRestart = "重启";
inline const OperationType OperationTypeUpgrade = "更新";
inline const OperationType OperationTypeBackup = "备份";
inline const OperationType OperationTypeRestore = "恢复";
inline const OperationType OperationTypeOther = "其他";
inline const OperationType OperationTypeUnDefine = "未定义";
inline const OperationType OperationTypeExport = "导出";
inline const OperationType OperationTypeImport = "导入";

using ObjectType = std::string;
// Many object words equal the event word for the same subject, but the lists are not
// interchangeable. A setting is 配置文件 here and 配置文件修改 as an event, and container backups and
// monitoring have an object word but no event word.
inline const ObjectType ObjectTypeUser = "用户";
inline const ObjectType ObjectTypeNode = "节点";
inline const ObjectType ObjectTypeContainer = "容器";
inline const ObjectType ObjectTypeContainerBackup = "容器备份";
inline const ObjectType ObjectTypeTemplate = "模板";
inline const ObjectType ObjectTypeRepo = "仓库";
inline const ObjectType ObjectTypeApproval = "待审批";
inline const ObjectType ObjectTypeLog = "日志";
inline const ObjectType ObjectTypeAlert = "告警";
inline const ObjectType ObjectTypeSetting = "配置文件";
inline const ObjectType ObjectTypeContainerCmd = "容器命令行";
inline const ObjectType ObjectTypeMonitor = "监控信息";

using Result = std::string;
// The outcome is a word too, not a flag, so code that tests it has to compare with these
// constants.
inline const Result AuditResultSuccess = "成功";
inline const Result AuditResultFailed = "失败";

// One audit record as written and listed.
struct AuditLog {
  // The alias is written with its namespace because the member has the same name and hides it
  // inside the struct.
  http_common::EventType EventType;
  std::string EventDesc;
  http_common::OperationType OperationType;
  http_common::ObjectType ObjectType;
  std::string ObjectName;
  uint64_t ObjectID = 0;
  std::string UserName;
  uint64_t UserID = 0;
  http_common::Result Result;
  std::string ResultDetail;
  uint64_t NodeID = 0;

  // The visitor gets every member by non-const reference, so one key list can serve both writing
  // and filling a record. A member without a line here is invisible to every visitor.
  template <class V>
  void Visit(V& v) {
    v("event_type", EventType);
    v("event_desc", EventDesc);
    v("operation_type", OperationType);
    v("object_type", ObjectType);
    v("object_name", ObjectName);
    v("object_id", ObjectID);
    v("user_name", UserName);
    v("user_id", UserID);
    v("result", Result);
    v("result_detail", ResultDetail);
    v("node_id", NodeID);
  }
};

// One entry of the audit list: the row's id and time, then the record's
// keys at the same level.
struct AuditLogItem {
  uint64_t ID = 0;
  utils::TimePoint CreatedAt{};
  http_common::AuditLog Log;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("created_at", CreatedAt);
    // Passing the visitor on, rather than visiting Log under a key of its own, is what keeps the
    // output flat: "event_type" lands beside "id". A key added to AuditLog must therefore not be
    // "id" or "created_at".
    Log.Visit(v);
  }
};

// The audit list: "items" (never null), then the pager's keys.
struct GetAuditLogListResponses {
  std::vector<AuditLogItem> Items;
  Pager pager;

  template <class V>
  void Visit(V& v) {
    v("items", Items, kEmptyList);
    // The pager's keys also land at the top level, next to "items".
    pager.Visit(v);
  }
};

// PUT /audits/cleanpolicy. "name" names the changed setting for the audit
// trail only.
struct UpdateAuditCleanPolicyRequest {
  // The signed type can hold zero and negative values, and no range is declared here.
  int64_t Month = 0;
  std::string Name;

  template <class V>
  void Visit(V& v) {
    v("month", Month, "required");
    v("name", Name);
  }
};

// One security-module event as an agent sends it over the WebSocket.
struct CreateAuditLogRequest {
  // These are free strings from the agent, not limited to the constants above.
  std::string EventType;
  std::string EventDesc;
  std::string OperationType;
  std::string ObjectType;
  std::string Result;
  // An AuditLog identifies its object and node by number, so the numeric ids have to be looked up
  // from this runtime id and the node's IP.
  std::string ContainerID;  // the container's runtime id on its node
  std::string NodeIP;

  template <class V>
  void Visit(V& v) {
    v("event_type", EventType);
    v("event_desc", EventDesc);
    v("operation_type", OperationType);
    v("object_type", ObjectType);
    v("result", Result);
    v("container_id", ContainerID);
    v("node_ip", NodeIP);
  }
};

}  // namespace http_common
