// The command-line operations: a node runs, stops and restarts its own
// containers by name, identified by its source address and the signature
// of the command-line access code.
#include "internal/server/service/container/cri.h"
#include "internal/server/service/node/node.h"
#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/container.h"

namespace server::service::container {

Expected<Target> Cri::CliTarget(const std::string& name, const std::string& source_ip) {
  auto node = node::Service(db_, cfg_, clients_).NodeOfSender(source_ip);
  if (!node) {
    // The alert route's refusal blames a token; these routes have none, and
    // an address that is no node's is answered as any other failure.
    const errcode::Error* refused = node.Err().Coded();
    Status st = refused && *refused == errcode::ForbiddenError
                    ? Status::Failf("no node is registered under the address {}", source_ip)
                    : node.Err();
    logger::Errorf("node not found, err: %s", st.Message());
    return st;
  }
  auto cri = LoadContainer(db_, node->ID, name);
  if (!cri) {
    logger::Errorf("cri not found, err: %s", cri.Message());
    return errcode::ContainerNotFound;
  }
  if (cri->Level == 3 || cri->Level == 4) return errcode::CliLevelForbiddenError;
  return Target{std::move(*node), std::move(*cri)};
}

// The command line runs a container on the node alone: no interfaces,
// rate limits, whitelist rules or network-process whitelist are made, and
// no pending volume work is settled. A REST run or restart brings them.
Status Cri::CliRun(const std::string& name, const std::string& source_ip) {
  auto t = CliTarget(name, source_ip);
  if (!t) return t.Err();
  auto agent = CheckedAgent(*t);
  if (!agent) return agent.Err();
  // The node is the caller: a graphical container's display is its own.
  auto started = StartOnNode(*t, t->node.IP, **agent, "ha entity not found, err: %s");
  if (!started) return started.Err();
  return AfterStart(*t, *started, {.update = false, .networks = false}, **agent);
}

void Cri::TakeDownNetworksIfUp(const Target& t) {
  models::ContainerNetwork probe;
  probe.NodeID = t.node.ID;
  probe.ContainerName = t.cri.Name;
  auto rows = probe.ListByNodeIDAndContainerName(db_);
  if (!rows) {
    // Taking them down is harmless when none is up; leaving an up one
    // would hold its address on the bridge.
    logger::Errorf("list container networks failed: %s", rows.Message());
    hooks_.Net().BeforeStop(t);
    return;
  }
  for (const auto& r : *rows)
    if (r.Status == "up") return hooks_.Net().BeforeStop(t);
}

Status Cri::CliStop(const std::string& name, const std::string& source_ip) {
  auto t = CliTarget(name, source_ip);
  if (!t) return t.Err();
  TakeDownNetworksIfUp(*t);
  StopPolicy(*t);
  auto agent = AgentOf(clients_, t->node);
  if (!agent) return agent.Err();
  if (Status st = StopOnNode(*t, **agent, true); !st.Ok()) return st;
  t->cri.Status = http_common::CRIStatusStopped;
  return t->cri.UpdateStatus(db_);
}

Status Cri::CliRestart(const std::string& name, const std::string& source_ip) {
  auto t = CliTarget(name, source_ip);
  if (!t) return t.Err();
  auto agent = CheckedAgent(*t);
  if (!agent) return agent.Err();
  // The new container gets no interfaces: the old one's go with it.
  TakeDownNetworksIfUp(*t);
  StopPolicy(*t);
  if (Status st = StopOnNode(*t, **agent, true); !st.Ok()) return st;
  auto started = StartOnNode(*t, t->node.IP, **agent, "ha entity not found, err: %s");
  if (!started) return started.Err();
  return AfterStart(*t, *started, {.update = true, .networks = false}, **agent);
}

}  // namespace server::service::container
