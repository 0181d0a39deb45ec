#include "internal/agent/svc/service_context.h"

namespace agent::svc {

const ServiceContext* ServiceCtx = nullptr;

const ServiceContext* Publish(const config::Config& config, std::shared_ptr<exporter::AgentExporter> exporter,
                              errcode::Expected<std::shared_ptr<dockerapi::Client>> docker) {
  // Never freed: background tasks may read it until the process ends, after
  // static objects are gone.
  auto* context = new ServiceContext{config, std::move(exporter), std::move(docker), std::make_shared<qumar::Module>()};
  ServiceCtx = context;
  return ServiceCtx;
}

}  // namespace agent::svc
