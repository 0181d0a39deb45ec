// The network-control binding of the security module: the node's and each
// container's network-control switch, and the executables that may use
// the network while it is on. The library receives an executable's own
// path on the host; an executable of a container is found under the
// container's merged directory, which the docker command reports. Every
// library call goes through the Module it is given: the process's one, of
// the service context, or a test's own.
#pragma once

#include <functional>
#include <string>

#include "internal/agent/qumar/library.h"
#include "pkg/errcode/status.h"

namespace agent::qumar {

// The network-control sub-module (subModuleNetworkControl).
inline constexpr int kSubModuleNetworkControl = 1;

// A sub-module's state as the library reports it, and the failure when the
// value is not one this binding accepts; the raw value is kept either way.
struct ControlStatus {
  int status = 0;
  errcode::Status err;
};

errcode::Status SetNodeNetworkControlStatus(const Module& qumar, bool on);
// 0 off, 1 on, 3 the module's master switch is off; anything else fails
// with the module's meaning of it.
ControlStatus GetNodeNetworkControlStatus(const Module& qumar);
errcode::Status SetContainerNetworkControlStatus(const Module& qumar, const std::string& container_id, bool on);
// Negative values fail; 1 is on, any other value off.
ControlStatus GetContainerNetworkControlStatus(const Module& qumar, const std::string& container_id);

// Node rules name host paths. Adding checks that the path exists
// ("path does not exist: <path>" otherwise); removing does not.
errcode::Status AddNodeProcessToWhitelist(const Module& qumar, const std::string& path);
errcode::Status RemoveNodeProcessFromWhitelist(const Module& qumar, const std::string& path);
// The library calls of container rules, on host paths already resolved.
errcode::Status AddContainerProcessToWhitelist(const Module& qumar, const std::string& host_path);
errcode::Status RemoveContainerProcessFromWhitelist(const Module& qumar, const std::string& host_path);
// Container rules as requests name them: a path inside the container. An
// added path must name a regular file with an execute bit.
errcode::Status AddContainerProcessToWhitelistWithHostPath(const Module& qumar, const std::string& container_id,
                                                           const std::string& container_path);
errcode::Status RemoveContainerProcessFromWhitelistWithContainerPath(const Module& qumar,
                                                                     const std::string& container_id,
                                                                     const std::string& container_path);

// The host path of a path inside a container: the path is cleaned as a
// path below the container's root (".." stops at the root) and every link
// on the way is resolved inside that root, so neither can lead out of it.
// A file that does not exist fails with "path does not exist: <path>", the
// text the server tells invalid paths by.
errcode::Expected<std::string> ResolveContainerPathOnHost(const std::string& container_id,
                                                          const std::string& container_path);

// The container's merged directory from "docker inspect", run from a
// fixed directory with a fixed search path.
errcode::Expected<std::string> getContainerMergedDir(const std::string& container_id);

// The first regular executable file `name` in /usr/sbin, /usr/bin, /sbin
// and /bin; the agent's own search path is never used.
errcode::Expected<std::string> findBinaryInFixedDirs(const std::string& name);

// How getContainerMergedDir finds the docker command. Tests replace it;
// its value is findBinaryInFixedDirs.
using BinaryFinder = std::function<errcode::Expected<std::string>(const std::string& name)>;
extern BinaryFinder dockerBinaryFinder;

}  // namespace agent::qumar
