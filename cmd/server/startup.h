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
  // False while the package behind the step is not in this build: start-up
  // skips it, saying so, and goes on with the next step.
  bool available = true;
};

// The steps from the database holder to the HTTPS listener.
std::vector<Step> Steps();

// Runs the steps in order; a failing step ends the process through the
// fatal log. Returns once every step has run or been skipped.
void Run(const std::vector<Step>& steps);

}  // namespace startup
