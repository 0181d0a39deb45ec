#include "pkg/rpcserver/chain.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpc/grpc.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "pkg/rpcserver/guard.h"
#include "pkg/utils/utils.h"

namespace rpcserver {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// "ipv4:127.0.0.1:5000" → "127.0.0.1:5000", "ipv6:[::1]:5000" → "[::1]:5000".
std::string Peer(grpc::ServerContext* ctx) {
  if (ctx == nullptr) return "";
  std::string p = ctx->peer();
  for (std::string_view scheme : {"ipv4:", "ipv6:"})
    if (p.starts_with(scheme)) return p.substr(scheme.size());
  return p;
}

std::string ProtoJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return m.ShortDebugString();
  return out;
}

// Statuses that say the service is in trouble rather than that the request
// was refused on its merits; only these count against the breaker. A call
// that is not implemented is refused on its merits: tripping the breaker on
// it would only hide that text behind "circuit breaker is open".
bool Acceptable(const grpc::Status& st) {
  switch (st.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return false;
    default:
      return true;
  }
}

// Requests the server must have taken in since the last return of memory
// before it falls idle and returns memory again: small calls cost no trim.
constexpr size_t kTrimAfterBytes = 1 << 20;

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// Ends calls whose deadline has passed, from a thread of its own that sleeps
// until the earliest deadline. Adding and removing a call is a map insert
// and erase; a call that ends in time never wakes the thread.
class DeadlineWatch {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineWatch() : thread_([this] { Loop(); }) {}
  ~DeadlineWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  Key Add(Clock::time_point when, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    Key key{when, next_id_++};
    bool earliest = timers_.empty() || key < timers_.begin()->first;
    timers_.emplace(key, std::move(fire));
    if (earliest) cv_.notify_all();
    return key;
  }

  // After Remove returns, the call's fire has run to its end or never will.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    timers_.erase(key);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // A copy: Remove may erase the node while the wait has let go of the
      // lock, and the wait reads its time point again when it wakes.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto fire = std::move(first->second);
      timers_.erase(first);
      fire();  // under the lock, so Remove waits for it
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;  // guarded by mu_
  uint64_t next_id_ = 0;                         // guarded by mu_
  bool stop_ = false;                            // guarded by mu_
  std::thread thread_;
};

CallChain::CallChain(const RpcServerConf& conf, std::shared_ptr<Log> log, ChainOptions opts)
    : conf_(conf), log_(std::move(log)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
  if (!opts_.random) {
    // Only called under the breakers' lock, so one engine serves.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    opts_.random = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
  }
  if (!opts_.content) opts_.content = ProtoJSON;
  if (conf_.CpuThreshold > 0 && !opts_.cpu_usage) {
    sampler_ = std::make_unique<CpuSampler>();
    opts_.cpu_usage = [s = sampler_.get()] { return s->Usage(); };
  }
  breakers_ = std::make_unique<Breakers>(opts_.now, opts_.random);
  shedder_ = std::make_unique<Shedder>(conf_.CpuThreshold, opts_.cpu_usage, opts_.now);
  watch_ = std::make_unique<DeadlineWatch>();
  trim_ = std::make_unique<IdleTrim>(kTrimAfterBytes);
}

CallChain::~CallChain() = default;

grpc::Status CallChain::Run(grpc::ServerContext* ctx, const std::string& full_method,
                            const google::protobuf::Message& request, const Work& work) {
  auto timeout = conf_.TimeoutFor(full_method);
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : CallContext::TimePoint::max();
  auto call = std::make_shared<CallContext>(full_method, Peer(ctx), deadline, log_);
  trim_->Begin(request.ByteSizeLong());
  OnExit end{[this] { trim_->End(); }};
  auto stat = [&] { return Stat(ctx, call, request, work); };
  if (!conf_.Middlewares.Recover) return stat();
  return Recovered(call, stat);
}

