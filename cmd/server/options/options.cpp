/*
 * Binds the config option to the caller's Options, which must outlive parsing.
 */
#include "cmd/server/options/options.h"

#include <CLI/CLI.hpp>

namespace options {

void AddFlags(CLI::App& app, Options& opts) {
  app.add_option("-c,--config", opts.config, "config path")->capture_default_str();
}

}  // namespace options
