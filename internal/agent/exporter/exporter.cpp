/*
 * Builds the exporter at start and answers its container and process queries by passing them to
 * the system monitor it owns. The session id is ignored in both queries.
 */
#include "internal/agent/exporter/exporter.h"

#include "pkg/agent/exporter/lines.h"
#include "pkg/utils/cmd_out.h"

namespace agent::exporter {

using errcode::Expected;
using errcode::Status;

Expected<std::vector<::export_::ContainerStats>> AgentExporter::GatherContainerStats(const std::string&) {
  ContainerHandler* handler = Agent->DockerHandler();
  // Without a handler the caller gets a failure, not an empty list that would read as "no
  // containers".
  if (!handler) return Status::Fail("the container sampler is not running");
  return handler->CollectContainerMetrics();
}

std::vector<::export_::ProcessDetail> AgentExporter::GatherProgressStats(const std::string&,
                                                                         const std::string& name) const {
  return Agent->GetProcessInfo(name);
}

Expected<std::shared_ptr<AgentExporter>> NewAgentExporter(const config::Config& config, MonitorOptions opts,
                                                          ContainerOptions container_opts) {
  std::string ip;
  if (auto addr = utils::NodeAddress(); addr.Ok()) {
    ip = *addr;
  } else {
    // An unknown address is only reported: ip stays empty and the build goes on, whereas a monitor
    // failure ends it.
    ErrorLine(addr.Message());
  }
  auto monitor = NewSystemMonitor(config.CriList, std::move(opts), std::move(container_opts));
  if (!monitor.Ok()) return monitor.Err();
  return std::make_shared<AgentExporter>(std::move(*monitor), std::move(ip));
}

}  // namespace agent::exporter
