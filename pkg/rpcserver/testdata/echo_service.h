// The test service of the framework's tests: Say and Slow answer the text
// they are sent, after sleeping sleep_ms, or throw when asked to; Unserved
// is left to the generated base.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "pkg/rpcserver/chain.h"
#include "pkg/rpcserver/testdata/echo.grpc.pb.h"

namespace rpcserver::testdata {

class EchoService final : public rpctest::Echo::Service, public Intercepted {
 public:
  EchoService() : Intercepted("rpctest.Echo") {}

  grpc::Status Say(grpc::ServerContext* ctx, const rpctest::SayRequest* req, rpctest::SayReply* resp) override {
    return Serve(ctx, "Say", req, resp,
                 [this](const CallContextPtr& c, const rpctest::SayRequest& r, rpctest::SayReply& out) {
                   return Work(c, r, out);
                 });
  }
  grpc::Status Slow(grpc::ServerContext* ctx, const rpctest::SayRequest* req, rpctest::SayReply* resp) override {
    return Serve(ctx, "Slow", req, resp,
                 [this](const CallContextPtr& c, const rpctest::SayRequest& r, rpctest::SayReply& out) {
                   return Work(c, r, out);
                 });
  }

  std::atomic<int> finished{0};
  std::atomic<bool> saw_done{false};  // the work saw its call answered

 private:
  grpc::Status Work(const CallContextPtr& call, const rpctest::SayRequest& r, rpctest::SayReply& out) {
    if (r.sleep_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.sleep_ms()));
    if (r.throw_error()) throw std::runtime_error("boom: " + r.text());
    saw_done = call->Done();
    call->Logger().Infof("worked on %s", r.text());
    out.set_text(r.text());
    finished++;
    return grpc::Status::OK;
  }
};

}  // namespace rpcserver::testdata
