// The audit log's vocabulary: event, operation and object words, and results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>


namespace http_common {

// The audit log's vocabulary.
using EventType = std::string;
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
inline const Result AuditResultSuccess = "成功";
inline const Result AuditResultFailed = "失败";

}  // namespace http_common
