#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/exporter/export.unimplemented.h"

namespace agent::server {

class ExportServer : public ::export_::UnimplementedExportServer, public ServiceBase {
 public:
  using ServiceBase::ServiceBase;
};

}  // namespace agent::server
