// The version answer.
#pragma once

#include "pkg/web/web.h"

namespace server::api::version {

// Handlers of the version area; no state, so one shared value serves all.
struct Version {
  // GET /api/v1/version: the platform's version, the same for every caller.
  void GetVersion(web::Context& c) const;
};

}  // namespace server::api::version
