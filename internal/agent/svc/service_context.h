// The agent's process-wide service context: the configuration and the
// metrics exporter, published once at start-up before any task or call can
// run, and read-only afterwards. Logic objects reach the configuration
// through their own context pointer or through ServiceCtx; both name the
// same record.
#pragma once

#include <memory>

#include "internal/agent/config/config.h"

namespace agent::exporter {
class AgentExporter;
}

namespace agent::svc {

struct ServiceContext {
  config::Config Config;
  std::shared_ptr<exporter::AgentExporter> AgentExporter;
};

// Set once by the agent's start-up (Publish); never changed afterwards.
extern const ServiceContext* ServiceCtx;

// Builds the context from a copy of the configuration and the exporter and
// publishes it in ServiceCtx. Returns the published context.
const ServiceContext* Publish(const config::Config& config, std::shared_ptr<exporter::AgentExporter> exporter);

}  // namespace agent::svc
