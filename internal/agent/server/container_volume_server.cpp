/*
 * Answers the container volume calls by handing each one to a logic class of its own. A method
 * gives Delegate the call context, its own name, the request, the reply and a pointer to the logic
 * member function that does the work, and returns the resulting status unchanged. This layer keeps
 * no state between calls, and validation and failures belong to the logic classes.
 */
#include "internal/agent/server/container_volume_server.h"

#include "internal/agent/logic/container_volume/logic.h"

namespace agent::server {

// The call name is joined with the service name given in the constructor, so this call is logged
// as "/container_volume.ContainerVolume/AddContainerVolume". register_test checks that form for
// each call.
grpc::Status ContainerVolumeServer::AddContainerVolume(grpc::ServerContext* ctx,
                                                       const ::container_volume::AddContainerVolumeRequest* req,
                                                       ::container_volume::AddContainerVolumeResponse* reply) {
  return Delegate(ctx, "AddContainerVolume", req, reply,
                  &logic::container_volume::AddContainerVolumeLogic::AddContainerVolume);
}

// The name text and the member pointer are independent arguments. The compiler checks that the
// pointer names a real member, but a wrong name text still compiles and shows up only in the log
// line.
grpc::Status ContainerVolumeServer::RemoveContainerAllVolume(
    grpc::ServerContext* ctx, const ::container_volume::RemoveContainerAllVolumeRequest* req,
    ::container_volume::RemoveContainerAllVolumeResponse* reply) {
  return Delegate(ctx, "RemoveContainerAllVolume", req, reply,
                  &logic::container_volume::RemoveContainerAllVolumeLogic::RemoveContainerAllVolume);
}

grpc::Status ContainerVolumeServer::DeleteContainerVolume(grpc::ServerContext* ctx,
                                                          const ::container_volume::DeleteContainerVolumeRequest* req,
                                                          ::container_volume::DeleteContainerVolumeResponse* reply) {
  return Delegate(ctx, "DeleteContainerVolume", req, reply,
                  &logic::container_volume::DeleteContainerVolumeLogic::DeleteContainerVolume);
}

grpc::Status ContainerVolumeServer::GetContainerVolume(grpc::ServerContext* ctx,
                                                       const ::container_volume::GetContainerVolumeRequest* req,
                                                       ::container_volume::GetContainerVolumeResponse* reply) {
  return Delegate(ctx, "GetContainerVolume", req, reply,
                  &logic::container_volume::GetContainerVolumeLogic::GetContainerVolume);
}

grpc::Status ContainerVolumeServer::ListContainerVolume(grpc::ServerContext* ctx,
                                                        const ::container_volume::ListContainerVolumeRequest* req,
                                                        ::container_volume::ListContainerVolumeResponse* reply) {
  return Delegate(ctx, "ListContainerVolume", req, reply,
                  &logic::container_volume::ListContainerVolumeLogic::ListContainerVolume);
}

// The member pointer also carries the logic class as part of its type, so no logic object is
// created or named here.
grpc::Status ContainerVolumeServer::ResizeContainerVolume(grpc::ServerContext* ctx,
                                                          const ::container_volume::ResizeContainerVolumeRequest* req,
                                                          ::container_volume::ResizeContainerVolumeResponse* reply) {
  return Delegate(ctx, "ResizeContainerVolume", req, reply,
                  &logic::container_volume::ResizeContainerVolumeLogic::ResizeContainerVolume);
}

// An OK status does not mean that a volume was found: for a filled request on a node that has
// nothing there, register_test expects OK with an empty reply.
grpc::Status ContainerVolumeServer::CheckContainerVolume(grpc::ServerContext* ctx,
                                                         const ::container_volume::CheckContainerVolumeRequest* req,
                                                         ::container_volume::CheckContainerVolumeResponse* reply) {
  return Delegate(ctx, "CheckContainerVolume", req, reply,
                  &logic::container_volume::CheckContainerVolumeLogic::CheckContainerVolume);
}

}  // namespace agent::server
