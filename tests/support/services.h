// Where the test services started by CTest fixtures can be reached. Each
// service script writes KEY=VALUE lines to <services dir>/<name>/env.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// The service's settings, or nullopt when it is not running (the test should
// then fail with a clear message, not skip silently).
std::optional<std::map<std::string, std::string>> ServiceEnv(const std::string& name);

// The tree's source and build directories, as CTest passes them.
std::string SourceDir();
std::string BinaryDir();

}  // namespace testsupport
