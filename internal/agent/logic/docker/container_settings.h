// The pure parts of running a container: how a RunContainerRequest becomes
// the engine's container and host settings, which registry credentials a
// pull sends, and where paths under a container's root may lead. Kept apart
// from the calls so the rules can be checked without an engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/config/config.h"
#include "pkg/docker/docker.h"
#include "pkg/errcode/status.h"
#include "pkg/proto/docker/docker.pb.h"

namespace rpcserver {
class CallLogger;
}

namespace agent::qumar {
class Module;
}

namespace agent::logic::docker {

// CPU shares and block-I/O weights by priority 1 to 5.
inline constexpr int64_t kCpuPriority[] = {1024, 2048, 3072, 4096, 5120};
inline constexpr uint16_t kDiskPriority[] = {10, 200, 500, 800, 1000};

inline constexpr const char* kProfileFile = "/etc/profile.d/dovr.sh";

// Refuses what the agent cannot run at all: a volume entry without ":" and
// a priority outside 0 to 5. Checked before anything on the node changes.
errcode::Status CheckRunRequest(const ::docker::RunContainerRequest& req);

// The container's settings from the request and the agent's configuration.
// Fails with "Ha parameter is empty" when high availability is asked
// without its interval or alert type.
errcode::Expected<dockerapi::ContainerSettings> BuildContainerSettings(const ::docker::RunContainerRequest& req,
                                                                       const config::Config& cfg);

// The X-Registry-Auth value for pulling `ref`: the configured credentials
// when the reference's registry host is exactly the configured Host, else
// empty, so that credentials never reach another registry.
std::string RegistryAuthFor(const std::string& ref, const config::RegistrySection& registry);

// The container's root as the host reaches it: the merged directory that
// its storage driver reports, or, for a driver that reports none (btrfs),
// the root of its init process while it runs ("/proc/<pid>/root"). Empty
// when neither is known.
std::string ContainerRoot(const dockerapi::ContainerInspect& info);

// `root` followed directly by `rest`, when that still lies inside `root`
// after cleaning; nullopt for an empty or relative root and for anything
// that escapes it.
std::optional<std::string> PathUnderRoot(const std::string& root, const std::string& rest);

// Creates or truncates the profile file below the container's root (see
// ContainerRoot) and writes the root into it. No element of the path inside
// the container may be a symbolic link, so a container cannot point the
// write at a file of the host.
errcode::Status WriteProfileFile(const std::string& root);

// Removes the execution mark of each configured command path under the
// container's root; failures are logged and passed over.
void RemoveCommandMarks(const qumar::Module& qumar, const std::string& root, const std::vector<std::string>& commands,
                        const rpcserver::CallLogger& log);

}  // namespace agent::logic::docker
