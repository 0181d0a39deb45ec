// The server's command line.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace options {

struct Options {
  std::string config = "config/config.yaml";
};

// Defines --config/-c on the parser.
void AddFlags(CLI::App& app, Options& opts);

}  // namespace options
