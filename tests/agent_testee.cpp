// The agent with the framework's test service added, for the tests that
// need a call that is slow or throws inside a real agent process.
#include "cmd/agent/agent.h"
#include "pkg/rpcserver/server.h"
#include "pkg/rpcserver/testdata/echo_service.h"

int main(int argc, char** argv) {
  return agent::Main(argc, argv, [](rpcserver::Server& s) {
    s.RegisterService(std::make_unique<rpcserver::testdata::EchoService>());
  });
}
