#include "internal/agent/logic/container_volume/host.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "internal/agent/svc/host_paths.h"
#include "pkg/utils/cmd_out.h"
#include "pkg/utils/utils.h"

namespace agent::logic::container_volume {

namespace {

// How long one engine question of a volume call may take.
constexpr std::chrono::seconds kEngineLimit{30};

// Runs one host tool; its failure carries the tool's own words, which say
// more than an exit status ("target is busy").
Expected<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
  auto r = utils::CmdOutTrim(program, args);
  if (r.err.Ok()) return r.out;
  std::string said = r.out;
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  if (said.empty()) return r.err.Wrap(program);
  return Status::Failf("{}: {}: {}", program, r.err.Message(), said);
}

// The device of each line of `losetup -j`: the text before the first ":".
std::vector<std::string> ParseLoopDevices(const std::string& out) {
  std::vector<std::string> devices;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    std::string dev = line.substr(0, colon);
    dev.erase(0, dev.find_first_not_of(" \t"));
    dev.erase(dev.find_last_not_of(" \t") + 1);
    if (!dev.empty()) devices.push_back(dev);
  }
  return devices;
}

std::vector<std::string> LoopDevicesOf(const std::string& image) {
  auto out = Run("losetup", {"-j", image});
  return out.Ok() ? ParseLoopDevices(*out) : std::vector<std::string>{};
}

// mountinfo escapes blanks, tabs, newlines and backslashes as octal.
std::string UnescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Status CheckContainerId(const std::string& id) {
  if (id.empty()) return {};
  bool hex = id.size() == 64 &&
             std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return Status::Failf("container_id must be 64 hexadecimal digits, not \"{}\"", id);
  return {};
}

std::string ContainerDir(const std::string& container_uuid) {
  return svc::HostPath(svc::kVolumeRoot) + "/" + container_uuid;
}

VolumePaths PathsOf(const std::string& container_uuid, const std::string& volume_name) {
  std::string dir = ContainerDir(container_uuid) + "/" + volume_name;
  return {dir, dir + "/disk.img", dir + "/mount"};
}

Status FormatDeviceWithXFS(const std::string& image) {
  auto device = Run("losetup", {"-f", "--show", image});
  if (!device.Ok()) return device.Err();
  auto formatted = Run("mkfs.xfs", {"-f", image});
  (void)Run("losetup", {"-d", *device});
  return formatted.Err();
}

Status MountDevice(const std::string& image, const std::string& dir) {
  if (image.empty() || !utils::Exists(image)) return Status::Failf("invalid mount disk {}", image);
  if (dir.empty() || dir == "/") return Status::Failf("invalid mount point {}", dir);
  return Run("mount", {image, dir}).Err();
}

Status UmountAndDetachDevice(const std::string& image, const std::string& target, const std::string& device) {
  // While mounted the device is surely the image's, so detaching it now only
  // marks it to go with the mount (also when the unmount fails and the mount
  // goes later); a device number freed after the unmount could already
  // serve someone else's file.
  (void)Run("losetup", {"-d", device});
  if (auto st = Run("umount", {target}); !st.Ok()) return st.Err();
  // The kernel lets a marked device go by itself; one that `losetup -j`
  // still lists for this image was attached without that mark.
  for (const auto& left : LoopDevicesOf(image))
    if (left == device) (void)Run("losetup", {"-d", device});
  return {};
}

Status MountDeviceAndGrowFS(const std::string& image, const std::string& dir) {
  if (auto st = MountDevice(image, dir); !st.Ok()) return st;
  // A loop device keeps the size it saw when attached; make it read the
  // file's length again before the file system is grown onto it.
  for (const auto& device : LoopDevicesOf(image)) {
    if (auto st = Run("losetup", {"-c", device}); !st.Ok()) return st.Err();
  }
  return Run("xfs_growfs", {dir}).Err();
}

MountState ValidateMountStatus(const std::string& image) {
  for (const auto& device : LoopDevicesOf(image)) {
    auto target = Run("findmnt", {"-n", "-o", "TARGET", device});
    if (!target.Ok()) continue;
    std::string first = target->substr(0, target->find('\n'));
    if (!first.empty()) return {first, device};
  }
  return {};
}

std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  const std::string root = utils::CleanPath(dir);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, fsroot, point;
    if (!(fields >> id >> parent >> devno >> fsroot >> point)) continue;
    point = UnescapeMountPath(point);
    if (utils::IsWithin(root, point)) found.push_back(point);
  }
  return found;
}

Expected<std::optional<ContainerRecord>> LoadContainerConfig(const Expected<std::shared_ptr<dockerapi::Client>>& docker,
                                                             const std::string& container_id) {
  if (container_id.empty()) return std::optional<ContainerRecord>();
  if (auto st = CheckContainerId(container_id); !st.Ok()) return st;
  const auto& client = docker;
  if (!client.Ok()) return client.Err().Wrap("read config failed");
  auto info = (*client)->ContainerInspectWithId(dockerapi::Ctx::WithTimeout(kEngineLimit), container_id);
  if (!info.Ok()) {
    if (dockerapi::IsNotFound(info.Err())) return std::optional<ContainerRecord>();
    return Status::Failf("read config failed, {}", info.Message());
  }
  return std::optional<ContainerRecord>(ContainerRecord{info->State.Running, std::move(info->Mounts)});
}

const dockerapi::MountPoint* BoundMount(const MountState& state, const std::optional<ContainerRecord>& record) {
  if (!state.Mounted() || state.target == "/" || !record) return nullptr;
  for (const auto& m : record->mounts)
    if (m.Source == state.target) return &m;
  return nullptr;
}

bool InUse(const MountState& state, const std::optional<ContainerRecord>& record) {
  return record && record->running && BoundMount(state, record) != nullptr;
}

}  // namespace agent::logic::container_volume
