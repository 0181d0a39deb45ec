// What the agent's six gRPC service classes share. The classes themselves
// (NodeServer, DockerServer, ...) are written by the build from the schema
// files (unimplemented_gen --agent-server): each call passes the RPC
// framework's call chain and hands the request to a fresh object of its
// logic class. A call whose logic package declares no such class fails the
// build, unless the build lists it as unserved (it then keeps the protocol
// base's UNIMPLEMENTED answer). The classes keep no state but the service
// context.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/agent/logic/logic.h"
#include "pkg/rpcserver/chain.h"

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::server {

// Base of the stand-ins the generated code declares for logic classes that
// a logic package does not have.
struct NoLogic {};

template <class T>
concept Defined = requires {
  sizeof(T);
};

// What every service object holds: the process-wide service context, shared
// read-only by all calls.
class ServiceBase : public rpcserver::Intercepted {
 public:
  // `service` is the full service name, "node.Node".
  ServiceBase(const svc::ServiceContext* svc_ctx, std::string service)
      : rpcserver::Intercepted(std::move(service)), svc_ctx_(svc_ctx) {}

 protected:
  // One call through the call chain. `Logic` is the call's logic class:
  //   - a stand-in (the package declares none): only for a call the build
  //     lists as unserved (`kUnserved`), and `unserved` answers, the
  //     protocol base's UNIMPLEMENTED;
  //   - logic::EmptyAnswer: an empty reply, whatever the request;
  //   - otherwise a class built from the call's context and the service
  //     context, whose method of the call's name `method` calls; a class
  //     that is declared but lacks that method does not compile.
  template <class Logic, bool kUnserved, class Req, class Resp, class Method, class Unserved>
  grpc::Status Delegate(grpc::ServerContext* ctx, std::string_view call, const Req* req, Resp* reply, Method method,
                        Unserved unserved) {
    static_assert(Defined<Logic>, "a logic class must be defined in its package's logic.h");
    if constexpr (std::derived_from<Logic, NoLogic>) {
      static_assert(kUnserved,
                    "this call has no logic class in its package's logic.h: add one, or list the call in "
                    "PELARIX_AGENT_UNSERVED_CALLS (internal/agent/server/CMakeLists.txt)");
      return Serve(ctx, call, req, reply,
                   [&unserved](const rpcserver::CallContextPtr&, const Req&, Resp&) { return unserved(); });
    } else if constexpr (std::same_as<Logic, logic::EmptyAnswer>) {
      return Serve(ctx, call, req, reply,
                   [](const rpcserver::CallContextPtr&, const Req&, Resp&) { return grpc::Status::OK; });
    } else {
      static_assert(std::is_invocable_r_v<grpc::Status, Method, Logic&, const Req&, Resp*>,
                    "a logic class serves its call by the method of the call's name: "
                    "grpc::Status <Call>(const <Request>& in, <Reply>* out)");
      static_assert(std::is_constructible_v<Logic, rpcserver::CallContextPtr, const svc::ServiceContext*>,
                    "a logic class is built from the call's context and the service context (using Logic::Logic)");
      const svc::ServiceContext* svc_ctx = svc_ctx_;
      return Serve(ctx, call, req, reply,
                   [svc_ctx, &method](const rpcserver::CallContextPtr& call_ctx, const Req& in, Resp& out) {
                     Logic logic(call_ctx, svc_ctx);
                     return method(logic, in, &out);
                   });
    }
  }

  const svc::ServiceContext* svc_ctx_;
};

}  // namespace agent::server
