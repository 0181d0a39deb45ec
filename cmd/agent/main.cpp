// The node agent.
#include <CLI/CLI.hpp>

#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  std::string config_path = "config/agent.yaml";
  CLI::App app{"pelarix node agent"};
  app.add_option("-f", config_path, "the config file")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  logger::NewLogger(logger::kInfo);  // the agent always logs from info up
  logger::Infof("agent services are not in this build yet; nothing to serve from %s", config_path);
  return 0;
}
