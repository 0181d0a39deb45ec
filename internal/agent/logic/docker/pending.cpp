// Calls of service Docker whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/docker/logic.h"

namespace agent::logic::docker {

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

}  // namespace agent::logic::docker
