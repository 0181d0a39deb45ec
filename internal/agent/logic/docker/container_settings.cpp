/*
 * Turns a run request into engine settings, picks the credentials for a pull and works on files
 * below a container's root. CheckRunRequest is meant to run first, because BuildContainerSettings
 * silently skips volume entries and priorities that it cannot use. ContainerRoot yields the root
 * that WriteProfileFile and RemoveCommandMarks take; with an empty root the first fails and the
 * second logs and skips its entries. Both keep links inside the container from leading them to the
 * host's files. Nothing is stored between calls.
 */
#include "internal/agent/logic/docker/container_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/agent/qumar/library.h"
#include "pkg/rpcserver/log.h"
#include "pkg/utils/utils.h"

namespace agent::logic::docker {

using errcode::Status;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "a:b:c" is the source "a" on the target "b:c".
std::pair<std::string, std::string> SplitVolume(const std::string& entry) {
  auto colon = entry.find(':');
  // The empty target makes the caller skip the entry, so an entry without a colon never becomes a
  // mount.
  if (colon == std::string::npos) return {entry, ""};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace

// Reports the first problem found: volumes, then CPU priority, then disk priority. A priority of 0
// passes and means that none is set. An entry such as "/data:" also passes, since it has a colon,
// and is skipped later.
Status CheckRunRequest(const ::docker::RunContainerRequest& req) {
  for (const auto& v : req.volume())
    if (v.find(':') == std::string::npos) return Status::Failf("invalid volume entry \"{}\": want source:target", v);
  if (req.cpu_priority() < 0 || req.cpu_priority() > 5)
    return Status::Failf("cpu_priority {} is outside 1 to 5", req.cpu_priority());
  if (req.disk_priority() < 0 || req.disk_priority() > 5)
    return Status::Failf("disk_priority {} is outside 1 to 5", req.disk_priority());
  return Status::OK();
}

errcode::Expected<dockerapi::ContainerSettings> BuildContainerSettings(const ::docker::RunContainerRequest& req,
                                                                       const config::Config& cfg) {
  dockerapi::ContainerSettings s;
  s.Hostname = req.name();
  s.AttachStdout = true;
  s.AttachStderr = true;
  s.Tty = true;
  s.Image = req.image();
  s.Env.assign(req.env().begin(), req.env().end());
  if (req.graphical_launch()) s.Env.push_back("DISPLAY=" + req.ip() + ":0.0");
  s.Labels["is_high_availability"] = "true";

  // The size is sent even when it is zero: 10 becomes "10G" and 0 becomes "0G".
  s.StorageOpt["size"] = std::to_string(req.storage_options()) + "G";
  if (!req.restart_policy_mode().empty()) {
    s.RestartPolicy = req.restart_policy_mode();
    s.RestartMaxRetry = 0;
  }
  for (const auto& entry : req.volume()) {
    auto [source, target] = SplitVolume(entry);
    // Skips "/data:", ":/x", "/:/x" and "/data:/", so neither the host's whole tree is mounted nor
    // the container's own root covered.
    if (source.empty() || target.empty() || source == "/" || target == "/") continue;
    s.Mounts.push_back({source, target, false});
  }
  for (const auto& dir : req.shared_directory()) s.Mounts.push_back({dir.source(), dir.target(), dir.read_only()});
  if (!req.ipc().empty()) s.IpcMode = "container:" + req.ipc();
  // This comes after the ipc line so that it wins when both are set: a base container shares its
  // own IPC space instead of joining another's.
  if (req.is_ipc_base()) s.IpcMode = "shareable";
  s.NetworkMode = Listed(cfg.HostNetworkContainer, req.name()) ? "host" : "none";
  if (Listed(cfg.InitEntrypointsContainer, req.name())) s.PidMode = "host";
  s.Privileged = Listed(cfg.PrivilegedContainer, req.name());

  // Both priorities must be set, or neither value is applied. The upper bounds are tested again so
  // that the index stays inside the tables without relying on CheckRunRequest. CPU priority 3 with
  // disk priority 2 gives 3072 shares and weight 200.
  if (req.cpu_priority() > 0 && req.disk_priority() > 0 && req.cpu_priority() <= 5 && req.disk_priority() <= 5) {
    s.CpuShares = kCpuPriority[req.cpu_priority() - 1];
    s.BlkioWeight = kDiskPriority[req.disk_priority() - 1];
  }
  // The engine counts in billionths of a CPU, so 2 becomes 2,000,000,000.
  if (req.cpus() > 0) s.NanoCpus = req.cpus() * 1'000'000'000;
  // Values up to 6 leave the limit unset; 7 becomes 7,340,032 bytes.
  if (req.memory_limit() > 6) s.Memory = req.memory_limit() * kMiB;
  if (req.memory_reservation() > 6) s.MemoryReservation = req.memory_reservation() * kMiB;
  const std::string& disk = cfg.Docker.Disk;
  // Each limit applies to the one configured disk. Byte rates come in MiB, so 3 becomes 3,145,728
  // bytes a second, while operation counts use a unit of 1 and pass unchanged.
  auto rate = [&](int64_t v, int64_t unit) {
    return std::vector<dockerapi::ThrottleDevice>{{disk, static_cast<uint64_t>(v * unit)}};
  };
  if (req.device_read_bps() > 0) s.BlkioDeviceReadBps = rate(req.device_read_bps(), kMiB);
  if (req.device_write_bps() > 0) s.BlkioDeviceWriteBps = rate(req.device_write_bps(), kMiB);
  if (req.device_read_iops() > 0) s.BlkioDeviceReadIOps = rate(req.device_read_iops(), 1);
  if (req.device_write_iops() > 0) s.BlkioDeviceWriteIOps = rate(req.device_write_iops(), 1);

  if (req.ha_status()) {
    if (req.ha_restart_interval() == 0 || req.ha_alert_type().empty()) return Status::Fail("Ha parameter is empty");
    s.Labels["ha_status"] = "true";
    s.Labels["ha_restart_count"] = std::to_string(req.ha_restart_count());
    s.Labels["ha_restart_interval"] = std::to_string(req.ha_restart_interval());
    const std::string& type = req.ha_alert_type();
    // "every" is kept only with a restart count other than 0; with 0 it becomes "only". An unknown
    // type gets no ha_alert_type label but keeps the other labels.
    if (type == "every" && req.ha_restart_count() != 0) {
      s.Labels["ha_alert_type"] = "every";
    } else if (type == "every" || type == "only") {
      s.Labels["ha_alert_type"] = "only";
    }
  }
  return s;
}

std::string RegistryAuthFor(const std::string& ref, const config::RegistrySection& registry) {
  std::string host = registry.Host;
  for (const char* scheme : {"https://", "http://"})
    if (host.rfind(scheme, 0) == 0) host.erase(0, std::strlen(scheme));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty() || dockerapi::RegistryHost(ref) != host) return "";
  return dockerapi::EncodeAuth(registry.Username, registry.Password);
}

std::string ContainerRoot(const dockerapi::ContainerInspect& info) {
  std::string merged = info.Driver.Get("MergedDir");
  if (!merged.empty()) return merged;
  // Without a live process there is no usable path under /proc, so the caller gets an empty root
  // and must handle it.
  if (!info.State.Running || info.State.Pid <= 0) return "";
  return "/proc/" + std::to_string(info.State.Pid) + "/root";
}

// No separator is put between the parts, so "/m" with "usr" gives "/musr", which lies beside the
// root and is refused. The path is returned as joined, with any ".." still in it.
std::optional<std::string> PathUnderRoot(const std::string& root, const std::string& rest) {
  if (root.empty() || root[0] != '/') return std::nullopt;
  std::string joined = root + rest;
  if (!utils::IsWithin(root, joined)) return std::nullopt;
  return joined;
}

Status WriteProfileFile(const std::string& root) {
  if (root.empty() || root[0] != '/') return Status::Fail("the container's root is not known");
  // Walk the path inside the container without following a link: the
  // container's own files decide what those names are.
  auto profile_d = utils::OpenDirInRoot(root, root + "/etc/profile.d", std::nullopt);
  if (!profile_d.Ok()) return profile_d.Err();
  // The file is opened relative to the directory just checked, so the path is not walked a second
  // time. O_NOFOLLOW covers the last element, which that walk did not reach, and O_TRUNC removes
  // what an earlier run wrote.
  utils::Fd file(::openat(profile_d->fd, "dovr.sh", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.fd < 0) return Status::Failf("open {}{}: {}", root, kProfileFile, std::strerror(errno));
  std::string line = "export DOVR_MERGE_DIR=" + root;
  size_t done = 0;
  // A write may take only part of the line or be interrupted by a signal, so the loop goes on from
  // the last byte written.
  while (done < line.size()) {
    ssize_t n = ::write(file.fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Failf("write {}{}: {}", root, kProfileFile, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

void RemoveCommandMarks(const qumar::Module& qumar, const std::string& root, const std::vector<std::string>& commands,
                        const rpcserver::CallLogger& log) {
  for (const auto& entry : commands) {
    if (entry.empty()) continue;
    auto path = PathUnderRoot(root, entry);
    if (!path) {
      // Without a root of its own the entry would name a path of the host.
      log.Errorf("qumar_exec_remove_dir_xattr skipped: %s is not inside the container's root %s", entry, root);
      continue;
    }
    // The container's own links are followed inside its root only: an image
    // whose /usr/bin is a link to "/usr/bin" must not unmark the host's.
    auto resolved = utils::ResolveInRoot(root, *path);
    if (!resolved.Ok()) {
      log.Errorf("qumar_exec_remove_dir_xattr skipped: %s does not exist in the container's root %s", entry, root);
      continue;
    }
    // The module gets the resolved path, so two entries that lead to the same directory each cause
    // a call for it.
    int code = qumar.ExecRemoveDirXattr(*resolved);
    if (code != 0)
      log.Errorf("qumar_exec_remove_dir_xattr failed (code %d) for container upper path %s", code, *resolved);
  }
}

}  // namespace agent::logic::docker
