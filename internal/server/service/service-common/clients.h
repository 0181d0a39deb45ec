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
//
// A call of a cached set that fails with UNAVAILABLE re-dials the node at
// once: a fresh set, which connects on its first call without back-off,
// replaces the one that failed, one re-dial at a time per node. An agent that restarted
// is then reachable on the next call, instead of after the failed
// connection's back-off (up to two minutes) or the next status cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // The connection they share (null in sets that tests make of their own).
  std::shared_ptr<grpc::Channel> channel;
  // Which set of the cache this is, so that a failure re-dials only the
  // set it happened on (0: a set the cache does not re-dial).
  uint64_t generation = 0;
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

// The six clients over `channel`; `hook` hears of their failed calls.
std::shared_ptr<ClientFactory> NewClientFactory(const std::shared_ptr<grpc::Channel>& channel,
                                                client::FailureHook hook = {});

class Clients {
 public:
  // Makes the set of one address; the default dials with `cfg` (the
  // section is read at each call, so it must outlive the cache).
  using Maker = std::function<errcode::Expected<ClientFactoryPtr>(const std::string& ip)>;

  explicit Clients(const config::ServerSection& cfg);
  // A cache whose sets come from `maker` (tests).
  explicit Clients(Maker maker) { state_->maker = std::move(maker); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // A fresh set for the address, not stored.
  errcode::Expected<ClientFactoryPtr> Make(const std::string& ip) const { return state_->maker(ip); }
  // Makes a set for the address and stores it in place of the one there;
  // when the set cannot be made nothing changes and the failure is returned.
  errcode::Status AddClientFactory(const std::string& ip);
  // Replaces the address's set of `generation` by a fresh one. Nothing happens when the address has another
  // set by now, or none, or a re-dial of it is under way. Calls that fail
  // with UNAVAILABLE on a set of the default maker ask for this.
  void Redial(const std::string& ip, uint64_t generation);
  // Re-dials done so far (tests).
  uint64_t RedialsForTest() const;
  // The set of the address, or null when there is none. Dials nothing.
  ClientFactoryPtr GetClientFactory(const std::string& ip) const;
  void Remove(const std::string& ip);
  void Clear();
  // The addresses that have a set, in no order.
  std::vector<std::string> IPs() const;
  size_t Size() const;

 private:
  // What the sets' failure hooks reach; they hold it weakly, since a set
  // may outlive the cache.
  struct State {
    Maker maker;
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, ClientFactoryPtr> sets;  // guarded by mu
    std::unordered_set<std::string> redialing;               // guarded by mu: addresses being re-dialled
    uint64_t redials = 0;                                    // guarded by mu
    std::atomic<uint64_t> generations{0};
  };
  static void Redial(State& state, const std::string& ip, uint64_t generation);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fills the cache with a set for every live node. A node table that cannot
// be read fails (an empty one is fine); an address whose set cannot be made
// is skipped.
errcode::Status InitGrpcClient(storage::db::DB& db, Clients& clients);

}  // namespace server::service::service_common