grpc::Status CallChain::Recovered(const CallContextPtr& call, const std::function<grpc::Status()>& fn) {
  std::string cause;
  try {
    return fn();
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown exception";
  }
  std::string text = fmt::format("{} - {}", call->FullMethod(), cause);
  if (log_->TakeStackSlot()) text += logger::StackTrace();
  log_->Write(Level::kError, std::source_location::current(), text);
  return grpc::Status(grpc::StatusCode::INTERNAL, cause);
}

grpc::Status CallChain::Stat(grpc::ServerContext* ctx, const CallContextPtr& call,
                             const google::protobuf::Message& request, const Work& work) {
  if (!conf_.Middlewares.Stat) return Guarded(ctx, call, work);
  auto start = Clock::now();
  grpc::Status st = Guarded(ctx, call, work);
  auto took = Clock::now() - start;
  const auto& ignored = conf_.Middlewares.StatConf.IgnoreContentMethods;
  std::string content;
  if (std::find(ignored.begin(), ignored.end(), call->FullMethod()) == ignored.end()) {
    try {
      content = opts_.content(request);
    } catch (const std::exception& e) {
      content = fmt::format("(request not shown: {})", e.what());
    }
    if (content.size() > kLoggedRequestLimit) {
      content.resize(utils::Utf8Prefix(content, kLoggedRequestLimit).size());
      content += kLoggedRequestMark;
    }
  }
  std::string text = fmt::format("{} - {} - {}", call->Peer(), call->FullMethod(), content);
  Fields fields{{"duration", fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(took).count())},
                {"code", static_cast<int>(st.error_code())}};
  if (took > conf_.Middlewares.StatConf.SlowThreshold) {
    if (log_->Enabled(Level::kSlow))
      log_->Write(Level::kSlow, std::source_location::current(), "[RPC] slowcall - " + text, fields);
  } else if (log_->Enabled(Level::kInfo)) {
    log_->Write(Level::kInfo, std::source_location::current(), text, fields);
  }
  return st;
}

grpc::Status CallChain::Guarded(grpc::ServerContext* ctx, const CallContextPtr& call, const Work& work) {
  const std::string& method = call->FullMethod();
  bool breaker = conf_.Middlewares.Breaker;
  if (breaker && !breakers_->Allow(method))
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "circuit breaker is open");
  // A call that throws counts as a failure; recovery answers it further out.
  bool marked = false;
  OnExit mark_thrown{[&] {
    if (breaker && !marked) breakers_->Mark(method, false);
  }};
  grpc::Status st;
  if (conf_.CpuThreshold > 0) {
    if (!shedder_->Admit()) {
      log_->Write(Level::kError, std::source_location::current(),
                  fmt::format("dropreq, cpu: {}, in flight: {}", opts_.cpu_usage(), shedder_->InFlight()),
                  {{"method", method}});
      // A shed call says nothing about the method: the host is busy, and the
      // server tries an operator's call again. Counting it would let a busy
      // spell open the breaker, whose refusal the server does not retry.
      marked = true;
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "service overloaded");
    } else {
      auto start = opts_.now();
      OnExit done{[&] { shedder_->Done(start); }};
      st = WithDeadline(ctx, call, work);
    }
  } else {
    st = WithDeadline(ctx, call, work);
  }
  if (breaker) breakers_->Mark(method, Acceptable(st));
  marked = true;
  return st;
}

grpc::Status CallChain::WithDeadline(grpc::ServerContext* ctx, const CallContextPtr& call, const Work& work) {
  if (call->Deadline() == CallContext::TimePoint::max() || ctx == nullptr) return work(call);
  // gRPC's sync API gives a handler no way to answer before it returns, so
  // the call itself is ended with the deadline status; the work goes on and
  // its answer is dropped.
  grpc_call* c_call = ctx->c_call();
  auto key = watch_->Add(call->Deadline(), [call, c_call] {
    if (call->MarkDone())
      grpc_call_cancel_with_status(c_call, GRPC_STATUS_DEADLINE_EXCEEDED, "context deadline exceeded", nullptr);
  });
  grpc::Status st;
  {
    OnExit remove{[&] { watch_->Remove(key); }};
    st = work(call);
  }
  if (call->Done()) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  return st;
}

}  // namespace rpcserver
