// A gRPC server built from RpcServerConf: listens on ListenOn with the
// credentials it is given, runs a registration step, adds the standard
// health service (Health) and, on request, server reflection, passes every
// call of an Intercepted service through the call chain, and stops
// gracefully on SIGTERM or SIGINT.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/rpcserver/chain.h"
#include "pkg/rpcserver/conf.h"
#include "pkg/rpcserver/log.h"

namespace grpc {
class Server;
class Service;
class ServerCredentials;
}  // namespace grpc

namespace rpcserver {

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it. Call it first thing in main, before gRPC starts threads, so that
// Serve can wait for them; otherwise a signal ends the process at once.
void BlockStopSignals();

class Server {
 public:
  using RegisterFn = std::function<void(Server&)>;

  // Validates the settings (see RpcServerConf::Validate) and opens the
  // framework's log, unless one is given. `register_fn` runs when serving
  // starts.
  static errcode::Expected<std::unique_ptr<Server>> New(RpcServerConf conf, RegisterFn register_fn,
                                                        ChainOptions opts = {}, std::shared_ptr<Log> log = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetCredentials(std::shared_ptr<grpc::ServerCredentials> creds) { creds_ = std::move(creds); }

  // For the registration step. The server keeps the service; an
  // Intercepted service gets the call chain.
  void RegisterService(std::unique_ptr<grpc::Service> service);
  void EnableReflection() { reflection_ = true; }
  // The registered services, in registration order.
  const std::vector<std::unique_ptr<grpc::Service>>& Services() const { return services_; }

  // Listens and starts serving; the registration step runs here.
  errcode::Status Start();
  // The port the server listens on (ListenOn may name port 0).
  int Port() const { return port_; }
  // Graceful stop: no new calls; running calls, also those whose caller
  // has had the deadline answer, finish first.
  void Stop();

  // Start, serve until SIGTERM or SIGINT, then stop gracefully: log the
  // signal, wait WrapUpTime, stop. A process still alive WaitTime after the
  // signal is killed with that signal.
  errcode::Status Serve();

  const RpcServerConf& Conf() const { return conf_; }
  const std::shared_ptr<Log>& GetLog() const { return log_; }
  CallChain& Chain() { return *chain_; }

 private:
  Server(RpcServerConf conf, RegisterFn register_fn, std::shared_ptr<Log> log, ChainOptions opts);

  RpcServerConf conf_;
  RegisterFn register_fn_;
  std::shared_ptr<Log> log_;
  std::shared_ptr<grpc::ServerCredentials> creds_;
  bool reflection_ = false;
  int port_ = 0;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<CallChain> chain_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace rpcserver
