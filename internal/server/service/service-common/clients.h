// The agent connection cache: one client set per node, under the node's
// IP text exactly as its row stores it. Start-up owns the one cache and
// fills it from the node table; the node service adds, replaces and removes
// entries as nodes come, change and go; every part of the server that calls
// an agent takes the node's set from it.
//
// A set is one gRPC connection to "<ip>:12380" (an IPv6 address in
// brackets) with mutual TLS, shared by its six clients and by any number of
// callers. Making a set dials nothing: the first call opens the connection,
// and it closes after 600 seconds without a call. A set that leaves the
// cache is never closed by it: callers holding it finish their calls, and
// its connection ends when the last holder lets go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "internal/server/service/service-common/client/client.h"
#include "pkg/config/config.h"
#include "pkg/errcode/status.h"

namespace storage::db {
class DB;
}  // namespace storage::db

namespace server::service::service_common {

// Every agent listens there.
inline constexpr int kAgentPort = 12380;
// A set's connection closes after this long without a call.
inline constexpr std::chrono::seconds kIdleTimeout{600};

// The six clients of one node, over one connection.
struct ClientFactory {
  client::ExportPtr ExportClient;
  client::DockerPtr DockerClient;
  client::NodePtr NodeClient;
  client::NetworkPtr NetworkClient;
  client::NodeNetworkWhitelistPtr NodeNetworkWhitelistClient;
  client::ContainerVolumePtr ContainerVolume;
};
using ClientFactoryPtr = std::shared_ptr<const ClientFactory>;

// The gRPC target of a node's agent: "dns:///<ip>:12380", an IPv6 address
// in brackets.
std::string AgentTarget(const std::string& ip);

// The transport credentials towards agents, from section Server: the key
// pair ClientCertFile/ClientCertKeyFile (read again on every call; when it
// cannot be loaded, the failure is logged and no certificate is presented,
// so agents refuse the handshake), trust in AgentCAFile or, when that is
// empty, in the host's roots. Fails only when AgentCAFile is set and cannot
// be read: falling back to public roots would let any certificate pass.
errcode::Expected<std::shared_ptr<grpc::ChannelCredentials>> GetCreds(const config::ServerSection& cfg);

// A channel to the node's agent with fresh credentials, the server name
// AgentServerName and the idle time-out. Fails when the address cannot make
// a target or the credentials cannot be built; dials nothing.
errcode::Expected<std::shared_ptr<grpc::Channel>> DialAgent(const std::string& ip, const config::ServerSection& cfg,
                                                            std::chrono::milliseconds idle);

// The six clients over `channel`.
ClientFactoryPtr NewClientFactory(const std::shared_ptr<grpc::Channel>& channel);

class Clients {
 public:
  // Makes the set of one address; the default dials with `cfg` (the
  // section is read at each call, so it must outlive the cache).
  using Maker = std::function<errcode::Expected<ClientFactoryPtr>(const std::string& ip)>;

  explicit Clients(const config::ServerSection& cfg);
  // A cache whose sets come from `maker` (tests).
  explicit Clients(Maker maker) : maker_(std::move(maker)) {}
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // A fresh set for the address, not stored.
  errcode::Expected<ClientFactoryPtr> Make(const std::string& ip) const { return maker_(ip); }
  // Makes a set for the address and stores it in place of the one there;
  // when the set cannot be made nothing changes and the failure is returned.
  errcode::Status AddClientFactory(const std::string& ip);
  // The set of the address, or null when there is none. Dials nothing.
  ClientFactoryPtr GetClientFactory(const std::string& ip) const;
  void Remove(const std::string& ip);
  void Clear();
  // The addresses that have a set, in no order.
  std::vector<std::string> IPs() const;
  size_t Size() const;

 private:
  Maker maker_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ClientFactoryPtr> sets_;  // guarded by mu_
};

// Fills the cache with a set for every live node. A node table that cannot
// be read fails (an empty one is fine); an address whose set cannot be made
// is skipped.
errcode::Status InitGrpcClient(storage::db::DB& db, Clients& clients);

}  // namespace server::service::service_common
