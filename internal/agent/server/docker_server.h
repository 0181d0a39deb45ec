/*
 * Declares the gRPC service for the container engine, covering containers, backups, security
 * modes, key files and processes. It inherits the call interface from the proto package and the
 * context, the service name and the Delegate and Inline helpers from ServiceBase. The server holds
 * it as one of its registered services and reaches these overrides through the interface. It
 * declares no fields of its own, so calls share nothing here beyond what the bases hold.
 */
#pragma once

#include "internal/agent/server/server.h"
#include "pkg/proto/docker/docker.unimplemented.h"

namespace agent::server {

class DockerServer : public ::docker::UnimplementedDockerServer, public ServiceBase {
 public:
  // The pointer is passed on to ServiceBase and the class takes no ownership of it, so the context
  // must stay alive as long as this object.
  explicit DockerServer(const svc::ServiceContext* svc_ctx)
      : ServiceBase(svc_ctx, ::docker::Docker::service_full_name()) {}

  grpc::Status Install(grpc::ServerContext* ctx, const ::docker::InstallRequest* req,
                       ::docker::InstallResponse* reply) override;
  grpc::Status ListContainer(grpc::ServerContext* ctx, const ::docker::EmptyRequest* req,
                             ::docker::ListContainerResponse* reply) override;
  grpc::Status RunContainer(grpc::ServerContext* ctx, const ::docker::RunContainerRequest* req,
                            ::docker::RunContainerResponse* reply) override;
  grpc::Status StopContainer(grpc::ServerContext* ctx, const ::docker::StopContainerRequest* req,
                             ::docker::StopContainerResponse* reply) override;
  grpc::Status Uninstall(grpc::ServerContext* ctx, const ::docker::UninstallRequest* req,
                         ::docker::UnInstallResponse* reply) override;
  grpc::Status GetImageRepoDigest(grpc::ServerContext* ctx, const ::docker::RepoDigestRequest* req,
                                  ::docker::RepoDigestResponse* reply) override;
  // BackupContainer and RestoreContainer differ only in name, as their signatures are the same. A
  // change to the shared request message affects both directions.
  grpc::Status BackupContainer(grpc::ServerContext* ctx, const ::docker::BackupOrRestoreContainerRequest* req,
                               ::docker::BackupOrRestoreContainerResponse* reply) override;
  grpc::Status RestoreContainer(grpc::ServerContext* ctx, const ::docker::BackupOrRestoreContainerRequest* req,
                                ::docker::BackupOrRestoreContainerResponse* reply) override;
  grpc::Status ListBackup(grpc::ServerContext* ctx, const ::docker::ListBackupRequest* req,
                          ::docker::ListBackupResponse* reply) override;
  grpc::Status GetBackupConf(grpc::ServerContext* ctx, const ::docker::GetBackupConfRequest* req,
                             ::docker::GetBackupConfResponse* reply) override;
  // One request type serves the three mode setters, so the request type alone does not say which
  // mode is meant; the called method does.
  grpc::Status SetCriSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                             ::docker::DockerBaseResponse* reply) override;
  grpc::Status SetCriProcSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                                 ::docker::DockerBaseResponse* reply) override;
  grpc::Status SetCriFileSecMode(grpc::ServerContext* ctx, const ::docker::CriSecModeRequest* req,
                                 ::docker::DockerBaseResponse* reply) override;
  grpc::Status CreateContainerKeyFile(grpc::ServerContext* ctx, const ::docker::CreateContainerKeyFileRequest* req,
                                      ::docker::DockerBaseResponse* reply) override;
  grpc::Status DeleteContainerKeyFile(grpc::ServerContext* ctx, const ::docker::DeleteContainerKeyFileRequest* req,
                                      ::docker::DockerBaseResponse* reply) override;
  grpc::Status CreateContainerProc(grpc::ServerContext* ctx, const ::docker::CreateContainerProcRequest* req,
                                   ::docker::DockerBaseResponse* reply) override;
  grpc::Status DeleteContainerProc(grpc::ServerContext* ctx, const ::docker::DeleteContainerProcRequest* req,
                                   ::docker::DockerBaseResponse* reply) override;
  // Overridden although it has no logic class, so that the call gets an empty OK answer through
  // the chain instead of the inherited behaviour.
  grpc::Status SetCriSecBlackList(grpc::ServerContext* ctx, const ::docker::CriSecBlackListRequest* req,
                                  ::docker::DockerBaseResponse* reply) override;
};

}  // namespace agent::server
