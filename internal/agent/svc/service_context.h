// The agent's process-wide service context: the configuration, the metrics
// exporter, the Docker Engine client and the security module, published
// once at start-up before any task or call can run, and read-only
// afterwards. Logic objects reach them through their own context pointer or
// through ServiceCtx; both name the same record. Tests build contexts of
// their own.
#pragma once

#include <memory>

#include "internal/agent/config/config.h"
#include "internal/agent/qumar/library.h"
#include "pkg/errcode/status.h"

namespace agent::exporter {
class AgentExporter;
}

namespace dockerapi {
class Client;
}

namespace agent::svc {

struct ServiceContext {
  config::Config Config;
  std::shared_ptr<exporter::AgentExporter> AgentExporter;
  // The process's one engine client, shared by every call and task; the
  // failure to make it, when the environment names no usable engine.
  errcode::Expected<std::shared_ptr<dockerapi::Client>> Docker =
      errcode::Status::Fail("the agent has no Docker client");
  std::shared_ptr<const qumar::Module> Qumar = std::make_shared<qumar::Module>();
};

// Set once by the agent's start-up (Publish); never changed afterwards.
extern const ServiceContext* ServiceCtx;

// Builds the context from a copy of the configuration, the exporter, the
// process's Docker client (or the failure to make it) and the security
// module, and publishes it in ServiceCtx. Returns the published context.
const ServiceContext* Publish(const config::Config& config, std::shared_ptr<exporter::AgentExporter> exporter,
                              errcode::Expected<std::shared_ptr<dockerapi::Client>> docker);

}  // namespace agent::svc
