/*
 * Answers a fixed version record as JSON, reading nothing from the request or the dependencies.
 */
#include "internal/server/api/version/version.h"

#include "pkg/http-common/version.h"
#include "pkg/response/response.h"

namespace server::api::version {

void Version::GetVersion(web::Context& c) const {
  response::HttpResponseWithData(c, http_common::ToJSON(http_common::Version{"v1.0.0", ""}));
}

}  // namespace server::api::version
