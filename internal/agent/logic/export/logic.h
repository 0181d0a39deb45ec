// The logic classes of service Export: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/exporter/export.pb.h"

namespace agent::logic::export_ {

}  // namespace agent::logic::export_
