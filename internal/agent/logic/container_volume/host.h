// What the volume calls do on the host: the volume layout under the volume
// root, the loop-device and XFS commands, the mount state of a volume's
// image, and the container's engine record that tells whether a volume is
// in use.
//
// Loop devices are shared with the whole machine, so a volume's device is
// never named in advance: `mount <image> <dir>` picks one that goes with
// the mount, and it is found again only with `losetup -j <image>`; a grown
// image is read again with `losetup -c` before `xfs_growfs`. A directory
// is removed only when no mount lies below it (/proc/self/mountinfo), so an
// unmount that failed fails the call and never loses data.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/errcode/status.h"

namespace agent::logic::container_volume {

using errcode::Expected;
using errcode::Status;

// A container id is empty (no container) or the engine's 64 hexadecimal
// digits; anything else would reach the engine's API as a path.
Status CheckContainerId(const std::string& id);

// The paths of one volume.
struct VolumePaths {
  std::string dir;    // <root>/<container_uuid>/<volume_name>
  std::string image;  // dir/disk.img
  std::string mount;  // dir/mount
};
// <root>/<container_uuid>: the directory of one container's volumes.
std::string ContainerDir(const std::string& container_uuid);
VolumePaths PathsOf(const std::string& container_uuid, const std::string& volume_name);

// Host commands, each an argument vector under a time limit.
// Attaches the image to a free loop device, formats the image with XFS and
// detaches the device again, also when formatting failed.
Status FormatDeviceWithXFS(const std::string& image);
// Mounts the image (through a loop device of its own) on `dir`.
Status MountDevice(const std::string& image, const std::string& dir);
// Lets the loop device go once unmounted, then unmounts `target`. A failed
// unmount is the result; the device is then released whenever the mount
// finally goes.
Status UmountAndDetachDevice(const std::string& image, const std::string& target, const std::string& device);
// MountDevice, then the loop device is told the image's new size and the
// file system grows to it.
Status MountDeviceAndGrowFS(const std::string& image, const std::string& dir);

// Where the image is mounted: both empty when it is not.
struct MountState {
  std::string target;
  std::string device;
  bool Mounted() const { return !target.empty(); }
};
MountState ValidateMountStatus(const std::string& image);

// Every mount point at or below `dir` (from /proc/self/mountinfo). A
// directory is removed only when this is empty, so a removal can never
// reach into a mounted file system.
std::vector<std::string> MountsUnder(const std::string& dir);

// The two things the volume calls need of a container: whether it runs and
// which host paths it mounts. nullopt: no container (an empty id, or the
// engine knows none of that id).
struct ContainerRecord {
  bool running = false;
  std::vector<dockerapi::MountPoint> mounts;
};
// `docker` is the process's client.
Expected<std::optional<ContainerRecord>> LoadContainerConfig(const Expected<std::shared_ptr<dockerapi::Client>>& docker,
                                                             const std::string& container_id);

// The volume mounted at `state` is bound to the container when one of the
// container's mounts has that target as its source; answers the mount.
const dockerapi::MountPoint* BoundMount(const MountState& state, const std::optional<ContainerRecord>& record);
bool InUse(const MountState& state, const std::optional<ContainerRecord>& record);

}  // namespace agent::logic::container_volume
