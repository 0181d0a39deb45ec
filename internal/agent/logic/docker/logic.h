// The logic classes of service Docker: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/docker/docker.pb.h"

namespace agent::logic::docker {

class InstallLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status Install(const ::docker::InstallRequest& in, ::docker::InstallResponse* out);
};

class ListContainerLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status ListContainer(const ::docker::EmptyRequest& in, ::docker::ListContainerResponse* out);
};

class RunContainerLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status RunContainer(const ::docker::RunContainerRequest& in, ::docker::RunContainerResponse* out);
};

class StopContainerLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status StopContainer(const ::docker::StopContainerRequest& in, ::docker::StopContainerResponse* out);
};

class UninstallLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status Uninstall(const ::docker::UninstallRequest& in, ::docker::UnInstallResponse* out);
};

class GetImageRepoDigestLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetImageRepoDigest(const ::docker::RepoDigestRequest& in, ::docker::RepoDigestResponse* out);
};

class BackupContainerLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status BackupContainer(const ::docker::BackupOrRestoreContainerRequest& in,
                               ::docker::BackupOrRestoreContainerResponse* out);
};

class RestoreContainerLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status RestoreContainer(const ::docker::BackupOrRestoreContainerRequest& in,
                                ::docker::BackupOrRestoreContainerResponse* out);
};

class ListBackupLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status ListBackup(const ::docker::ListBackupRequest& in, ::docker::ListBackupResponse* out);
};

class GetBackupConfLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetBackupConf(const ::docker::GetBackupConfRequest& in, ::docker::GetBackupConfResponse* out);
};

class SetCriSecModeLogic : public Logic {
 public:
  using Logic::Logic;
  // Hands cri_switch and the container id straight to the library. An empty id is refused as
  // InvalidParams, and a library code other than 0 becomes SecurityInterfaceError.
  grpc::Status SetCriSecMode(const ::docker::CriSecModeRequest& in, ::docker::DockerBaseResponse* out);
};

class SetCriProcSecModeLogic : public Logic {
 public:
  using Logic::Logic;
  // The three mode calls share one request type; this one reads only proc_list_switch and sets
  // sub-module 0 to 1 or 0, so the request's other switches have no effect here.
  grpc::Status SetCriProcSecMode(const ::docker::CriSecModeRequest& in, ::docker::DockerBaseResponse* out);
};

class SetCriFileSecModeLogic : public Logic {
 public:
  using Logic::Logic;
  // Takes the same path as SetCriProcSecMode, but key_file_switch sets sub-module 2.
  grpc::Status SetCriFileSecMode(const ::docker::CriSecModeRequest& in, ::docker::DockerBaseResponse* out);
};

class CreateContainerKeyFileLogic : public Logic {
 public:
  using Logic::Logic;
  // The two protection flags become one mode: both give 2, delete_protection alone 1,
  // modify_protection alone 0. A path with neither flag is refused before the engine is asked for
  // the container's root.
  grpc::Status CreateContainerKeyFile(const ::docker::CreateContainerKeyFileRequest& in,
                                      ::docker::DockerBaseResponse* out);
};

class DeleteContainerKeyFileLogic : public Logic {
 public:
  using Logic::Logic;
  // The path passes the same root and existence checks as on creation, so a policy can be removed
  // only while the container's root is known and the file is still there.
  grpc::Status DeleteContainerKeyFile(const ::docker::DeleteContainerKeyFileRequest& in,
                                      ::docker::DockerBaseResponse* out);
};

class CreateContainerProcLogic : public Logic {
 public:
  using Logic::Logic;
  // The library is given the host path reached after links are resolved in the container's root,
  // so for a link the call acts on its target.
  grpc::Status CreateContainerProc(const ::docker::CreateContainerProcRequest& in, ::docker::DockerBaseResponse* out);
};

class DeleteContainerProcLogic : public Logic {
 public:
  using Logic::Logic;
  // Resolves the path afresh: if a link was changed since CreateContainerProc, this call acts on
  // the new target.
  grpc::Status DeleteContainerProc(const ::docker::DeleteContainerProcRequest& in, ::docker::DockerBaseResponse* out);
};

// The server never sends this call; it is answered empty and changes nothing.
using SetCriSecBlackListLogic = EmptyAnswer;

}  // namespace agent::logic::docker
