// Calls of service Docker whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/docker/logic.h"

namespace agent::logic::docker {

grpc::Status InstallLogic::Install(const ::docker::InstallRequest&, ::docker::InstallResponse*) {
  return NotBuilt("Install");
}
grpc::Status ListContainerLogic::ListContainer(const ::docker::EmptyRequest&, ::docker::ListContainerResponse*) {
  return NotBuilt("ListContainer");
}
grpc::Status RunContainerLogic::RunContainer(const ::docker::RunContainerRequest&, ::docker::RunContainerResponse*) {
  return NotBuilt("RunContainer");
}
grpc::Status StopContainerLogic::StopContainer(const ::docker::StopContainerRequest&,
                                               ::docker::StopContainerResponse*) {
  return NotBuilt("StopContainer");
}
grpc::Status UninstallLogic::Uninstall(const ::docker::UninstallRequest&, ::docker::UnInstallResponse*) {
  return NotBuilt("Uninstall");
}
grpc::Status GetImageRepoDigestLogic::GetImageRepoDigest(const ::docker::RepoDigestRequest&,
                                                         ::docker::RepoDigestResponse*) {
  return NotBuilt("GetImageRepoDigest");
}
grpc::Status BackupContainerLogic::BackupContainer(const ::docker::BackupOrRestoreContainerRequest&,
                                                   ::docker::BackupOrRestoreContainerResponse*) {
  return NotBuilt("BackupContainer");
}
grpc::Status RestoreContainerLogic::RestoreContainer(const ::docker::BackupOrRestoreContainerRequest&,
                                                     ::docker::BackupOrRestoreContainerResponse*) {
  return NotBuilt("RestoreContainer");
}
grpc::Status ListBackupLogic::ListBackup(const ::docker::ListBackupRequest&, ::docker::ListBackupResponse*) {
  return NotBuilt("ListBackup");
}
grpc::Status GetBackupConfLogic::GetBackupConf(const ::docker::GetBackupConfRequest&,
                                               ::docker::GetBackupConfResponse*) {
  return NotBuilt("GetBackupConf");
}
grpc::Status SetCriSecModeLogic::SetCriSecMode(const ::docker::CriSecModeRequest&, ::docker::DockerBaseResponse*) {
  return NotBuilt("SetCriSecMode");
}
grpc::Status SetCriProcSecModeLogic::SetCriProcSecMode(const ::docker::CriSecModeRequest&,
                                                       ::docker::DockerBaseResponse*) {
  return NotBuilt("SetCriProcSecMode");
}
grpc::Status SetCriFileSecModeLogic::SetCriFileSecMode(const ::docker::CriSecModeRequest&,
                                                       ::docker::DockerBaseResponse*) {
  return NotBuilt("SetCriFileSecMode");
}
grpc::Status CreateContainerKeyFileLogic::CreateContainerKeyFile(const ::docker::CreateContainerKeyFileRequest&,
                                                                 ::docker::DockerBaseResponse*) {
  return NotBuilt("CreateContainerKeyFile");
}
grpc::Status DeleteContainerKeyFileLogic::DeleteContainerKeyFile(const ::docker::DeleteContainerKeyFileRequest&,
                                                                 ::docker::DockerBaseResponse*) {
  return NotBuilt("DeleteContainerKeyFile");
}
grpc::Status CreateContainerProcLogic::CreateContainerProc(const ::docker::CreateContainerProcRequest&,
                                                           ::docker::DockerBaseResponse*) {
  return NotBuilt("CreateContainerProc");
}
grpc::Status DeleteContainerProcLogic::DeleteContainerProc(const ::docker::DeleteContainerProcRequest&,
                                                           ::docker::DockerBaseResponse*) {
  return NotBuilt("DeleteContainerProc");
}

}  // namespace agent::logic::docker
