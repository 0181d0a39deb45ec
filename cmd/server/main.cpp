// The management server: configuration, logger, the start-up steps in their
// fixed order, then serving until the interrupt signal.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "cmd/server/options/options.h"
#include "cmd/server/startup.h"
#include "internal/server/service/auth/captcha.h"
#include "pkg/config/config.h"
#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that the interrupt reaches the wait below
  // and no other thread.
  startup::BlockInterrupt();

  // The captcha backgrounds are decoded before anything else: a server that
  // cannot draw captchas could never let anybody log in.
  if (auto st = server::service::auth::InitCaptcha(); !st.Ok()) {
    std::fprintf(stderr, "%s\n", st.Message().c_str());
    return 1;
  }

  options::Options opts;
  CLI::App app{"pelarix management server"};
  options::AddFlags(app, opts);
  CLI11_PARSE(app, argc, argv);

  // Nothing is logged before the configuration is loaded: a bad file ends
  // the process with the loader's error alone.
  if (auto st = config::Init(opts.config); !st.Ok()) {
    std::fprintf(stderr, "%s\n", st.Message().c_str());
    return 1;
  }
  logger::NewLogger(config::Config.Log.Level);

  startup::Runtime rt;
  startup::Run(startup::Steps(rt));
  startup::WaitForInterrupt();
  startup::Shutdown(rt);
  return 0;
}
