// The version answer.
#pragma once

#include "internal/server/api/deps.h"
#include "pkg/web/web.h"

namespace server::api::version {

class Version {
 public:
  explicit Version(const Deps&) {}
  // GET /api/v1/version: the platform's version, the same for every caller.
  void GetVersion(web::Context& c) const;
};

}  // namespace server::api::version
