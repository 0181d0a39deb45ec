// Registration of the agent's six services on its RPC server. The
// namespace is register_ because register is a C++ keyword.
#pragma once

namespace rpcserver {
class Server;
}  // namespace rpcserver

namespace agent::svc {
struct ServiceContext;
}  // namespace agent::svc

namespace agent::register_ {

// Creates one service object per service, each holding svc_ctx, and
// registers them on the server in the order Node, Export, Network, Docker,
// NodeNetworkWhitelist, ContainerVolume. The server keeps the objects and
// passes every call through its call chain.
void RegisterServer(const svc::ServiceContext* svc_ctx, rpcserver::Server& server);

}  // namespace agent::register_
