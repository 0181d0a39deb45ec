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

ClientFactoryPtr NewClientFactory(const std::shared_ptr<grpc::Channel>& channel) {
  auto set = std::make_shared<ClientFactory>();
  set->ExportClient = client::NewExportClient(channel);
  set->DockerClient = client::NewDockerClient(channel);
  set->NodeClient = client::NewNodeClient(channel);
  set->NetworkClient = client::NewNetworkClient(channel);
  set->NodeNetworkWhitelistClient = client::NewNodeNetworkWhitelistClient(channel);
  set->ContainerVolume = client::NewContainerVolumeClient(channel);
  return set;
}

Clients::Clients(const config::ServerSection& cfg)
    : maker_([&cfg](const std::string& ip) -> Expected<ClientFactoryPtr> {
        auto channel = DialAgent(ip, cfg, kIdleTimeout);
        if (!channel.Ok()) return channel.Err();
        return NewClientFactory(*channel);
      }) {}

Status Clients::AddClientFactory(const std::string& ip) {
  auto set = maker_(ip);
  if (!set.Ok()) return set.Err();
  // The set it replaces is dropped unclosed: whoever holds it finishes on it.
  ClientFactoryPtr old;
  {
    std::unique_lock lock(mu_);
    auto& slot = sets_[ip];
    old = std::move(slot);
    slot = std::move(*set);
  }
  return {};
}

ClientFactoryPtr Clients::GetClientFactory(const std::string& ip) const {
  std::shared_lock lock(mu_);
  auto it = sets_.find(ip);
  return it == sets_.end() ? nullptr : it->second;
}

void Clients::Remove(const std::string& ip) {
  ClientFactoryPtr old;
  std::unique_lock lock(mu_);
  auto it = sets_.find(ip);
  if (it == sets_.end()) return;
  old = std::move(it->second);
  sets_.erase(it);
  lock.unlock();  // the last reference may close a connection: not under the lock
}

void Clients::Clear() {
  std::unordered_map<std::string, ClientFactoryPtr> old;
  std::unique_lock lock(mu_);
  old.swap(sets_);
}

std::vector<std::string> Clients::IPs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(sets_.size());
  for (const auto& [ip, _] : sets_) out.push_back(ip);
  return out;
}

size_t Clients::Size() const {
  std::shared_lock lock(mu_);
  return sets_.size();
}

Status InitGrpcClient(storage::db::DB& db, Clients& clients) {
  auto nodes = storage::db::models::Node().ListEntity(db);
  if (!nodes.Ok() && !nodes.Err().Is(errcode::ErrorKind::kNotFound)) return nodes.Err();
  if (!nodes.Ok()) return {};
  for (const auto& n : *nodes) (void)clients.AddClientFactory(n.IP);
  return {};
}

}  // namespace server::service::service_common
