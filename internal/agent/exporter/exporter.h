// The agent's metrics exporter: the node's address and the host and
// container samplers, built once at start-up and published in the service
// context. Every call samples afresh; nothing runs on a timer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/config/config.h"
#include "pkg/agent/exporter/system_monitor.h"
#include "pkg/errcode/status.h"
#include "pkg/proto/exporter/export.pb.h"

namespace agent::exporter {

class AgentExporter {
 public:
  AgentExporter(std::unique_ptr<SystemMonitor> agent, std::string ip) : Agent(std::move(agent)), Ip(std::move(ip)) {}

  // One host sample; host samples run one after another.
  ::export_::SysStats GatherSystemStats(const std::string& sessionID) { return Agent->GatherSystemStats(sessionID); }
  // One sample of every running container. Collections may overlap: each
  // reads without holding a lock and keeps its records under the sampler's
  // own lock.
  errcode::Expected<std::vector<::export_::ContainerStats>> GatherContainerStats(const std::string& sessionID);
  // The container's processes whose parent is 0, with their descendants.
  std::vector<::export_::ProcessDetail> GatherProgressStats(const std::string& sessionID,
                                                            const std::string& name) const;

  const std::unique_ptr<SystemMonitor> Agent;
  // The node's address as the host-address command line found it at start;
  // empty when it could not.
  const std::string Ip;
};

// Builds the exporter from the configuration: the node's address, the host
// sampler and the container sampler. Runs before the process logger exists.
// Fails only when DOCKER_TIMEOUT does not parse, which ends the agent.
errcode::Expected<std::shared_ptr<AgentExporter>> NewAgentExporter(const config::Config& config,
                                                                   MonitorOptions opts = {},
                                                                   ContainerOptions container_opts = {});

}  // namespace agent::exporter
