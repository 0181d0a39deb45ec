#include "cmd/server/startup.h"

#include "internal/server/service/service-common/service_common.h"
#include "pkg/logger/logger.h"
#include "pkg/storage/db/dbinit/dbinit.h"

namespace startup {

namespace {
Step Pending(std::string name) { return Step{std::move(name), nullptr, false}; }
}  // namespace

std::vector<Step> Steps() {
  return {
      Step{"database holder and audit retention", server::service::service_common::Init},
      Step{"database seeding", storage::db::dbinit::Init},
      Pending("agent client sets"),
      Pending("image registry"),
      Pending("router"),
      Pending("periodic jobs"),
      Pending("alert defaults"),
      Pending("HTTPS listener"),
  };
}

void Run(const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    if (!step.available) {
      logger::Infof("start-up skips the %s: not in this build yet", step.name);
      continue;
    }
    if (auto st = step.run(); !st.Ok()) logger::Fatalf("%s: %s", step.name, st.Message());
  }
}

}  // namespace startup
