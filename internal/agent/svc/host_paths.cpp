/*
 * Maps the agent's fixed host paths below an optional root directory.
 */
#include "internal/agent/svc/host_paths.h"

#include <cstdlib>

#include "pkg/utils/utils.h"

namespace agent::svc {

std::string HostPath(std::string_view fixed) {
  static const std::string root = [] {
    const char* env = std::getenv("PELARIX_HOST_ROOT");
    return env && *env ? utils::CleanPath(env) : std::string();
  }();
  // With "/" as root, joining would turn "/var/log" into "//var/log".
  if (root.empty() || root == "/") return std::string(fixed);
  return root + std::string(fixed);
}

}  // namespace agent::svc
