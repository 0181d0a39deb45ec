// A scripted agent for tests and benchmarks: the Node, Docker, Export,
// Network and NodeNetworkWhitelist services built from the same schemas as
// the real agent, over mutual TLS, on any number of addresses at once (each
// node of a test at "127.x.y.z:12380").
// Every call is logged, and a script decides what it answers; without one,
// Ping answers "pong" and every other call an empty reply.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class FakeAgent {
 public:
  struct Options {
    std::vector<std::string> addresses;  // "127.0.0.5:12380"
    std::string cert, key;               // the agent's key pair
    std::string client_ca;               // clients must present a certificate of this CA
  };
  struct Call {
    std::string method;   // "Ping", "AddNodeKeyFile", ...
    std::string request;  // the request in protobuf text form
  };
  // Answers one call: fills `reply` and returns the status.
  using Script = std::function<grpc::Status(const std::string& method, const google::protobuf::Message& request,
                                            google::protobuf::Message* reply)>;

  // Serves at once; Started() tells whether every address was bound.
  explicit FakeAgent(Options opts);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  bool Started() const { return started_; }
  void SetScript(Script script);
  // Every call but the two of the metrics pull (GetNodeMetrics and
  // GetContainerMetrics), which a server under test makes on its own every
  // Monitor.Interval; CallsOf names them.
  std::vector<Call> Calls() const;
  // The calls of one method.
  std::vector<Call> CallsOf(const std::string& method) const;
  void ClearCalls();
  // Stops serving; calls under way get their answers first.
  void Shutdown();

  // What each call goes through (the services call it).
  grpc::Status Handle(const std::string& method, const google::protobuf::Message& request,
                      google::protobuf::Message* reply);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  bool started_ = false;
  mutable std::mutex mu_;
  Script script_;            // guarded by mu_
  std::vector<Call> calls_;  // guarded by mu_
};

// An address of 127/8 other than 127.0.0.1 on which nothing listens on
// `port` right now, drawn at random so that tests running at once do not
// meet; the caller binds it soon after.
std::string FreeLoopbackAddress(int port = 12380);

}  // namespace testsupport
