/*
 * Turns requests about network control into calls on a Module and its integer results into Status
 * values. Node rules pass their host path straight on, while container rules first go through
 * ResolveContainerPathOnHost, which asks docker for the container's merged directory and resolves
 * the path inside it. The result is the file's path on the host, which the library is then given.
 * The one piece of shared state is dockerBinaryFinder, read each time docker is needed.
 */
#include "internal/agent/qumar/network_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pkg/proto/rpcstatus/agent_texts.h"
#include "pkg/utils/command.h"
#include "pkg/utils/utils.h"

namespace agent::qumar {

using errcode::Expected;
using errcode::Status;

namespace {

// The server tells a missing file by this text; the kind lets the agent's
// own callers tell it too.
Status PathDoesNotExist(const std::string& path) {
  return Status::Failf(errcode::ErrorKind::kNotFound, "{}: {}", proto::rpcstatus::kPathDoesNotExist, path);
}

// Lists the same directories in the same order as the loop in findBinaryInFixedDirs. It serves as
// the docker command's PATH and in the failure text, so both places have to change together.
constexpr const char* kFixedPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr auto kInspectLimit = std::chrono::seconds(60);

// ENOTDIR counts as missing as well: with a plain file /etc/motd, the path /etc/motd/x gives that
// error and not ENOENT.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

// A changing call's result: 0 is success, anything else a failure of `what`.
Status Changed(const char* what, int code) {
  // Positive values fail too, so this does not suit readers, for which 1 means on.
  if (code != 0) return Status::Failf("{} failed, code: {}", what, code);
  return Status::OK();
}

// The engine's id or name of a container, which becomes an argument of
// the docker command.
bool ContainerRefOk(const std::string& id) {
  // The first character must be a letter or digit, which keeps "--help" from being taken for an
  // option. The cast is needed because isalnum is undefined for negative char values.
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

BinaryFinder dockerBinaryFinder = findBinaryInFixedDirs;

Status SetNodeNetworkControlStatus(const Module& qumar, bool on) {
  // The last argument is the library's flags value, 1 for switching on as well as off.
  return Changed("SetNodeNetworkControlStatus", qumar.SetSubModuleStatus(kSubModuleNetworkControl, on ? 1 : 0, 1));
}

ControlStatus GetNodeNetworkControlStatus(const Module& qumar) {
  int v = qumar.GetSubModuleStatus(kSubModuleNetworkControl);
  // State 3 is a valid answer and not a failure, so callers must look at status too and not take
  // an OK err for "on". Of the rest, -4 ends as an unknown error code and 2 as an invalid state.
  switch (v) {
    case 0:
    case 1:
    case 3:
      return {v, Status::OK()};
    case -1:
      return {v, Status::Fail("系统调用失败，功能ID无效")};
    case -2:
      return {v, Status::Fail("系统调用失败，权限不足")};
    case -3:
      return {v, Status::Fail("系统调用失败，安全模块未加载")};
    default:
      if (v < 0) return {v, Status::Failf("系统调用失败，未知错误码: {}", v)};
      return {v, Status::Failf("获取到无效的状态码: {}", v)};
  }
}

Status SetContainerNetworkControlStatus(const Module& qumar, const std::string& container_id, bool on) {
  return Changed("SetContainerNetworkControlStatus",
                 qumar.SetContainerSubModuleStatus(container_id, kSubModuleNetworkControl, on ? 1 : 0));
}

ControlStatus GetContainerNetworkControlStatus(const Module& qumar, const std::string& container_id) {
  int v = qumar.GetContainerSubModuleStatus(container_id, kSubModuleNetworkControl);
  // Looser than the node's reader: any value from 0 up is accepted, so a 2 comes back as {2, OK}.
  if (v < 0) return {v, Status::Failf("GetContainerNetworkControlStatus failed, code: {}", v)};
  return {v, Status::OK()};
}

Status AddNodeProcessToWhitelist(const Module& qumar, const std::string& path) {
  struct stat st;
  // errno is read after stat has failed, as it means nothing otherwise. Other errors, such as a
  // denied permission, do not stop here; the library's answer then decides.
  if (::stat(path.c_str(), &st) != 0 && Missing(errno)) return PathDoesNotExist(path);
  return Changed("AddNodeProcessToWhitelist", qumar.NetAddContainerPolicyByFile(path));
}

Status RemoveNodeProcessFromWhitelist(const Module& qumar, const std::string& path) {
  // There is no check of the path, so a rule can be withdrawn after its program has been deleted.
  return Changed("RemoveNodeProcessFromWhitelist", qumar.NetDelContainerPolicyByFile(path));
}

Status AddContainerProcessToWhitelist(const Module& qumar, const std::string& host_path) {
  return Changed("AddContainerProcessToWhitelist", qumar.NetAddContainerPolicyByFile(host_path));
}

Status RemoveContainerProcessFromWhitelist(const Module& qumar, const std::string& host_path) {
  return Changed("RemoveContainerProcessFromWhitelist", qumar.NetDelContainerPolicyByFile(host_path));
}

Status AddContainerProcessToWhitelistWithHostPath(const Module& qumar, const std::string& container_id,
                                                  const std::string& container_path) {
  // The library must get the host path, since the same text on the host may name another file or
  // none.
  auto host = ResolveContainerPathOnHost(container_id, container_path);
  if (!host.Ok()) return host.Err().Wrap("failed to resolve container path on host");
  // Only a program can be allowed to use the network: a directory or a
  // device named here would put the mark on something else entirely.
  struct stat st;
  // One execute bit, for owner, group or others, is enough. The failure names the container's
  // path, the one the request used.
  if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return Status::Failf("not a regular executable file: {}", container_path);
  return AddContainerProcessToWhitelist(qumar, *host);
}

Status RemoveContainerProcessFromWhitelistWithContainerPath(const Module& qumar, const std::string& container_id,
                                                            const std::string& container_path) {
  // Resolves links just as adding does, so a rule added through /bin/sh, a link to busybox, is
  // removed from busybox as well.
  auto host = ResolveContainerPathOnHost(container_id, container_path);
  if (!host.Ok()) return host.Err().Wrap("failed to resolve container path on host");
  return RemoveContainerProcessFromWhitelist(qumar, *host);
}

Expected<std::string> ResolveContainerPathOnHost(const std::string& container_id, const std::string& container_path) {
  auto merged = getContainerMergedDir(container_id);
  if (!merged.Ok())
    return Status::Failf("failed to get merged dir for container {}: {}", container_id, merged.Message());
  // Cleaned before the root is put in front, so that ".." is used up at "/": "/../../bin/./sh"
  // becomes "/bin/sh". Cleaning after joining would let it climb out of the merged directory.
  std::string inside = utils::CleanPath("/" + container_path);
  std::string joined = utils::CleanPath(*merged + inside);
  // The joined path may still contain links, which cleaning the text cannot see; they are followed
  // here with the merged directory as their root.
  auto resolved = utils::ResolveInRoot(*merged, joined);
  if (!resolved.Ok()) {
    // A missing file or a missing directory on the way: the path is not in
    // the container.
    if (resolved.Err().Is(errcode::ErrorKind::kNotFound)) return PathDoesNotExist(container_path);
    return Status::Failf("cannot resolve {} inside the container's root: {}", container_path, resolved.Message());
  }
  return *resolved;
}

Expected<std::string> getContainerMergedDir(const std::string& container_id) {
  // Comes first, so a malformed id fails before any command is looked for or run.
  if (!ContainerRefOk(container_id)) return Status::Failf("invalid container id \"{}\"", container_id);
  auto docker = dockerBinaryFinder("docker");
  if (!docker.Ok()) return Status::Failf("failed to locate docker binary: {}", docker.Message());
  // The command gets a fixed search path and, of our own environment, only
  // what chooses the engine, so it talks to the engine the agent uses.
  std::vector<std::string> env{std::string("PATH=") + kFixedPath};
  // Unset and empty variables are both left out, so the command does not see an empty DOCKER_HOST.
  for (const char* name : {"DOCKER_HOST", "DOCKER_API_VERSION", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY"})
    if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  // The "--" ends the options, a second guard for the id besides ContainerRefOk.
  auto r = utils::RunCommand({*docker, "inspect", "--format", "{{.GraphDriver.Data.MergedDir}}", "--", container_id},
                             {.timeout = kInspectLimit, .env = env});
  if (!r.Ok()) return Status::Failf("failed to get merged dir: {}", r.Message());
  // A command that ran but failed, as for an unknown container, is told apart from a run that gave
  // no result; its exit text becomes the cause.
  if (!r->Success()) return Status::Failf("failed to get merged dir: {}", r->ExitText());
  std::string dir = utils::TrimSpace(r->out);
  // A storage driver without a merged directory prints "<no value>".
  if (dir.empty() || dir[0] != '/') return Status::Failf("failed to get merged dir: no merged directory: {}", dir);
  return dir;
}

Expected<std::string> findBinaryInFixedDirs(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    struct stat st;
    // stat follows links, so a link to an executable counts, and the path returned is the link's
    // own, not its target's.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return path;
  }
  return Status::Failf("binary \"{}\" not found in fixed PATH \"{}\"", name, kFixedPath);
}

}  // namespace agent::qumar
