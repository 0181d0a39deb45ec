// An agent program for one test: its own directory (configuration, log,
// the security module's stand-in state, host paths below "host"), its own
// port, and a mutual-TLS channel to it with the test certificates.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/grpc_client.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct TestAgentOptions {
  std::string docker_host;                                                       // empty: no engine
  std::string registry = R"(Registry: {host: "", username: "", password: ""})";  // the section
  std::string server_port = "1";  // of 127.0.0.1, where alerts and events go
  std::string extra;              // more configuration lines
  std::vector<std::string> env;   // more environment
  // Files to write below the agent's directory before it starts (path
  // relative to it, content).
  std::vector<std::pair<std::string, std::string>> files;
};

// Unmounts everything below `root` (deepest first) and detaches every loop
// device still bound to an image file below it: what a volume test may
// leave on this machine when it fails half-way.
void ReleaseMountsBelow(const std::string& root);

class TestAgent {
 public:
  TestAgent(const TestCerts& certs, TestAgentOptions opts);

  bool up() const { return up_; }
  const TempDir& dir() const { return dir_; }
  // The root below which the agent keeps its host paths.
  std::string HostRoot() const { return dir_ / "host"; }
  std::string Log() const { return process_->Out() + process_->Err(); }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  pid_t pid() const { return process_->pid(); }

  // One call with a generous deadline.
  template <class Stub, class Req, class Resp>
  static grpc::Status Call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                           const Req& req, Resp* resp = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    Resp scratch;
    return (stub.*method)(&ctx, req, resp ? resp : &scratch);
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<AgentProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  bool up_ = false;
};

}  // namespace testsupport
