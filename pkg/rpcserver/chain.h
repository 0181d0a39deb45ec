// The call chain every call of a service passes through, in this order:
// recovery (a call that throws is answered INTERNAL with the cause and the
// server keeps serving), call statistics (the call log, and a slow-call
// line above SlowThreshold), a per-method breaker, CPU load shedding
// (RESOURCE_EXHAUSTED) and the server-side deadline. When the server falls
// idle after large requests, the memory they took goes back to the system.
//
// The deadline is enforced here rather than by the caller: when the
// method's timeout passes, the call is ended towards the caller with
// DEADLINE_EXCEEDED at once, while its work runs on to its end on the
// call's own thread (the server's threads are bounded), and whatever it
// answers then is dropped.
//
// gRPC's sync API gives interceptors no way to answer in place of a handler,
// so services opt in by deriving from Intercepted and routing each call
// through Serve().
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/rpcserver/conf.h"
#include "pkg/rpcserver/log.h"

namespace google::protobuf {
class Message;
}

namespace rpcserver {

class Breakers;
class Shedder;
class CpuSampler;
class DeadlineWatch;
class IdleTrim;

// What a call's work knows of its call. Work may keep it (a shared pointer)
// beyond the call, for instance to log from a task it started.
class CallContext {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  CallContext(std::string full_method, std::string peer, TimePoint deadline, std::shared_ptr<Log> log)
      : full_method_(std::move(full_method)),
        peer_(std::move(peer)),
        deadline_(deadline),
        logger_(std::move(log), full_method_) {}

  const std::string& FullMethod() const { return full_method_; }
  // The caller's address, "host:port".
  const std::string& Peer() const { return peer_; }
  // TimePoint::max() when the call has no deadline.
  TimePoint Deadline() const { return deadline_; }
  // True once the deadline has passed and the caller has been answered
  // without the work's result; work that watches it may stop early.
  bool Done() const { return state_.load() == kTimedOut; }
  // The deadline's claim on the call: true when it answers the caller,
  // false when the work had committed its answer first.
  bool MarkDone() {
    int running = kRunning;
    return state_.compare_exchange_strong(running, kTimedOut);
  }
  // The work's claim on its answer, for work whose changes the caller must
  // learn of: true when the caller gets the work's answer; false when the
  // deadline answered first, and the work should take its changes back.
  bool Commit() {
    int running = kRunning;
    return state_.compare_exchange_strong(running, kCommitted) || running == kCommitted;
  }
  const CallLogger& Logger() const { return logger_; }

 private:
  std::string full_method_;
  std::string peer_;
  TimePoint deadline_;
  static constexpr int kRunning = 0, kTimedOut = 1, kCommitted = 2;
  std::atomic<int> state_{kRunning};
  CallLogger logger_;
};
using CallContextPtr = std::shared_ptr<CallContext>;

// The most bytes of a request's text that its call-log line shows; a
// longer text is cut there and ends in kLoggedRequestMark, so a large
// request never makes a large line.
inline constexpr size_t kLoggedRequestLimit = 4096;
inline constexpr std::string_view kLoggedRequestMark = "...(request cut)";

// Seams of the chain; every member has a working default.
struct ChainOptions {
  // The request's text in the call log. Default: protobuf's JSON form with
  // the schema's field names. Only its first kLoggedRequestLimit bytes are
  // shown, so it may leave out what lies beyond them.
  std::function<std::string(const google::protobuf::Message&)> content;
  // The host's CPU use in per mille. Default: sampled from /proc/stat.
  std::function<int64_t()> cpu_usage;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<double()> random;  // in [0, 1)
};

class CallChain {
 public:
  using Work = std::function<grpc::Status(const CallContextPtr&)>;

  CallChain(const RpcServerConf& conf, std::shared_ptr<Log> log, ChainOptions opts);
  ~CallChain();
  CallChain(const CallChain&) = delete;
  CallChain& operator=(const CallChain&) = delete;

  // The deadline the chain applies to this method; zero for none.
  Duration TimeoutFor(std::string_view full_method) const { return conf_.TimeoutFor(full_method); }

  // Runs one call on the calling thread.
  grpc::Status Run(grpc::ServerContext* ctx, const std::string& full_method, const google::protobuf::Message& request,
                   const Work& work);

  const std::shared_ptr<Log>& GetLog() const { return log_; }

 private:
  grpc::Status Stat(grpc::ServerContext* ctx, const CallContextPtr& call, const google::protobuf::Message& request,
                    const Work& work);
  grpc::Status Guarded(grpc::ServerContext* ctx, const CallContextPtr& call, const Work& work);
  grpc::Status WithDeadline(grpc::ServerContext* ctx, const CallContextPtr& call, const Work& work);
  grpc::Status Recovered(const CallContextPtr& call, const std::function<grpc::Status()>& fn);

  RpcServerConf conf_;
  std::shared_ptr<Log> log_;
  ChainOptions opts_;
  std::unique_ptr<CpuSampler> sampler_;
  std::unique_ptr<Breakers> breakers_;
  std::unique_ptr<Shedder> shedder_;
  std::unique_ptr<DeadlineWatch> watch_;
  std::unique_ptr<IdleTrim> trim_;
};

// Base of services whose calls pass the chain. The server binds the chain
// when the service is registered; unbound, calls run directly.
class Intercepted {
 public:
  // `service` is the full service name, "package.Service".
  explicit Intercepted(std::string service) : service_(std::move(service)) {}
  virtual ~Intercepted() = default;

  void BindChain(CallChain* chain) { chain_ = chain; }
  const std::string& ServiceName() const { return service_; }

 protected:
  // Runs fn(call, request, reply) for the call named `method` of this
  // service through the chain. The reply reaches the caller only when fn
  // finishes before the call's deadline.
  template <class Req, class Resp, class Fn>
  grpc::Status Serve(grpc::ServerContext* ctx, std::string_view method, const Req* req, Resp* resp, Fn fn);

 private:
  std::string service_;
  CallChain* chain_ = nullptr;
};

template <class Req, class Resp, class Fn>
grpc::Status Intercepted::Serve(grpc::ServerContext* ctx, std::string_view method, const Req* req, Resp* resp, Fn fn) {
  std::string full_method = "/" + service_ + "/" + std::string(method);
  if (chain_ == nullptr) {
    auto call = std::make_shared<CallContext>(full_method, "", CallContext::TimePoint::max(), nullptr);
    return fn(call, *req, *resp);
  }
  return chain_->Run(ctx, full_method, *req, [&](const CallContextPtr& call) { return fn(call, *req, *resp); });
}

}  // namespace rpcserver
