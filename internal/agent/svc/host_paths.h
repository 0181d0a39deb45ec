// The fixed host paths the agent works in. Each is the path a node uses;
// PELARIX_HOST_ROOT, when set, moves all of them below that directory, so
// that tests and trial runs never touch the host's own Docker directories
// or the security module's log.
#pragma once

#include <string>
#include <string_view>

namespace agent::svc {

// The directory of the containers' volumes: one directory per container
// UUID, one per volume below it.
inline constexpr std::string_view kVolumeRoot = "/var/lib/docker/storage";
// The security module's container log, which the event forwarder follows.
inline constexpr std::string_view kSecurityLog = "/var/log/qumar_container.log";

// `fixed` below PELARIX_HOST_ROOT, or `fixed` itself when that is unset or
// empty. The variable is read once.
std::string HostPath(std::string_view fixed);

}  // namespace agent::svc
