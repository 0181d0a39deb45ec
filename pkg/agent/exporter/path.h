// Path checks shared by the agent's packages.
#pragma once

#include <string>

namespace agent::exporter {

// True when the path's attributes can be read (links followed); false on
// any error, a directory on the way that may not be searched included.
bool CheckPathExistence(const std::string& path);

}  // namespace agent::exporter
