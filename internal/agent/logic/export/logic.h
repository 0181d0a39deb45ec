// The logic objects of service Export: one per call, built fresh for every
// call by the service's delegation and dropped when the call returns.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/exporter/export.pb.h"

namespace agent::logic::export_ {

class GetNodeMetricsLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetNodeMetrics(const ::export_::GetNodeMetricsReq& in, ::export_::GetNodeMetricsRes* out);
};

class GetContainerMetricsLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetContainerMetrics(const ::export_::GetContainerMetricsReq& in, ::export_::GetContainerMetricsRes* out);
};

class GetContainerProcessLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetContainerProcess(const ::export_::ProcessDetailReq& in, ::export_::ProcessDetailRes* out);
};

}  // namespace agent::logic::export_
