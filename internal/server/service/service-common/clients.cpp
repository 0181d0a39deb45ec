#include "internal/server/service/service-common/clients.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <mutex>

#include "pkg/logger/logger.h"
#include "pkg/storage/db/models/node.h"
#include "pkg/utils/net.h"
#include "pkg/utils/pem.h"

namespace server::service::service_common {

using errcode::Expected;
using errcode::Status;

namespace {

// A host name or an address: nothing that would change the meaning of the
// "dns:///" target (a path, a port, blanks, a query).
bool UsableHost(const std::string& ip) {
  if (ip.empty() || ip.size() > 255) return false;
  if (utils::IsIP(ip)) return true;
  for (char c : ip) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string AgentTarget(const std::string& ip) { return "dns:///" + utils::JoinHostPort(ip, kAgentPort); }

Expected<std::shared_ptr<grpc::ChannelCredentials>> GetCreds(const config::ServerSection& cfg) {
  grpc::SslCredentialsOptions opts;
  if (auto pair = utils::ReadKeyPair(cfg.ClientCertFile, cfg.ClientCertKeyFile); pair.Ok()) {
    opts.pem_cert_chain = std::move(pair->cert);
    opts.pem_private_key = std::move(pair->key);
  } else {
    logger::Errorf("load agent client key pair: %s", pair.Message());
  }
  std::string roots_file = cfg.AgentCAFile.empty() ? utils::HostRootsFile() : cfg.AgentCAFile;
  auto roots = utils::ReadBundle(roots_file);
  if (!roots.Ok()) {
    if (!cfg.AgentCAFile.empty()) return roots.Err().Wrap("load agent certificate authorities");
    // The host has no readable bundle: gRPC's own roots stand in for it.
    logger::Errorf("load the host's trusted roots: %s", roots.Message());
  } else {
    opts.pem_root_certs = std::move(*roots);
  }
  return grpc::SslCredentials(opts);
}

Expected<std::shared_ptr<grpc::Channel>> DialAgent(const std::string& ip, const config::ServerSection& cfg,
                                                   std::chrono::milliseconds idle) {
  if (!UsableHost(ip)) return Status::Failf("invalid agent address \"{}\"", ip);
  auto creds = GetCreds(cfg);
  if (!creds.Ok()) return creds.Err();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, static_cast<int>(idle.count()));
  // Every agent's certificate carries the one configured name, whatever
  // the node's address.
  if (!cfg.AgentServerName.empty()) args.SetSslTargetNameOverride(cfg.AgentServerName);
  // Each set keeps a connection of its own: a probe must not ride on the
  // connection of the set it is meant to check.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(AgentTarget(ip), *creds, args);
}

std::shared_ptr<ClientFactory> NewClientFactory(const std::shared_ptr<grpc::Channel>& channel,
                                                client::FailureHook hook) {
  auto set = std::make_shared<ClientFactory>();
  set->ExportClient = client::NewExportClient(channel, hook);
  set->DockerClient = client::NewDockerClient(channel, hook);
  set->NodeClient = client::NewNodeClient(channel, hook);
  set->NetworkClient = client::NewNetworkClient(channel, hook);
  set->NodeNetworkWhitelistClient = client::NewNodeNetworkWhitelistClient(channel, hook);
  set->ContainerVolume = client::NewContainerVolumeClient(channel, std::move(hook));
  set->channel = channel;
  return set;
}

Clients::Clients(const config::ServerSection& cfg) {
  std::weak_ptr<State> weak = state_;
  state_->maker = [&cfg, weak](const std::string& ip) -> Expected<ClientFactoryPtr> {
    auto state = weak.lock();
    if (!state) return Status::Fail("the agent connection cache is gone");
    auto channel = DialAgent(ip, cfg, kIdleTimeout);
    if (!channel.Ok()) return channel.Err();
    const uint64_t generation = ++state->generations;
    // Runs on the failed call's thread: a re-dial only makes a set, it
    // waits for nothing.
    auto hook = [weak, ip, generation](const grpc::Status& st) {
      if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return;
      auto state = weak.lock();
      if (!state) return;
      logger::Warnf("agent of node %s unavailable (%s), dialling it again", ip, st.error_message());
      Redial(*state, ip, generation);
    };
    auto set = NewClientFactory(*channel, std::move(hook));
    set->generation = generation;
    return ClientFactoryPtr(std::move(set));
  };
}

void Clients::Redial(const std::string& ip, uint64_t generation) { Redial(*state_, ip, generation); }

void Clients::Redial(State& state, const std::string& ip, uint64_t generation) {
  {
    std::unique_lock lock(state.mu);
    auto it = state.sets.find(ip);
    if (it == state.sets.end() || it->second->generation != generation || !state.redialing.insert(ip).second) return;
  }
  // The fresh set connects on its first call, at once: it has no failed
  // attempt behind it and so no back-off. (Connecting it now would, while
  // the agent is still down, put it into a back-off of its own.)
  auto fresh = state.maker(ip);
  ClientFactoryPtr old;
  std::unique_lock lock(state.mu);
  state.redialing.erase(ip);
  if (!fresh.Ok()) {
    logger::Errorf("dial the agent of node %s again: %s", ip, fresh.Message());
    return;
  }
  auto it = state.sets.find(ip);
  // Removed or replaced meanwhile: the newer decision stands.
  if (it == state.sets.end() || it->second->generation != generation) return;
  old = std::move(it->second);
  it->second = std::move(*fresh);
  ++state.redials;
  lock.unlock();  // the last reference may close a connection: not under the lock
}

uint64_t Clients::RedialsForTest() const {
  std::shared_lock lock(state_->mu);
  return state_->redials;
}

Status Clients::AddClientFactory(const std::string& ip) {
  auto set = state_->maker(ip);
  if (!set.Ok()) return set.Err();
  // The set it replaces is dropped unclosed: whoever holds it finishes on it.
  ClientFactoryPtr old;
  std::unique_lock lock(state_->mu);
  auto& slot = state_->sets[ip];
  old = std::move(slot);
  slot = std::move(*set);
  lock.unlock();
  return {};
}

ClientFactoryPtr Clients::GetClientFactory(const std::string& ip) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->sets.find(ip);
  return it == state_->sets.end() ? nullptr : it->second;
}

void Clients::Remove(const std::string& ip) {
  ClientFactoryPtr old;
  std::unique_lock lock(state_->mu);
  auto it = state_->sets.find(ip);
  if (it == state_->sets.end()) return;
  old = std::move(it->second);
  state_->sets.erase(it);
  lock.unlock();  // the last reference may close a connection: not under the lock
}

void Clients::Clear() {
  std::unordered_map<std::string, ClientFactoryPtr> old;
  std::unique_lock lock(state_->mu);
  old.swap(state_->sets);
}

std::vector<std::string> Clients::IPs() const {
  std::shared_lock lock(state_->mu);
  std::vector<std::string> out;
  out.reserve(state_->sets.size());
  for (const auto& [ip, _] : state_->sets) out.push_back(ip);
  return out;
}

size_t Clients::Size() const {
  std::shared_lock lock(state_->mu);
  return state_->sets.size();
}

Status InitGrpcClient(storage::db::DB& db, Clients& clients) {
  auto nodes = storage::db::models::Node().ListEntity(db);
  if (!nodes.Ok() && !nodes.Err().Is(errcode::ErrorKind::kNotFound)) return nodes.Err();
  if (!nodes.Ok()) return {};
  for (const auto& n : *nodes) (void)clients.AddClientFactory(n.IP);
  return {};
}

}  // namespace server::service::service_common
