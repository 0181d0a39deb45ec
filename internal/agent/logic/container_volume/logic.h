// The logic classes of service ContainerVolume: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/container_volume/container_volume.pb.h"

namespace agent::logic::container_volume {

// Makes a new volume and leaves it mounted; a volume whose image already exists is refused, not
// reused.
class AddContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status AddContainerVolume(const ::container_volume::AddContainerVolumeRequest& in,
                                  ::container_volume::AddContainerVolumeResponse* out);
};

// Unmounts every volume of a container, then removes the container's whole directory; refused
// while the container runs.
class RemoveContainerAllVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status RemoveContainerAllVolume(const ::container_volume::RemoveContainerAllVolumeRequest& in,
                                        ::container_volume::RemoveContainerAllVolumeResponse* out);
};

// Unmounts and removes one volume; refused only while a running container has it bound.
class DeleteContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status DeleteContainerVolume(const ::container_volume::DeleteContainerVolumeRequest& in,
                                     ::container_volume::DeleteContainerVolumeResponse* out);
};

// Reports one volume, also when the engine can't be asked; its status is then unknown.
class GetContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status GetContainerVolume(const ::container_volume::GetContainerVolumeRequest& in,
                                  ::container_volume::GetContainerVolumeResponse* out);
};

// Reports the volumes in name order; unlike the single query it fails when the engine can't be
// asked.
class ListContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status ListContainerVolume(const ::container_volume::ListContainerVolumeRequest& in,
                                   ::container_volume::ListContainerVolumeResponse* out);
};

// Grows a volume by unmounting it, lengthening its image and mounting it again; shrinking is
// refused.
class ResizeContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status ResizeContainerVolume(const ::container_volume::ResizeContainerVolumeRequest& in,
                                     ::container_volume::ResizeContainerVolumeResponse* out);
};

// Despite its name it changes the host: a volume that isn't mounted gets mounted.
class CheckContainerVolumeLogic : public Logic {
 public:
  using Logic::Logic;
  grpc::Status CheckContainerVolume(const ::container_volume::CheckContainerVolumeRequest& in,
                                    ::container_volume::CheckContainerVolumeResponse* out);
};

}  // namespace agent::logic::container_volume
