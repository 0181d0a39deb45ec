// The security module's container events as the server's audit log takes
// them: one line of the module's log becomes one JSON message.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errcode/status.h"

namespace audit {

// One message to the server, keys in this order.
struct DebugModeAuditLogRequest {
  std::string EventType = "日志";
  std::string EventDesc;
  std::string OperationType;  // "其他" when enforced, "调试" when only recorded
  std::string ObjectType = "容器";
  std::string Result = "成功";
  std::string ContainerID;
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

// The record of one log line, or the warning that drops the line: "audit
// log format not matched: <line>" or "audit log status format not matched:
// <status>". The path is shortened to the container's own view (after
// "/merged/", else after "/diff/").
errcode::Expected<DebugModeAuditLogRequest> ParseLine(std::string_view line, const std::string& node_ip);

// The message text of a record: compact JSON, "<", ">" and "&" escaped.
std::string Encode(const DebugModeAuditLogRequest& record);

}  // namespace audit
