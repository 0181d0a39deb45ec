// What every logic object of the agent holds: the call's context, the
// process-wide service context and a logger bound to the call. One object
// is built for each call and dropped when the call returns; the call's
// context outlives it when the call's deadline has passed.
#pragma once

#include <grpcpp/support/status.h>

#include <utility>

#include "pkg/rpcserver/chain.h"

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::logic {

class Logic {
 public:
  Logic(rpcserver::CallContextPtr ctx, const svc::ServiceContext* svc_ctx)
      : ctx_(std::move(ctx)), svc_ctx_(svc_ctx), logger_(ctx_->Logger()) {}

 protected:
  rpcserver::CallContextPtr ctx_;
  const svc::ServiceContext* svc_ctx_;
  const rpcserver::CallLogger& logger_;
};

// The logic of a call that has no work on this node: its reply stays empty
// whatever the request holds, and it never fails. A package names it for
// such a call: `using UpdateNodeKeyFileLogic = EmptyAnswer;`.
struct EmptyAnswer {};

}  // namespace agent::logic
