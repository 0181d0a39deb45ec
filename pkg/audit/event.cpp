#include "pkg/audit/event.h"

#include <regex>

#include "pkg/http-common/json_record.h"
#include "pkg/utils/json.h"

namespace audit {

namespace {

const std::regex& Pattern() {
  static const std::regex re("container_id=([a-zA-Z0-9]+),Event=([a-zA-Z]+),path='?([^,]+),status=([a-zA-Z]+)");
  return re;
}

}  // namespace

errcode::Expected<DebugModeAuditLogRequest> ParseLine(std::string_view line, const std::string& node_ip) {
  const auto unmatched = errcode::Status::Failf("audit log format not matched: {}", line);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, Pattern())) return unmatched;
  // The module logs host paths; the container's own view starts below its
  // merged root, or below the layer it was written to.
  std::string path = m[3].str();
  if (auto at = path.find("/merged/"); at != std::string::npos) {
    path = path.substr(at + 7);
  } else if (at = path.find("/diff/"); at != std::string::npos) {
    path = path.substr(at + 5);
  } else {
    return unmatched;
  }
  const std::string event = m[2].str(), status = m[4].str();
  DebugModeAuditLogRequest r;
  if (status == "enforcing") {
    r.EventDesc = "event=" + event + ",path=" + path + ",执行操作失败, status=" + status;
    r.OperationType = "其他";
  } else if (status == "permissive") {
    r.EventDesc = "event=" + event + ",path=" + path + ",status=" + status;
    r.OperationType = "调试";
  } else {
    return errcode::Status::Failf("audit log status format not matched: {}", status);
  }
  r.ContainerID = m[1].str();
  r.NodeIP = node_ip;
  return r;
}

std::string Encode(const DebugModeAuditLogRequest& record) { return utils::DumpJSON(http_common::ToJSON(record)); }

}  // namespace audit
