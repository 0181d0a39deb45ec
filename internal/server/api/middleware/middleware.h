// Steps of the request chain in front of the API handlers.
#pragma once

#include <memory>

#include "internal/server/api/deps.h"
#include "pkg/errcode/status.h"
#include "pkg/web/web.h"

namespace server::service::audit {
class Writer;
}  // namespace server::service::audit

namespace server::api::middleware {

// The CORS step, for the engine's global chain: sets the five
// "Access-Control-..." reply headers on every request and answers every
// "OPTIONS" request itself with 204 and no body.
web::Handler Cors();

// The login-token step, for the group "/api/v1". It decides on the request's
// decoded path, the one the router matched, without the query:
//  1. a whitelisted path and method passes at once, without a caller; the
//     three command-line routes only with a valid "X-Signature"
//     (UnauthorizedCliError; TooManyRequests, unhashed, for an address
//     whose checks keep failing);
//  2. otherwise the "Authorization" header, without one leading "Bearer ",
//     must be a valid token under the configured signing key at the time of
//     `deps.clock`: an expired one is answered UnauthorizedTokenTimeout, any
//     other failure UnauthorizedTokenError;
//  3. the user check must accept the token's user; on an I/O thread, where
//     nothing may wait, the peek must know the answer, or the request is
//     deferred to a worker;
//  4. the token's role must be allowed the path and method (ForbiddenError);
//  5. a path parameter "userid" must be a decimal number (InvalidParams)
//     that names the caller, unless the caller is an admin (ForbiddenError);
//  6. the caller (name, id and role) is stored in the request context and
//     the chain goes on.
// Refuses to build without a user check or a configuration: a step that let
// every user in would be worse than none.
errcode::Expected<web::Handler> Auth(const Deps& deps);

// The audit step of one audited route, directly before its handler:
//  1. a request whose first "polling" query value is exactly "true" is not
//     recorded, whatever its method;
//  2. with `IgnoreGetMethod` of section Audit, a GET is not recorded;
//  3. the audit service reads the request side for a fresh recorder of the
//     route's tag; a failure is logged and the request goes unrecorded;
//  4. the handler runs;
//  5. a snapshot of the reply goes to the audit writer, which writes the
//     records after the reply; without one they are written before the
//     step returns.
// A route whose tag the audit table lacks gets a step that records nothing.
web::Handler Audit(const Deps& deps, const AuditSpec& route, std::shared_ptr<service::audit::Writer> writer = nullptr);

// The factory of audit steps that start-up puts into `Deps::audit`. It keeps
// what the steps use of `deps`, which must outlive the router. With a
// background pool in `deps`, the steps share one audit writer of their own
// (never the background pool, whose long operations would hold the rows
// back); without one (tests), rows are written before the reply.
AuditStepFactory AuditSteps(const Deps& deps);

}  // namespace server::api::middleware
