// A container's security policy on this node: each call is one call of the
// security module's library. The key-file and process calls act on host
// paths under the container's root.
#include <functional>

#include "internal/agent/logic/docker/container_settings.h"
#include "internal/agent/logic/docker/engine.h"
#include "internal/agent/logic/docker/logic.h"
#include "internal/agent/qumar/library.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/agent/exporter/path.h"
#include "pkg/utils/utils.h"

namespace agent::logic::docker {

namespace {

// The path must lie inside the root of the container the call names, so a
// request can never put a policy or mark on a file of the host itself. Any
// way of not knowing that root (no id, no such container, a stopped
// container whose storage driver reports no merged directory) refuses the
// path. Answers the root.
errcode::Expected<std::string> CheckInContainerRoot(const svc::ServiceContext& svc_ctx, const std::string& container_id,
                                                    const std::string& path, const rpcserver::CallLogger& log) {
  if (container_id.empty()) {
    log.Errorf("container path has no container to lie in: %s", path);
    return errcode::InvalidPathError;
  }
  const auto& client = svc_ctx.Docker;
  if (!client.Ok()) {
    log.Errorf("cannot find the root of container %s: %s", container_id, client.Message());
    return errcode::InvalidPathError;
  }
  auto info = (*client)->ContainerInspectWithId(dockerapi::Ctx::WithTimeout(kContainerWorkLimit), container_id);
  if (!info.Ok()) {
    log.Errorf("cannot find the root of container %s: %s", container_id, info.Message());
    return errcode::InvalidPathError;
  }
  std::string root = ContainerRoot(*info);
  if (root.empty() || path.empty() || path[0] != '/' || !utils::IsWithin(root, path)) {
    log.Errorf("container path is outside the root of container %s: %s", container_id, path);
    return errcode::InvalidPathError;
  }
  return root;
}

// The rest of every file call after its own checks: the path is given, lies
// in the container's root and exists, then one library call on it. The
// container's own links (absolute ones too, as images ship them) are
// resolved inside its root, and the library is given the file that
// resolution reached, so neither a link nor a ".." step can take the call to
// a file of the host.
grpc::Status ApplyToContainerPath(const svc::ServiceContext& svc_ctx, const rpcserver::CallLogger& log, const char* rpc,
                                  const char* function, const std::string& container_id, const std::string& requested,
                                  const std::function<int(const qumar::Module& qumar, const std::string& path)>& call) {
  if (requested.empty()) {
    log.Errorf("%s absolute_path cannot be empty", rpc);
    return Fail(errcode::InvalidParams);
  }
  auto root = CheckInContainerRoot(svc_ctx, container_id, requested, log);
  if (!root.Ok()) return Fail(root.Err());
  auto path = utils::ResolveInRoot(*root, requested);
  if (!path.Ok() || !agent::exporter::CheckPathExistence(*path)) {
    log.Errorf("container path does not exist: %s", utils::CleanPath(requested));
    return Fail(errcode::InvalidPathError);
  }
  int code = call(*svc_ctx.Qumar, *path);
  if (code != 0) {
    log.Errorf("%s failed (code %d) for container %s at path %s", function, code, container_id, *path);
    return Fail(errcode::SecurityInterfaceError);
  }
  return grpc::Status::OK;
}

// One switch of a container's protection sub-module.
grpc::Status SwitchSubModule(const svc::ServiceContext& svc_ctx, const rpcserver::CallLogger& log,
                             const std::string& container_id, int sub_module, bool on) {
  int code = svc_ctx.Qumar->SetContainerSubModuleStatus(container_id, sub_module, on ? 1 : 0);
  if (code != 0) {
    log.Errorf("qumar_set_container_sub_module_status failed (code %d) for container %s", code, container_id);
    return Fail(errcode::SecurityInterfaceError);
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status SetCriSecModeLogic::SetCriSecMode(const ::docker::CriSecModeRequest& in, ::docker::DockerBaseResponse*) {
  if (in.container_id().empty()) return InvalidParams(logger_, "SetCriSecMode: container_id cannot be empty");
  int code = svc_ctx_->Qumar->SetContainerQumarStatus(in.container_id(), in.cri_switch());
  if (code != 0) {
    logger_.Errorf("qumar_set_container_qumar_status failed with code %d for container [%s]", code, in.container_id());
    return Fail(errcode::SecurityInterfaceError);
  }
  return grpc::Status::OK;
}

grpc::Status SetCriProcSecModeLogic::SetCriProcSecMode(const ::docker::CriSecModeRequest& in,
                                                       ::docker::DockerBaseResponse*) {
  if (in.container_id().empty()) return InvalidParams(logger_, "SetCriProcSecMode container_id cannot be empty");
  return SwitchSubModule(*svc_ctx_, logger_, in.container_id(), 0, in.proc_list_switch());
}

grpc::Status SetCriFileSecModeLogic::SetCriFileSecMode(const ::docker::CriSecModeRequest& in,
                                                       ::docker::DockerBaseResponse*) {
  if (in.container_id().empty()) return InvalidParams(logger_, "SetCriFileSecMode container_id cannot be empty");
  return SwitchSubModule(*svc_ctx_, logger_, in.container_id(), 2, in.key_file_switch());
}

grpc::Status CreateContainerKeyFileLogic::CreateContainerKeyFile(const ::docker::CreateContainerKeyFileRequest& in,
                                                                 ::docker::DockerBaseResponse*) {
  // An empty path is refused first, by the common steps.
  if (!in.absolute_path().empty() && !in.delete_protection() && !in.modify_protection())
    return InvalidParams(logger_, "At least one of delete_protection or modify_protection must be true");
  int mode = in.delete_protection() && in.modify_protection() ? 2 : in.delete_protection() ? 1 : 0;
  return ApplyToContainerPath(*svc_ctx_, logger_, "CreateContainerKeyFile", "qumar_file_add_container_policy_by_file",
                              in.container_id(), in.absolute_path(),
                              [mode](const qumar::Module& qumar, const std::string& checked) {
                                return qumar.FileAddContainerPolicyByFile(checked, mode);
                              });
}

grpc::Status DeleteContainerKeyFileLogic::DeleteContainerKeyFile(const ::docker::DeleteContainerKeyFileRequest& in,
                                                                 ::docker::DockerBaseResponse*) {
  return ApplyToContainerPath(*svc_ctx_, logger_, "DeleteContainerKeyFile", "qumar_file_del_container_policy_by_file",
                              in.container_id(), in.absolute_path(), &qumar::Module::FileDelContainerPolicyByFile);
}

grpc::Status CreateContainerProcLogic::CreateContainerProc(const ::docker::CreateContainerProcRequest& in,
                                                           ::docker::DockerBaseResponse*) {
  return ApplyToContainerPath(*svc_ctx_, logger_, "CreateContainerProc", "qumar_exec_set_file_xattr", in.container_id(),
                              in.absolute_path(), &qumar::Module::ExecSetFileXattr);
}

grpc::Status DeleteContainerProcLogic::DeleteContainerProc(const ::docker::DeleteContainerProcRequest& in,
                                                           ::docker::DockerBaseResponse*) {
  return ApplyToContainerPath(*svc_ctx_, logger_, "DeleteContainerProc", "qumar_exec_remove_file_xattr",
                              in.container_id(), in.absolute_path(), &qumar::Module::ExecRemoveFileXattr);
}

}  // namespace agent::logic::docker
