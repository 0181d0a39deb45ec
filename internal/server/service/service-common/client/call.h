// How the server calls an agent. Every call of the six clients (generated
// into <schema>.client.h next to this file) takes a Ctx and the request, and
// gives the reply or the failure: for a call that ended with an error
// status, a failure whose text is "rpc error: code = <Name> desc = <agent's
// message>" and whose kind follows the code (rpcstatus::ToStatus). A client
// logs nothing; the caller reads the failure, and any failure the agent
// reports inside a delivered reply.
//
// A busy agent sheds calls under CPU load (RESOURCE_EXHAUSTED, IsShed)
// before it does any of their work, so such a call can be made again. An
// operator's call (Ctx::ForOperator) is, with growing pauses, until it is
// served or its retry time or deadline runs out: the operator must get
// through a node whose containers burn every core, which is when they need
// to stop one. Background callers (metrics pulls, status probes, the
// verification) are never made again that way: they come back at their
// next run, and their retries would only add load to a busy node.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <grpcpp/impl/codegen/client_context.h>

#include "pkg/errcode/status.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"

namespace server::service::service_common::client {

// How long an operator's call that the agent shed is tried again when the
// call has no deadline of its own.
inline constexpr std::chrono::seconds kBusyRetry{15};
// The first pause before a shed call is made again; each pause doubles up
// to kBusyPauseMax, with up to a quarter more at random, so the callers of
// one busy node do not come back in step.
inline constexpr std::chrono::milliseconds kBusyPause{100};
inline constexpr std::chrono::milliseconds kBusyPauseMax{2000};

// What a caller hands each call. Without a deadline a call lasts until the
// agent answers, the agent's own time limit passes or the connection fails.
struct Ctx {
  std::optional<std::chrono::system_clock::time_point> deadline;
  // How long a call the agent shed is made again (never past the
  // deadline); zero: never.
  std::chrono::milliseconds busy_retry{0};

  // No deadline of the caller's, no retry: reads that only fill a reply,
  // background work.
  static Ctx Background() { return {}; }
  // A deadline `limit` from now, no retry: the periodic jobs' calls.
  static Ctx WithTimeout(std::chrono::nanoseconds limit) {
    return Ctx{std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(limit)};
  }
  // A call made for an operator's request (life cycle, policy, network and
  // volume steps, backup and restore): no deadline unless given, and a shed
  // call is made again for up to `retry`, within the deadline.
  static Ctx ForOperator(std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt,
                         std::chrono::milliseconds retry = kBusyRetry) {
    return Ctx{deadline, retry};
  }
};

// Told of every call that ended with an error status (the connection cache
// re-dials a node whose calls fail with UNAVAILABLE). Runs on the caller's
// thread and must not block.
using FailureHook = std::function<void(const grpc::Status&)>;

// The pause before the shed call's attempt number `attempt` (1 for the
// first retry), without the random part.
inline std::chrono::milliseconds BusyPause(int attempt) {
  auto pause = kBusyPause;
  for (int i = 1; i < attempt && pause < kBusyPauseMax; ++i) pause *= 2;
  return std::min(pause, kBusyPauseMax);
}

// Whether the failure is a call the agent shed under CPU load
// (RESOURCE_EXHAUSTED, before any of its work), as Invoke reports it, or
// wrapped after that text. Such a call may be made again, and it says
// nothing about the request.
bool IsShed(const errcode::Status& failure);

// Up to a quarter of `pause` more, from a cheap per-thread generator (the
// jitter guards no secret).
std::chrono::milliseconds Jitter(std::chrono::milliseconds pause);

// Runs one unary call: `call(client_context, reply)` is the generated
// stub's method.
template <class Reply, class Call>
errcode::Expected<Reply> Invoke(const Ctx& ctx, const FailureHook& hook, Call&& call) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> retry_end;
  if (ctx.busy_retry > std::chrono::milliseconds::zero()) {
    retry_end = start + std::chrono::duration_cast<Clock::duration>(ctx.busy_retry);
    if (ctx.deadline) retry_end = std::min(*retry_end, *ctx.deadline);
  }
  for (int attempt = 1;; ++attempt) {
    grpc::ClientContext c;
    if (ctx.deadline) c.set_deadline(*ctx.deadline);
    Reply reply;
    grpc::Status st = call(&c, &reply);
    if (st.ok()) return reply;
    if (hook) hook(st);
    if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || !retry_end) return proto::rpcstatus::ToStatus(st);
    auto pause = Jitter(BusyPause(attempt));
    if (Clock::now() + pause >= *retry_end) return proto::rpcstatus::ToStatus(st);
    std::this_thread::sleep_for(pause);
  }
}

template <class Reply, class Call>
errcode::Expected<Reply> Invoke(const Ctx& ctx, Call&& call) {
  return Invoke<Reply>(ctx, FailureHook{}, std::forward<Call>(call));
}

}  // namespace server::service::service_common::client
