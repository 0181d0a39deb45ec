// A container's data volumes: sparse image files formatted with XFS, each
// mounted through a loop device on its own mount directory, which the
// container then mounts. All state is on the host; nothing is kept between
// calls.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "internal/agent/logic/container_volume/host.h"
#include "internal/agent/logic/container_volume/logic.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"
#include "pkg/utils/cmd_out.h"
#include "pkg/utils/utils.h"

namespace agent::logic::container_volume {

namespace fs = std::filesystem;

namespace {

// Add accepts this size itself, while resize demands more than it: 1024 can be created, but 1025
// is the smallest size a resize takes.
constexpr int64_t kMinAddMB = 1024;
// Beyond this a size in bytes no longer fits the file length.
constexpr int64_t kMaxMB = std::numeric_limits<int64_t>::max() >> 20;

grpc::Status Fail(const Status& st) { return proto::rpcstatus::FromStatus(st); }

// The empty checks of a call with their own texts, then the path-element
// checks of the same fields, so no value reaches a path unchecked.
Status CheckNames(const std::string& uuid, const char* empty_uuid, const std::string* name) {
  // The empty checks come first so that the caller's own text is answered for a missing id. A null
  // name means the call concerns the whole container and has no volume name to check.
  if (uuid.empty()) return Status::Fail(empty_uuid);
  if (name && name->empty()) return Status::Fail("volume name cannot be empty");
  if (auto st = utils::CheckPathElement("container_uuid", uuid); !st.Ok()) return st;
  if (name) return utils::CheckPathElement("volume_name", *name);
  return {};
}

// lstat: 0, or the errno of the failure.
int LookUp(const std::string& path, struct stat* st = nullptr) {
  // Stands in for the caller's buffer when only existence matters. Since lstat does not follow
  // links, a dangling symbolic link still counts as present.
  struct stat scratch;
  return ::lstat(path.c_str(), st ? st : &scratch) == 0 ? 0 : errno;
}

Status ErrnoStatus(const std::string& what, int err) { return Status::Failf("{}: {}", what, std::strerror(err)); }

Status MakeDir(const std::string& dir, bool parents) {
  std::error_code ec;
  // With parents the whole chain is created. Without, only the last element is, so a missing
  // parent is an error; a directory that already exists is accepted either way.
  if (parents) {
    fs::create_directories(dir, ec);
  } else if (!fs::create_directory(dir, ec) && !ec && !fs::is_directory(dir)) {
    return Status::Failf("mkdir {}: not a directory", dir);
  }
  if (ec) return Status::Failf("mkdir {}: {}", dir, ec.message());
  return {};
}

// Removes a volume directory tree, but never one that still has a mount
// below it: the removal would go on inside the mounted file system and
// delete the volume's data.
Status RemoveTree(const std::string& dir) {
  // The list includes a mount on dir itself, not only those below it. The first one found is named
  // in the failure.
  auto mounts = MountsUnder(dir);
  if (!mounts.empty()) return Status::Failf("{} is still mounted", mounts.front());
  std::error_code ec;
  // A tree that is already gone is no error, so removing it twice succeeds.
  fs::remove_all(dir, ec);
  if (ec) return Status::Failf("remove {}: {}", dir, ec.message());
  return {};
}

// One volume as get and list report it. `record` is nullptr when the
// container's record could not be read: the status is then unknown.
::container_volume::Volume Describe(const std::string& name, const VolumePaths& paths, int64_t size_bytes,
                                    const std::optional<ContainerRecord>* record) {
  ::container_volume::Volume v;
  v.set_volume_name(name);
  // Whole MiB, rounded down: 1073741824 bytes give 1024.
  v.set_size_mb(size_bytes >> 20);
  MountState state = ValidateMountStatus(paths.image);
  // A null record and an empty optional differ: null means the engine's answer is missing and
  // gives UNKNOWN, while an empty optional means there is no container, so a mounted volume is
  // available. An unmounted volume is UNKNOWN in either case and gets no device path.
  if (!state.Mounted() || record == nullptr) {
    v.set_status(::container_volume::UNKNOWN);
    return v;
  }
  // The path reported is the directory the image is mounted on, not the loop device, in line with
  // what the add call answers.
  v.set_device_path(state.target);
  // Being bound is enough here, even to a stopped container. InUse, which guards delete and
  // resize, also demands that the container runs, so a volume shown as INUSED may still be
  // deleted.
  if (const auto* m = BoundMount(state, *record)) {
    v.set_status(::container_volume::INUSED);
    v.set_mount_point(m->Destination);
  } else {
    v.set_status(::container_volume::AVALIABLE);
  }
  return v;
}

}  // namespace

grpc::Status AddContainerVolumeLogic::AddContainerVolume(const ::container_volume::AddContainerVolumeRequest& in,
                                                         ::container_volume::AddContainerVolumeResponse* out) {
  const std::string& name = in.volume_name();
  if (auto st = CheckNames(in.container_uuid(), "container id cannot be empty", &name); !st.Ok()) return Fail(st);
  // Checked before anything touches the host. The upper bound keeps the size in bytes within a
  // signed 64-bit length.
  if (in.size_mb() < kMinAddMB || in.size_mb() > kMaxMB) return Fail(Status::Fail("volume size invalid"));
  const VolumePaths paths = PathsOf(in.container_uuid(), name);

  // Only ENOENT lets the call go on. Any other outcome, a lookup error included, is answered as
  // "already exist", so an image that can't be examined is never formatted over.
  if (LookUp(paths.image) != ENOENT) {
    logger_.Errorf("create failed, volume %s already exist", name);
    return Fail(Status::Failf("create volume failed, {} already exist", name));
  }
  // Parents are created too, because the first volume of a container finds no container directory
  // yet.
  if (auto st = MakeDir(paths.dir, true); !st.Ok()) {
    logger_.Errorf("create storage dir failed, %s", st.Message());
    return Fail(Status::Failf("create storage dir failed, {}", st.Message()));
  }
  // Sets the length without writing data, so the image takes up disk space only as it fills. The
  // suffix M counts in units of 1048576 bytes, the same unit as the shifts by 20 elsewhere in this
  // file.
  auto sized = utils::CmdOutTrim("truncate", {"-s", std::to_string(in.size_mb()) + "M", paths.image});
  if (!sized.err.Ok()) return Fail(Status::Failf("create volume failed, {}", sized.err.Message()));
  // Formatting must come before the mount, which needs a file system in the image.
  if (auto st = FormatDeviceWithXFS(paths.image); !st.Ok())
    return Fail(Status::Failf("create volume failed, {}", st.Message()));
  // No parents needed: the volume directory was made above and the mount point lies directly in
  // it.
  if (auto st = MakeDir(paths.mount, false); !st.Ok()) {
    logger_.Errorf("create mount dir failed, %s", st.Message());
    return Fail(Status::Failf("create mount dir failed, {}", st.Message()));
  }
  if (auto st = MountDevice(paths.image, paths.mount); !st.Ok()) {
    logger_.Errorf("mount device failed, %s", st.Message());
    return Fail(Status::Failf("mount disk failed, {}", st.Message()));
  }
  out->set_success(true);
  out->set_volume_name(name);
  out->set_device_path(paths.mount);
  return grpc::Status::OK;
}

grpc::Status CheckContainerVolumeLogic::CheckContainerVolume(const ::container_volume::CheckContainerVolumeRequest& in,
                                                             ::container_volume::CheckContainerVolumeResponse* out) {
  const std::string& name = in.volume_name();
  if (auto st = CheckNames(in.container_uuid(), "container uuid cannot be empty", &name); !st.Ok())
    return Fail(Status::Failf("apply volume failed, {}", st.Message()));
  const VolumePaths paths = PathsOf(in.container_uuid(), name);
  // A missing directory is not an error: the status is OK but success stays unset, which is how
  // the caller tells this from a volume that is mounted.
  if (!fs::is_directory(paths.dir)) {
    logger_.Infof("apply volume skipped, volume dir not found");
    return grpc::Status::OK;
  }
  // Makes the call repeatable: mounting the image again would stack a second mount on the same
  // directory.
  if (ValidateMountStatus(paths.image).Mounted()) {
    logger_.Infof("apply volume success, device already mount");
  } else {
    // The mount point usually exists from the add call; MakeDir accepts that and only fills in a
    // missing one.
    if (auto st = MakeDir(paths.mount, false); !st.Ok()) {
      logger_.Errorf("apply volume failed, %s", st.Message());
      return Fail(Status::Failf("apply mount failed, {}", st.Message()));
    }
    if (auto st = MountDevice(paths.image, paths.mount); !st.Ok()) {
      logger_.Errorf("apply volume failed, %s", st.Message());
      return Fail(Status::Failf("mount disk failed, {}", st.Message()));
    }
  }
  out->set_success(true);
  return grpc::Status::OK;
}

grpc::Status DeleteContainerVolumeLogic::DeleteContainerVolume(
    const ::container_volume::DeleteContainerVolumeRequest& in,
    ::container_volume::DeleteContainerVolumeResponse* out) {
  const std::string& name = in.volume_name();
  Status checked = CheckNames(in.container_uuid(), "container id cannot be empty", &name);
  // The id may be empty. The record is then empty as well, so InUse answers false and the volume
  // is removed without asking the engine.
  if (checked.Ok()) checked = CheckContainerId(in.container_id());
  if (!checked.Ok()) return Fail(Status::Failf("delete volume failed, {}", checked.Message()));
  // Asked before the disk is looked at, so an engine failure stops the call while nothing has
  // changed.
  auto record = LoadContainerConfig(svc_ctx_->Docker, in.container_id());
  if (!record.Ok()) {
    logger_.Errorf("delete volume failed, %s", record.Message());
    return Fail(Status::Failf("delete volume failed, {}", record.Message()));
  }
  const VolumePaths paths = PathsOf(in.container_uuid(), name);
  // Deleting a volume that is gone counts as OK, but success and message stay unset.
  if (!fs::is_directory(paths.dir)) {
    logger_.Infof("delete volume skipped, device already deleted");
    return grpc::Status::OK;
  }
  MountState state = ValidateMountStatus(paths.image);
  if (state.Mounted()) {
    // Only a running container that has this mount bound blocks the call; a stopped one does not.
    if (InUse(state, *record)) {
      logger_.Errorf("delete volume failed, disk is in-used");
      return Fail(Status::Fail("delete volume failed, disk is in-used"));
    }
    // Must come before RemoveTree, which refuses a directory with a mount below it.
    if (auto st = UmountAndDetachDevice(paths.image, state.target, state.device); !st.Ok()) {
      logger_.Errorf("delete volume failed, %s", st.Message());
      return Fail(Status::Failf("delete volume failed, {}", st.Message()));
    }
  }
  if (auto st = RemoveTree(paths.dir); !st.Ok()) {
    logger_.Errorf("delete volume failed, %s", st.Message());
    return Fail(Status::Failf("delete volume failed, {}", st.Message()));
  }
  out->set_success(true);
  out->set_message("delete volume successfully");
  return grpc::Status::OK;
}

grpc::Status GetContainerVolumeLogic::GetContainerVolume(const ::container_volume::GetContainerVolumeRequest& in,
                                                         ::container_volume::GetContainerVolumeResponse* out) {
  const std::string& name = in.volume_name();
  Status checked = CheckNames(in.container_uuid(), "container id cannot be empty", &name);
  if (checked.Ok()) checked = CheckContainerId(in.container_id());
  if (!checked.Ok()) {
    logger_.Errorf("get volume failed, %s", checked.Message());
    return Fail(Status::Failf("get volume failed, {}", checked.Message()));
  }
  const VolumePaths paths = PathsOf(in.container_uuid(), name);
  struct stat st;
  int err = LookUp(paths.image, &st);
  // Only a missing image ends the call. After any other lookup error the volume is still
  // described, with size 0.
  if (err == ENOENT) {
    logger_.Errorf("get volume failed, %s", ErrnoStatus("stat " + paths.image, err).Message());
    return Fail(Status::Failf("get volume failed, {} not found", name));
  }
  // A failed engine question does not fail this call: Describe gets a null record and reports the
  // status as UNKNOWN.
  auto record = LoadContainerConfig(svc_ctx_->Docker, in.container_id());
  *out->mutable_volume() = Describe(name, paths, err == 0 ? st.st_size : 0, record.Ok() ? &*record : nullptr);
  return grpc::Status::OK;
}

grpc::Status ListContainerVolumeLogic::ListContainerVolume(const ::container_volume::ListContainerVolumeRequest& in,
                                                           ::container_volume::ListContainerVolumeResponse* out) {
  Status checked = CheckNames(in.container_uuid(), "container uuid cannot be empty", nullptr);
  if (checked.Ok()) checked = CheckContainerId(in.container_id());
  if (!checked.Ok()) {
    logger_.Errorf("list volume failed, %s", checked.Message());
    return Fail(Status::Failf("list volume failed, {}", checked.Message()));
  }
  const std::string root = ContainerDir(in.container_uuid());
  std::vector<std::string> names;
  std::error_code ec;
  // Both the constructor and increment report through ec instead of throwing, and the loop ends on
  // the first error, so ec must be checked before names is used.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A container directory that doesn't exist is a failure here, whereas the remove-all call treats
  // it as nothing to do.
  if (ec) {
    logger_.Errorf("list volume failed, %s", ec.message());
    return Fail(Status::Failf("list volume failed, open {}: {}", root, ec.message()));
  }
  // An empty directory needs no status, so the engine isn't asked and its failure can't matter.
  if (names.empty()) return grpc::Status::OK;
  auto record = LoadContainerConfig(svc_ctx_->Docker, in.container_id());
  if (!record.Ok()) {
    logger_.Errorf("list volume failed, %s", record.Message());
    return Fail(Status::Failf("list volume failed, {}", record.Message()));
  }
  // A directory is read in no fixed order; sorting gives the same answer for the same volumes.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const VolumePaths paths = PathsOf(in.container_uuid(), name);
    struct stat dir_st, image_st;
    // Skips what is not a volume: plain files, symbolic links and directories without an image. An
    // entry that vanished since the directory was read is skipped the same way.
    if (LookUp(paths.dir, &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || LookUp(paths.image, &image_st) != 0) continue;
    *out->add_volumes() = Describe(name, paths, image_st.st_size, &*record);
  }
  return grpc::Status::OK;
}

grpc::Status RemoveContainerAllVolumeLogic::RemoveContainerAllVolume(
    const ::container_volume::RemoveContainerAllVolumeRequest& in,
    ::container_volume::RemoveContainerAllVolumeResponse* out) {
  Status checked = CheckNames(in.container_uuid(), "container id cannot be empty", nullptr);
  if (checked.Ok()) checked = CheckContainerId(in.container_id());
  if (!checked.Ok()) return Fail(Status::Failf("remove volume failed, {}", checked.Message()));
  const std::string root = ContainerDir(in.container_uuid());
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Tested before the general error: no directory means no volumes, so the answer is OK with
  // success unset.
  if (ec == std::errc::no_such_file_or_directory) {
    logger_.Infof("remove all volume skipped, %s", ec.message());
    return grpc::Status::OK;
  }
  if (ec) {
    logger_.Errorf("remove all volume failed, %s", ec.message());
    return Fail(Status::Failf("remove all volume failed, open {}: {}", root, ec.message()));
  }
  // With no entries there is nothing to unmount, so the engine isn't asked and only the empty
  // directory is removed.
  if (!names.empty()) {
    auto record = LoadContainerConfig(svc_ctx_->Docker, in.container_id());
    if (!record.Ok()) {
      logger_.Errorf("remove all volume failed, %s", record.Message());
      return Fail(Status::Failf("remove all volume failed, {}", record.Message()));
    }
    // Stricter than InUse: a running container blocks the call whether or not it has one of these
    // volumes bound.
    if (*record && (*record)->running) {
      logger_.Errorf("remove all volume failed, container is running");
      return Fail(Status::Fail("remove all volume failed, container is running"));
    }
    std::sort(names.begin(), names.end());
    // Keeps the first failure for the answer while the loop goes on, so one busy volume doesn't
    // stop the others from being unmounted. Later failures appear only in the log.
    Status first;
    for (const auto& name : names) {
      const VolumePaths paths = PathsOf(in.container_uuid(), name);
      MountState state = ValidateMountStatus(paths.image);
      if (!state.Mounted()) continue;
      if (auto st = UmountAndDetachDevice(paths.image, state.target, state.device); !st.Ok()) {
        logger_.Errorf("remove volume %s failed, %s", name, st.Message());
        if (first.Ok()) first = Status::Failf("remove volume {} failed, {}", name, st.Message());
      }
    }
    // A volume still mounted keeps everything: its data would otherwise be
    // removed through the mount.
    if (!first.Ok()) return Fail(Status::Failf("remove all volume failed, {}", first.Message()));
  }
  // Looks for mounts again over the whole directory, which also catches one that does not come
  // from a volume's image.
  if (auto st = RemoveTree(root); !st.Ok()) {
    logger_.Errorf("remove all volume failed, %s", st.Message());
    return Fail(Status::Failf("remove all volume failed, {}", st.Message()));
  }
  out->set_success(true);
  out->set_message("remove all volume successfully");
  return grpc::Status::OK;
}

grpc::Status ResizeContainerVolumeLogic::ResizeContainerVolume(
    const ::container_volume::ResizeContainerVolumeRequest& in,
    ::container_volume::ResizeContainerVolumeResponse* out) {
  const std::string& name = in.volume_name();
  Status checked = CheckNames(in.container_uuid(), "container name cannot be empty", &name);
  if (checked.Ok() && (in.size_mb() <= kMinAddMB || in.size_mb() > kMaxMB))
    checked = Status::Fail("volume size invalid");
  if (checked.Ok()) checked = CheckContainerId(in.container_id());
  if (!checked.Ok()) return Fail(Status::Failf("resize volume failed, {}", checked.Message()));
  const VolumePaths paths = PathsOf(in.container_uuid(), name);
  // The shift can't overflow, as sizes above kMaxMB were refused above. For example, 2048 becomes
  // 2147483648 bytes.
  const int64_t want = in.size_mb() << 20;

  struct stat st;
  // Unlike LookUp this follows symbolic links, so the size is that of the file the truncate below
  // changes.
  if (int err = ::stat(paths.image.c_str(), &st) == 0 ? 0 : errno; err != 0)
    return Fail(Status::Failf("resize volume failed, {}", ErrnoStatus("stat " + paths.image, err).Message()));
  // Cutting the image would cut off the end of the file system in it, so only growth is allowed.
  if (want < st.st_size) return Fail(Status::Fail("resize volume failed, new size less than old size"));
  // Same size: answered before the engine is asked or anything is unmounted, so it succeeds even
  // while a running container uses the volume.
  if (want == st.st_size) {
    out->set_success(true);
    out->set_message("resize volume successfully");
    return grpc::Status::OK;
  }

  auto record = LoadContainerConfig(svc_ctx_->Docker, in.container_id());
  if (!record.Ok()) {
    logger_.Errorf("resize volume failed, %s", record.Message());
    return Fail(Status::Failf("resize volume failed, {}", record.Message()));
  }
  std::string dir = paths.mount;
  MountState state = ValidateMountStatus(paths.image);
  if (state.Mounted()) {
    // The volume is taken offline for the resize, which a running container that has it bound
    // would not survive, so this check must precede the unmount.
    if (InUse(state, *record)) {
      logger_.Errorf("resize volume failed, disk is in-used");
      return Fail(Status::Fail("resize volume failed, disk is in-used"));
    }
    if (auto s = UmountAndDetachDevice(paths.image, state.target, state.device); !s.Ok()) {
      logger_.Errorf("resize volume failed, %s", s.Message());
      return Fail(Status::Failf("resize volume failed, {}", s.Message()));
    }
    // The volume goes back to where it was mounted, which need not be its usual mount directory.
    dir = state.target;
  } else if (auto s = MakeDir(dir, false); !s.Ok()) {
    logger_.Errorf("create mount dir failed, %s", s.Message());
    return Fail(Status::Failf("resize volume failed, {}", s.Message()));
  }

  if (::truncate(paths.image.c_str(), want) != 0) {
    // errno is turned into a status at once, since the logging and mount that follow may overwrite
    // it.
    Status grow = ErrnoStatus("truncate " + paths.image, errno);
    logger_.Infof("resize volume failed, %s, starting rollback and remount volume", grow.Message());
    // Puts the volume back at its old size. If this mount fails too, its error is the one
    // answered, and the truncate error is found only in the log.
    if (auto s = MountDevice(paths.image, dir); !s.Ok()) {
      logger_.Infof("resize and rollback volume failed, %s", s.Message());
      return Fail(Status::Failf("resize volume failed, {}", s.Message()));
    }
    return Fail(Status::Failf("resize volume failed, {}", grow.Message()));
  }
  // XFS grows only while mounted, so the mount comes first; without the growth the file would be
  // longer but the file system would still have its old size.
  if (auto s = MountDeviceAndGrowFS(paths.image, dir); !s.Ok()) {
    logger_.Errorf("resize volume failed, %s", s.Message());
    return Fail(Status::Failf("resize volume failed, {}", s.Message()));
  }
  // Reads the length again, so success rests on the size the file has now and not just on the
  // commands having returned without error.
  if (::stat(paths.image.c_str(), &st) != 0) {
    Status s = ErrnoStatus("stat " + paths.image, errno);
    logger_.Errorf("resize volume failed, %s", s.Message());
    return Fail(Status::Failf("resize volume failed, {}", s.Message()));
  }
  if (st.st_size != want) {
    std::string text = fmt::format("resize volume failed, new size {}, current size {}", want, st.st_size);
    logger_.Errorf("%s", text);
    return Fail(Status::Fail(text));
  }
  // Reached only with the volume mounted, also when it was not mounted before the call.
  out->set_success(true);
  out->set_message("resize volume successfully");
  return grpc::Status::OK;
}

}  // namespace agent::logic::container_volume
