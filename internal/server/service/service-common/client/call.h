// How the server calls an agent. Every call of the six clients (generated
// into <schema>.client.h next to this file) takes a Ctx and the request, and
// gives the reply or the failure: for a call that ended with an error
// status, a failure whose text is "rpc error: code = <Name> desc = <agent's
// message>" and whose kind follows the code (rpcstatus::ToStatus). A client
// adds no deadline, makes no retry and logs nothing; the caller reads the
// failure, and any failure the agent reports inside a delivered reply.
#pragma once

#include <chrono>
#include <optional>

#include <grpcpp/impl/codegen/client_context.h>

#include "pkg/errcode/status.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"

namespace server::service::service_common::client {

// What a caller hands each call. Without a deadline a call lasts until the
// agent answers, the agent's own time limit passes or the connection fails.
struct Ctx {
  std::optional<std::chrono::system_clock::time_point> deadline;

  // No deadline of the caller's.
  static Ctx Background() { return {}; }
  // A deadline `limit` from now.
  static Ctx WithTimeout(std::chrono::nanoseconds limit) {
    return Ctx{std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(limit)};
  }
};

// Runs one unary call: `call(client_context, reply)` is the generated
// stub's method.
template <class Reply, class Call>
errcode::Expected<Reply> Invoke(const Ctx& ctx, Call&& call) {
  grpc::ClientContext c;
  if (ctx.deadline) c.set_deadline(*ctx.deadline);
  Reply reply;
  grpc::Status st = call(&c, &reply);
  if (!st.ok()) return proto::rpcstatus::ToStatus(st);
  return reply;
}

}  // namespace server::service::service_common::client
