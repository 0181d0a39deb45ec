// The logic classes of service Export: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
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
