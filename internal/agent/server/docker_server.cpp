/*
 * Answers the container engine calls, with one thin method for each RPC. All but one pass their
 * request and reply through Delegate to a logic class named after the call; SetCriSecBlackList is
 * answered through Inline without a logic class. Both ways go through the server's call chain, so
 * each call is logged under its own name. Several calls share message types, and there only the
 * name text and the member pointer tell them apart.
 */
#include "internal/agent/server/docker_server.h"

#include "internal/agent/logic/docker/logic.h"

namespace agent::server {

grpc::Status DockerServer::Install(grpc::ServerContext* ctx, const ::docker::InstallRequest* req,
                                   ::docker::InstallResponse* reply) {
  return Delegate(ctx, "Install", req, reply, &logic::docker::InstallLogic::Install);
}

// The request type has no call-specific name, since listing takes EmptyRequest; the result is
// carried by the reply alone.
grpc::Status DockerServer::ListContainer(grpc::ServerContext* ctx, const ::docker::EmptyRequest* req,
                                         ::docker::ListContainerResponse* reply) {
  return Delegate(ctx, "ListContainer", req, reply, &logic::docker::ListContainerLogic::ListContainer);
}

// The request carries environment entries, which RequestLogText masks when the chain is given it
// for logging. It cuts at the first equals sign, so "MODE=a=b" is logged as "MODE=******", and an
// entry without one is hidden whole.
grpc::Status DockerServer::RunContainer(grpc::ServerContext* ctx, const ::docker::RunContainerRequest* req,
                                        ::docker::RunContainerResponse* reply) {
  return Delegate(ctx, "RunContainer", req, reply, &logic::docker::RunContainerLogic::RunContainer);
}

grpc::Status DockerServer::StopContainer(grpc::ServerContext* ctx, const ::docker::StopContainerRequest* req,
                                         ::docker::StopContainerResponse* reply) {
  return Delegate(ctx, "StopContainer", req, reply, &logic::docker::StopContainerLogic::StopContainer);
}

// The reply type is spelled UnInstallResponse, with a capital I, unlike the request and the
// method. The spelling has to match the generated message class.
grpc::Status DockerServer::Uninstall(grpc::ServerContext* ctx, const ::docker::UninstallRequest* req,
                                     ::docker::UnInstallResponse* reply) {
  return Delegate(ctx, "Uninstall", req, reply, &logic::docker::UninstallLogic::Uninstall);
}

grpc::Status DockerServer::GetImageRepoDigest(grpc::ServerContext* ctx, const ::docker::RepoDigestRequest* req,
                                              ::docker::RepoDigestResponse* reply) {
  return Delegate(ctx, "GetImageRepoDigest", req, reply, &logic::docker::GetImageRepoDigestLogic::GetImageRepoDigest);
}

// Backup and restore take the same request and reply types, so exchanging their two logic pointers
// would not be caught by the message types. The request's container_config text holds environment
// values, which RequestLogText masks entry by entry if the text parses as JSON and hides whole if
// it does not.
grpc::Status DockerServer::BackupContainer(grpc::ServerContext* ctx,
                                           const ::docker::BackupOrRestoreContainerRequest* req,
                                           ::docker::BackupOrRestoreContainerResponse* reply) {
  return Delegate(ctx, "BackupContainer", req, reply, &logic::docker::BackupContainerLogic::BackupContainer);
}

grpc::Status DockerServer::RestoreContainer(grpc::ServerContext* ctx,
                                            const ::docker::BackupOrRestoreContainerRequest* req,
                                            ::docker::BackupOrRestoreContainerResponse* reply) {
  return Delegate(ctx, "RestoreContainer", req, reply, &logic::docker::RestoreContainerLogic::RestoreContainer);
}

// Finding no backups is not a failure: register_test sends a filled request on a node without any
// and expects OK with an empty reply.
grpc::Status DockerServer::ListBackup(grpc::ServerContext* ctx, const ::docker::ListBackupRequest* req,
                                      ::docker::ListBackupResponse* reply) {
  return Delegate(ctx, "ListBackup", req, reply, &logic::docker::ListBackupLogic::ListBackup);
}

grpc::Status DockerServer::GetBackupConf(grpc::ServerContext* ctx, const ::docker::GetBackupConfRequest* req,
                                         ::docker::GetBackupConfResponse* reply) {
  return Delegate(ctx, "GetBackupConf", req, reply, &logic::docker::GetBackupConfLogic::GetBackupConf);
}

// This call and the next two share CriSecModeRequest and DockerBaseResponse. The mode they act on
// is chosen only by which logic class is named, so the name text and the pointer have to change
// together when one of them is copied.
grpc::Status DockerServer::SetCriSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                                         ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "SetCriSecMode", req, reply, &logic::docker::SetCriSecModeLogic::SetCriSecMode);
}

grpc::Status DockerServer::SetCriProcSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                                             ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "SetCriProcSecMode", req, reply, &logic::docker::SetCriProcSecModeLogic::SetCriProcSecMode);
}

grpc::Status DockerServer::SetCriFileSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                                             ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "SetCriFileSecMode", req, reply, &logic::docker::SetCriFileSecModeLogic::SetCriFileSecMode);
}

// From here to the end the replies are all DockerBaseResponse, while the key file and process
// calls each have a request type of their own, so a request handed to the wrong one of these
// methods does not compile.
grpc::Status DockerServer::CreateContainerKeyFile(grpc::ServerContext* ctx,
                                                  const ::docker::CreateContainerKeyFileRequest* req,
                                                  ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "CreateContainerKeyFile", req, reply,
                  &logic::docker::CreateContainerKeyFileLogic::CreateContainerKeyFile);
}

grpc::Status DockerServer::DeleteContainerKeyFile(grpc::ServerContext* ctx,
                                                  const ::docker::DeleteContainerKeyFileRequest* req,
                                                  ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "DeleteContainerKeyFile", req, reply,
                  &logic::docker::DeleteContainerKeyFileLogic::DeleteContainerKeyFile);
}

grpc::Status DockerServer::CreateContainerProc(grpc::ServerContext* ctx,
                                               const ::docker::CreateContainerProcRequest* req,
                                               ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "CreateContainerProc", req, reply,
                  &logic::docker::CreateContainerProcLogic::CreateContainerProc);
}

grpc::Status DockerServer::DeleteContainerProc(grpc::ServerContext* ctx,
                                               const ::docker::DeleteContainerProcRequest* req,
                                               ::docker::DockerBaseResponse* reply) {
  return Delegate(ctx, "DeleteContainerProc", req, reply,
                  &logic::docker::DeleteContainerProcLogic::DeleteContainerProc);
}

// The server never sends this call; it is answered empty and changes nothing.
grpc::Status DockerServer::SetCriSecBlackList(grpc::ServerContext* ctx, const ::docker::CriSecBlackListRequest* req,
                                              ::docker::DockerBaseResponse* reply) {
  // No member pointer is passed, since there is no work to hand on. The call still needs its name,
  // because register_test expects it in the log like the others, along with an OK status and a
  // reply of zero bytes.
  return Inline(ctx, "SetCriSecBlackList", req, reply);
}

}  // namespace agent::server
