#include "pkg/rpcserver/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rpcserver {

using errcode::Expected;
using errcode::Status;

namespace {

// Linking the reflection library registers its plugin for every server of
// the process; this keeps it on the servers that asked for it only.
class ReflectionOption : public grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool wanted) : wanted_(wanted) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    grpc::reflection::ProtoServerReflectionPlugin probe;
    std::erase_if(*plugins, [&](const auto& p) { return p->name() == probe.name(); });
    if (wanted_) plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
  }

 private:
  bool wanted_;
};

// The health service is switched on process-wide and read when a server is
// built, so building holds this lock.
std::mutex build_mu;

// ":12380" listens on every address, as the setting's usual form means.
std::string ListenAddress(const std::string& listen_on) {
  if (listen_on.starts_with(":")) return "[::]" + listen_on;
  return listen_on;
}

// Why the address cannot be listened on, as the system words it ("Address
// already in use"), found by binding it once; gRPC itself only says that it
// failed. Empty when the probe binds, or the address does not resolve.
std::string ListenFailureCause(const std::string& listen_on) {
  std::string address = ListenAddress(listen_on);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return "";
  std::string cause;
  for (addrinfo* a = found; a && cause.empty(); a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) cause = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return cause;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// What the kill timer needs; set once, when the first stop signal arrives.
struct KillState {
  std::shared_ptr<Log> log;
  Duration wait{};
  int sig = 0;
};
KillState kill_state;

void KillNow(union sigval) {
  kill_state.log->Infof("Still alive after %s, going to force kill the process...",
                        config::FormatDuration(kill_state.wait));
  kill_state.log->Flush();
  ::signal(kill_state.sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kill_state.sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(kill_state.sig);
}

// Arms a one-shot timer of the C library that kills the process; nothing of
// ours has to outlive main for it.
void ArmKillTimer(const std::shared_ptr<Log>& log, Duration wait, int sig) {
  kill_state = {log, wait, sig};
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = KillNow;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return;
  auto ns = std::max<int64_t>(wait.count(), 1);
  itimerspec when{};
  when.it_value.tv_sec = ns / 1000000000;
  when.it_value.tv_nsec = ns % 1000000000;
  timer_settime(timer, 0, &when, nullptr);
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Expected<std::unique_ptr<Server>> Server::New(RpcServerConf conf, RegisterFn register_fn, ChainOptions opts,
                                              std::shared_ptr<Log> log) {
  if (auto st = conf.Validate(); !st.Ok()) return st;
  if (!log) {
    auto opened = Log::Open(conf.Log);
    if (!opened.Ok()) return opened.Err();
    log = *opened;
  }
  return std::unique_ptr<Server>(new Server(std::move(conf), std::move(register_fn), log, std::move(opts)));
}

Server::Server(RpcServerConf conf, RegisterFn register_fn, std::shared_ptr<Log> log, ChainOptions opts)
    : conf_(std::move(conf)),
      register_fn_(std::move(register_fn)),
      log_(std::move(log)),
      chain_(std::make_unique<CallChain>(conf_, log_, std::move(opts))) {}

Server::~Server() { Stop(); }

void Server::RegisterService(std::unique_ptr<grpc::Service> service) {
  if (auto* intercepted = dynamic_cast<Intercepted*>(service.get())) intercepted->BindChain(chain_.get());
  services_.push_back(std::move(service));
}

Status Server::Start() {
  if (server_) return Status::Fail("server already started");
  if (!creds_) return Status::Fail("no transport credentials for the server");
  if (register_fn_) register_fn_(*this);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(ListenAddress(conf_.ListenOn), creds_, &port_);
  // A second server on a port in use must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (auto& s : services_) builder.RegisterService(s.get());
  builder.SetOption(std::make_unique<ReflectionOption>(reflection_));
  // Each call holds a gRPC thread (and, under a deadline, a worker); the
  // quota bounds how many calls the server takes on at once.
  grpc::ResourceQuota quota("rpcserver");
  quota.SetMaxThreads(512);
  builder.SetResourceQuota(quota);
  {
    std::lock_guard lock(build_mu);
    grpc::EnableDefaultHealthCheckService(conf_.Health);
    server_ = builder.BuildAndStart();
    grpc::EnableDefaultHealthCheckService(false);
  }
  if (!server_ || port_ == 0) {
    server_.reset();
    if (auto cause = ListenFailureCause(conf_.ListenOn); !cause.empty())
      return Status::Failf("failed to listen on {}: {}", conf_.ListenOn, cause);
    return Status::Failf("failed to listen on {}", conf_.ListenOn);
  }
  return {};
}

void Server::Stop() {
  if (!server_) return;
  server_->Shutdown();  // waits for running calls, also those past their deadline
  server_->Wait();
  server_.reset();
}

Status Server::Serve() {
  if (auto st = Start(); !st.Ok()) return st;
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log_->Infof("Got signal %d, shutting down...", sig);
  ArmKillTimer(log_, conf_.Shutdown.WaitTime, sig);
  std::this_thread::sleep_for(conf_.Shutdown.WrapUpTime);
  Stop();
  return {};
}

}  // namespace rpcserver
