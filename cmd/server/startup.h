// The server's start-up after configuration and logger: each step in order,
// owned by the package that builds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"

namespace startup {

struct Step {
  std::string name;
  // Runs the step. A failure ends start-up.
  std::function<errcode::Status()> run;
  // False while the package behind the step does not exist yet: start-up
  // stops before it, saying so.
  bool available = true;
};

// The steps from the database holder to the HTTPS listener.
std::vector<Step> Steps();

// Runs the steps; returns the process exit status.
int Run(const std::vector<Step>& steps);

}  // namespace startup
