// Calls of service ContainerVolume whose work is not in this build yet. Each answers
// a failure, never success; the work replaces its line here.
#include "internal/agent/logic/container_volume/logic.h"

namespace agent::logic::container_volume {

// Both parameters are unnamed because neither is used: the request isn't checked and the response
// stays as the caller passed it. The same holds for the calls below.
grpc::Status AddContainerVolumeLogic::AddContainerVolume(const ::container_volume::AddContainerVolumeRequest&,
                                                         ::container_volume::AddContainerVolumeResponse*) {
  return NotBuilt("AddContainerVolume");
}
// Nothing is unmounted or removed here, and the container's state is not asked for.
grpc::Status RemoveContainerAllVolumeLogic::RemoveContainerAllVolume(
    const ::container_volume::RemoveContainerAllVolumeRequest&, ::container_volume::RemoveContainerAllVolumeResponse*) {
  return NotBuilt("RemoveContainerAllVolume");
}
// The volume's directory and mount stay as they are.
grpc::Status DeleteContainerVolumeLogic::DeleteContainerVolume(const ::container_volume::DeleteContainerVolumeRequest&,
                                                               ::container_volume::DeleteContainerVolumeResponse*) {
  return NotBuilt("DeleteContainerVolume");
}
// No volume is put in the response, so a caller must go by the status.
grpc::Status GetContainerVolumeLogic::GetContainerVolume(const ::container_volume::GetContainerVolumeRequest&,
                                                         ::container_volume::GetContainerVolumeResponse*) {
  return NotBuilt("GetContainerVolume");
}
// The list stays untouched; the status, not an empty list, tells the caller that nothing was
// looked up.
grpc::Status ListContainerVolumeLogic::ListContainerVolume(const ::container_volume::ListContainerVolumeRequest&,
                                                           ::container_volume::ListContainerVolumeResponse*) {
  return NotBuilt("ListContainerVolume");
}
// Neither the image nor its file system changes size.
grpc::Status ResizeContainerVolumeLogic::ResizeContainerVolume(const ::container_volume::ResizeContainerVolumeRequest&,
                                                               ::container_volume::ResizeContainerVolumeResponse*) {
  return NotBuilt("ResizeContainerVolume");
}
// No mount is attempted, so a volume that isn't mounted stays so.
grpc::Status CheckContainerVolumeLogic::CheckContainerVolume(const ::container_volume::CheckContainerVolumeRequest&,
                                                             ::container_volume::CheckContainerVolumeResponse*) {
  return NotBuilt("CheckContainerVolume");
}

}  // namespace agent::logic::container_volume
