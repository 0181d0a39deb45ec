/*
 * Reports whether stat succeeds on a path; an empty path gives false.
 */
#include "pkg/agent/exporter/path.h"

#include <sys/stat.h>

namespace agent::exporter {

bool CheckPathExistence(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace agent::exporter
