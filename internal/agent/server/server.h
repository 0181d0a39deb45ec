// The agent's six gRPC services. Each derives from its protocol base, whose
// calls answer UNIMPLEMENTED with "method <call> not implemented" until a
// class overrides them. Every call is one override that passes the RPC
// framework's call chain and then either hands the request to a fresh logic
// object of the call (Delegate) or answers inline where the call has no work
// (Inline). The classes keep no state but the service context.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/rpcserver/chain.h"

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::server {

// What every service object holds: the process-wide service context, shared
// read-only by all calls.
class ServiceBase : public rpcserver::Intercepted {
 public:
  // `service` is the full service name, "node.Node".
  ServiceBase(const svc::ServiceContext* svc_ctx, std::string service)
      : rpcserver::Intercepted(std::move(service)), svc_ctx_(svc_ctx) {}

 protected:
  // Builds Logic from the call's context and the service context, calls its
  // method with the request and answers what it answers.
  template <class Logic, class Req, class Resp>
  grpc::Status Delegate(grpc::ServerContext* ctx, std::string_view call, const Req* req, Resp* reply,
                        grpc::Status (Logic::*method)(const Req&, Resp*)) {
    const svc::ServiceContext* svc_ctx = svc_ctx_;
    return Serve(ctx, call, req, reply,
                 [svc_ctx, method](const rpcserver::CallContextPtr& call_ctx, const Req& in, Resp& out) {
                   Logic logic(call_ctx, svc_ctx);
                   return (logic.*method)(in, &out);
                 });
  }

  // An answer built without looking at the request: `fill` writes the reply
  // (an empty reply without it). It never fails.
  template <class Req, class Resp, class Fill>
  grpc::Status Inline(grpc::ServerContext* ctx, std::string_view call, const Req* req, Resp* reply, Fill fill) {
    return Serve(ctx, call, req, reply, [fill](const rpcserver::CallContextPtr&, const Req&, Resp& out) {
      fill(out);
      return grpc::Status::OK;
    });
  }
  template <class Req, class Resp>
  grpc::Status Inline(grpc::ServerContext* ctx, std::string_view call, const Req* req, Resp* reply) {
    return Inline(ctx, call, req, reply, [](Resp&) {});
  }

  const svc::ServiceContext* svc_ctx_;
};

}  // namespace agent::server
