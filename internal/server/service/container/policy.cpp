// Security policy delivery: the switches, key files and process whitelist
// of a container go to the node's security module after every start, under
// the new Docker id and root path, and the module is switched off for the
// container before every stop.
#include "internal/server/service/container/cri.h"

#include "pkg/errcode/errcode.h"
#include "pkg/logger/logger.h"
#include "pkg/proto/rpcstatus/agent_error.h"

namespace server::service::container {

namespace client = service_common::client;

namespace {

// Sets just the id and a main switch of 0; the process and key file switches stay at their
// protobuf defaults. DeliverPolicy sends this for a replaced Docker id, StopPolicy for the current
// one.
docker::CriSecModeRequest Off(const std::string& docker_id) {
  docker::CriSecModeRequest r;
  r.set_container_id(docker_id);
  r.set_cri_switch(0);
  return r;
}

// The first failure of a delivery is its result; later rows are still
// pushed, so one bad row does not leave the rest of the policy out.
void Keep(Status& first, const Status& st) {
  // `first` starts out Ok, so the first failure fills it and later ones leave it alone: if
  // SetCriFileSecMode fails and then a key file push fails, the caller gets the SetCriFileSecMode
  // failure.
  if (first.Ok() && !st.Ok()) first = st;
}

// A step's failure as the operator can act on it: a refusal of the node's
// security module, or a file of the policy that the container lacks, is
// that coded error with a detail naming the cause; anything else is the
// failure itself.
Status Refusal(const Status& failure, const std::string& step, const char* what = nullptr,
               const std::string& path = "") {
  // The mode calls pass no `what`, so an InvalidPathError from one of them skips this branch and
  // ends in the plain wrap below. The key file and process pushes do pass it, because they have a
  // path to name.
  if (what && proto::rpcstatus::AgentErrorIs(failure, errcode::InvalidPathError))
    return errcode::InvalidPathError.WithDetails(
        fmt::format("{} {} is not in the container: add it to the image or remove it from the container's {} list; "
                    "the container was stopped",
                    what, path, what));
  if (proto::rpcstatus::AgentErrorIs(failure, errcode::SecurityInterfaceError))
    return errcode::SecurityInterfaceError.WithDetails(fmt::format(
        "the node's security module refused {} or is not loaded on the node; the container was stopped", step));
  // With a path the failure is wrapped as "CreateContainerProc /bin/sh", without one as plain
  // "SetCriSecMode".
  return failure.Wrap(path.empty() ? step : step + " " + path);
}

}  // namespace

// Stores the new Docker id, then pushes the modes, the key files and the processes, in that order.
// `t` must already carry the ContainerID and RootPath of the current run, because both are used as
// they stand. A failure to read or store the mode row ends the delivery at once; failures after
// that are gathered in `first` while the rest goes on.
Status Cri::DeliverPolicy(const Target& t, bool update, const service_common::ClientFactory& agent) {
  const std::string& id = t.cri.ContainerID;
  const std::string& name = t.cri.Name;
  // The delivery after a run and the update after a restart or upgrade
  // keep the lines operators know each by.
  logger::Infof(update ? "Starting async container security policy update: NewContainerID=%s"
                       : "Starting async container security policy delivery: ContainerID=%s",
                id);
  // The row is looked up by node and name because the Docker id in it may still be that of the
  // previous run.
  models::ContainerSecurityMode mode;
  mode.NodeID = t.node.ID;
  mode.Name = name;
  if (Status st = mode.GetByNodeIDAndName(db_); !st.Ok()) {
    logger::Errorf(update ? "Failed to retrieve old security mode: %s" : "Failed to get container security mode : %s",
                   st.Message());
    return st.Wrap("container security mode");
  }
  // Has to happen before the row takes the new id, which overwrites the old one. With "a" stored
  // and "b" running, "a" is switched off; an empty or equal stored id needs no call. A failure is
  // logged and does not hold up the new policy.
  if (update && !mode.ContainerID.empty() && mode.ContainerID != id) {
    if (auto r = agent.DockerClient->SetCriSecMode(client::Ctx::ForOperator(), Off(mode.ContainerID)); !r)
      logger::Errorf("GRPC: Failed to disable old security policy for %s: %s", mode.ContainerID, r.Message());
  }
  mode.ContainerID = id;
  // The id is stored before the new container's policy is sent, so a database failure here returns
  // with none of that policy pushed.
  if (Status st = mode.Update(db_); !st.Ok()) {
    logger::Errorf(update ? "Failed to update container ID in DB: %s"
                          : "Failed to update container security mode with ContainerID: %s",
                   st.Message());
    return st.Wrap("container security mode");
  }

  Status first;
  docker::CriSecModeRequest on;
  on.set_container_id(id);
  // The debug switch selects 4, otherwise 2 is sent; 0 is what Off uses. This one request serves
  // all three mode calls below, so it must be complete before the first of them.
  on.set_cri_switch(mode.DebugModeSwitch ? 4 : 2);
  on.set_proc_list_switch(mode.ProcListSwitch);
  on.set_key_file_switch(mode.KeyFileSwitch);
  if (auto r = agent.DockerClient->SetCriSecMode(client::Ctx::ForOperator(), on); !r) {
    if (update)
      logger::Errorf("GRPC: Failed to set total security mod %s: %s", id, r.Message());
    else
      logger::Errorf("GRPC: Failed to set total security mode: %s", r.Message());
    Keep(first, Refusal(r.Err(), "SetCriSecMode"));
  }
  // Sent even if the call before it failed, so each mode gets its own attempt. `update` changes
  // the log text here, not the flow.
  if (auto r = agent.DockerClient->SetCriFileSecMode(client::Ctx::ForOperator(), on); !r) {
    if (update)
      logger::Errorf("GRPC: Failed to set file security mode: %s: %s", id, r.Message());
    else
      logger::Errorf("GRPC: Failed to set file security mode: %s", r.Message());
    Keep(first, Refusal(r.Err(), "SetCriFileSecMode"));
  }
  if (auto r = agent.DockerClient->SetCriProcSecMode(client::Ctx::ForOperator(), on); !r) {
    if (update)
      logger::Errorf("GRPC: Failed to set process security mode:%s: %s", id, r.Message());
    else
      logger::Errorf("GRPC: Failed to set process security mode: %s", r.Message());
    Keep(first, Refusal(r.Err(), "SetCriProcSecMode"));
  }

  models::ContainerFile files;
  files.NodeID = t.node.ID;
  files.Name = name;
  // A list that cannot be read counts as a failure of the delivery, yet the process whitelist
  // further down is still pushed.
  auto file_rows = files.ListByNodeIDAndName(db_);
  if (!file_rows) {
    logger::Errorf(update ? "Failed to list container files: %s" : "Failed to query key file : %s",
                   file_rows.Message());
    Keep(first, file_rows.Err().Wrap("key files"));
  } else {
    for (const auto& f : *file_rows) {
      // The new id is stored through a row read afresh by its key. Failures here are logged and do
      // not enter the result, since the push below takes its values from `f`, `id` and the root
      // path and does not depend on this row.
      models::ContainerFile row;
      row.ID = f.ID;
      if (Status st = row.Get(db_); !st.Ok()) {
        logger::Errorf("Failed to get container file DB entry: %s", st.Message());
      } else {
        row.ContainerID = id;
        if (Status w = row.Update(db_); !w.Ok())
          logger::Warnf("Failed to update container file DB entry: %s", w.Message());
      }
      // The list holds paths as seen inside the container, while the node needs them under the
      // merged root: with root "/r/m", "/etc/passwd" is pushed as "/r/m/etc/passwd".
      auto host = HostPathIn(t.cri.RootPath, f.AbsolutePath);
      if (!host) {
        logger::Errorf("key file %s of container %s lies outside its root %s; not pushed", f.AbsolutePath, name,
                       t.cri.RootPath);
        continue;
      }
      docker::CreateContainerKeyFileRequest req;
      req.set_container_id(id);
      req.set_delete_protection(f.DeleteProtection);
      req.set_modify_protection(f.ModifyProtection);
      req.set_absolute_path(*host);
      if (auto r = agent.DockerClient->CreateContainerKeyFile(client::Ctx::ForOperator(), req); !r) {
        if (update)
          logger::Warnf("Failed to push key file policy: %s", r.Message());
        else
          logger::Errorf("GRPC: Failed to dispatch key file (Path=%s): %s", *host, r.Message());
        // The result names the path inside the container, not the host path, because that is the
        // form in which the entry stands in the container's list.
        Keep(first, Refusal(r.Err(), "CreateContainerKeyFile", "key file", f.AbsolutePath));
      }
    }
  }

  // Processes follow the key file pattern: store the id, map the path, push, and keep the first
  // failure. They carry no protection flags, just the path.
  models::ContainerProc procs;
  procs.NodeID = t.node.ID;
  procs.Name = name;
  auto proc_rows = procs.ListByNodeIDAndName(db_);
  if (!proc_rows) {
    logger::Errorf(update ? "Failed to list container processes: %s" : "Failed to query process whitelist: %s",
                   proc_rows.Message());
    Keep(first, proc_rows.Err().Wrap("process whitelist"));
  } else {
    for (const auto& p : *proc_rows) {
      models::ContainerProc row;
      row.ID = p.ID;
      if (Status st = row.Get(db_); !st.Ok()) {
        logger::Errorf("Failed to get container proc DB entry: %s", st.Message());
      } else {
        row.ContainerID = id;
        if (Status w = row.Update(db_); !w.Ok())
          logger::Warnf("Failed to update container proc DB entry: %s", w.Message());
      }
      auto host = HostPathIn(t.cri.RootPath, p.AbsolutePath);
      if (!host) {
        logger::Errorf("process %s of container %s lies outside its root %s; not pushed", p.AbsolutePath, name,
                       t.cri.RootPath);
        continue;
      }
      docker::CreateContainerProcRequest req;
      req.set_container_id(id);
      req.set_absolute_path(*host);
      if (auto r = agent.DockerClient->CreateContainerProc(client::Ctx::ForOperator(), req); !r) {
        if (update)
          logger::Warnf("Failed to push process policy: %s", r.Message());
        else
          logger::Errorf("GRPC: Failed to dispatch process (Path=%s): %s", *host, r.Message());
        Keep(first, Refusal(r.Err(), "CreateContainerProc", "process", p.AbsolutePath));
      }
    }
  }
  if (first.Ok())
    logger::Infof(update ? "Security policy updated and pushed for container: %s"
                         : "Security policy dispatched successfully for container: %s",
                  name);
  return first;
}

// Returns nothing and logs its failures, so a caller's stop is not held up by an unreachable node
// or a refusing module. `t` must still hold the Docker id of the container being stopped.
void Cri::StopPolicy(const Target& t) {
  const std::string& id = t.cri.ContainerID;
  logger::Infof("Starting sync container security policy stop: ContainerID=%s", id);
  auto agent = clients_.GetClientFactory(t.node.IP);
  if (!agent) {
    logger::Errorf("grpc connect err %s", t.node.IP);
    return;
  }
  // A container that never ran has nothing to switch off.
  if (id.empty()) return;
  if (auto r = agent->DockerClient->SetCriSecMode(client::Ctx::ForOperator(), Off(id)); !r)
    logger::Errorf("GRPC: Failed to disable security mode for container %s: %s", id, r.Message());
  logger::Infof("Security policy stop completed for container: %s", t.cri.Name);
}

}  // namespace server::service::container
