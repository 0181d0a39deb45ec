// Calls of service Export whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/export/logic.h"

namespace agent::logic::export_ {

grpc::Status GetNodeMetricsLogic::GetNodeMetrics(const ::export_::GetNodeMetricsReq&, ::export_::GetNodeMetricsRes*) {
  return NotBuilt("GetNodeMetrics");
}
grpc::Status GetContainerMetricsLogic::GetContainerMetrics(const ::export_::GetContainerMetricsReq&,
                                                           ::export_::GetContainerMetricsRes*) {
  return NotBuilt("GetContainerMetrics");
}
grpc::Status GetContainerProcessLogic::GetContainerProcess(const ::export_::ProcessDetailReq&,
                                                           ::export_::ProcessDetailRes*) {
  return NotBuilt("GetContainerProcess");
}

}  // namespace agent::logic::export_
