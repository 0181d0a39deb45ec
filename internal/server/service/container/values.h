// The value rules of a container's settings. Every path that stores a
// setting checks it here first: the container routes, the template routes,
// the template document, a template applied to a container and a restored
// backup. A container made from a template or a backup runs with these
// values on its node, where a bad one becomes a wrong command, a path out
// of its place or a run that fails every time.
//
// Each check answers InvalidParams with one detail that names the value
// and says what it must be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/http-common/container.h"

namespace server::service::container {

using errcode::Status;

// A container name as Docker takes it ([a-zA-Z0-9][a-zA-Z0-9_.-]+), at
// most 80 characters so that the deletion suffix still fits its column.
Status CheckContainerName(const std::string& name);
// A template name: not empty, at most 235 characters (the deletion suffix
// fits), no control characters.
Status CheckTemplateName(const std::string& name);
// Security level 1 to 5.
Status CheckLevel(int64_t level);
// Priorities 1 to 5; CPUs, memory, bandwidths and disk rates not negative
// (0 is "no limit" on the node).
Status CheckQuota(const http_common::ContainerQuota& q);
// Seconds granted to a stop; not negative.
Status CheckSoftstop(int64_t seconds);
// Root disk size in GiB; not negative.
Status CheckRootDisk(int64_t gib);
// An IPC group name as node IPC groups take it; the empty name is none.
Status CheckIpcName(const std::string& name);
// An environment variable's key: not empty, no "=", NUL or line break
// (the node hands "key=value" to the engine).
Status CheckEnvKey(const std::string& key);
// A shared directory: both paths absolute and normalised, and the target
// not the container's root.
Status CheckSharedDirectory(const std::string& source, const std::string& target);
// A network interface: link names for the interface and the bridge, IPv4
// address, netmask (dotted or a prefix length) and gateway (empty: none),
// MAC address (empty: the node picks one).
Status CheckInterface(const std::string& name, const std::string& ip, const std::string& netmask,
                      const std::string& gateway, const std::string& mac, const std::string& platform_network);
// The same for any record that names the six fields alike.
template <class N>
Status CheckInterface(const N& n) {
  return CheckInterface(n.Name, n.IP, n.Netmask, n.Gateway, n.Mac, n.PlatformNetwork);
}
// A file inside a container (key file, process, network process): not
// empty, no NUL, and it does not climb above the container's root.
Status CheckPathInContainer(std::string_view field, const std::string& path);
// A network whitelist rule: an IPv4 or IPv6 address or prefix, a port 0 to
// 65535, at least one protocol and at most kMaxRuleProtocols list entries
// (duplicates count; they are collapsed before anything is stored or
// sent), each tcp, udp or icmp in any case.
inline constexpr size_t kMaxRuleProtocols = 16;
Status CheckWhitelistRule(const std::string& cidr, int64_t port, const std::vector<std::string>& protocols);
// The same for a rule whose protocols are in their stored form.
Status CheckStoredWhitelistRule(const std::string& cidr, int64_t port, const std::string& protocol);
// A data volume: a name of one path element ([A-Za-z0-9][A-Za-z0-9_.-],
// at most 64), an absolute, normalised mount point other than "/", a size
// of at least 1 GiB. The root volume is not one (IsRootVolume).
Status CheckVolume(const std::string& name, const std::string& endpoint, int64_t size_gib);

// The alert types of high availability.
inline const char* const kAlertEvery = "every";
inline const char* const kAlertOnly = "only";
// High-availability settings: the restart number and interval never
// negative (a negative number means nothing to the node's watcher, which
// would restart without end), on or off, since a template keeps them
// either way. Settings that are on must be runnable: the alert type
// "every" or "only" and an interval above 0.
Status CheckHaConfig(const http_common::HaConfig& cfg);

// The root volume ("-" mounted at "/") stands for the container's own file
// system.
bool IsRootVolume(std::string_view name, std::string_view endpoint);
// A volume name: one path element of [A-Za-z0-9_.-], beginning with a
// letter or digit, at most 64 characters (the node makes a directory of it).
bool ValidVolumeName(std::string_view name);
// An absolute, normalised path: "/" or "/"-separated elements none of
// which is empty, "." or "..".
bool NormalisedAbsolute(std::string_view path);

// The stored form of a rule's protocols: each lowered, duplicates dropped,
// sorted by byte and joined with ","; no protocol is the empty text.
std::string NormalizeProtocols(const std::vector<std::string>& protocols);
// The stored text split at ",": the empty text gives one empty protocol.
std::vector<std::string> SplitProtocols(const std::string& stored);

}  // namespace server::service::container
