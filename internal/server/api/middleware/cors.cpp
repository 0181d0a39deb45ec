/*
 * Builds a stateless step that writes the same cross-origin headers on each reply before it looks
 * at the method, so a preflight answered here carries them too.
 */
#include "internal/server/api/middleware/middleware.h"

namespace server::api::middleware {

web::Handler Cors() {
  return [](web::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token, Upgrade");
    c.SetHeader("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS, DELETE");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    // Aborting keeps a preflight, which browsers send without a token, from later steps.
    if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
  };
}

}  // namespace server::api::middleware
