#include "tests/support/fake_agent.h"

#include <arpa/inet.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "pkg/proto/docker/docker.unimplemented.h"
#include "pkg/proto/exporter/export.unimplemented.h"
#include "pkg/proto/network/network.unimplemented.h"
#include "pkg/proto/node/node.unimplemented.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.unimplemented.h"
#include "tests/support/grpc_client.h"

namespace testsupport {

namespace {

using grpc::ServerContext;
using grpc::Status;

class NodeService final : public node::UnimplementedNodeServer {
 public:
  explicit NodeService(FakeAgent& a) : a_(a) {}
  Status Ping(ServerContext*, const node::Request* in, node::Response* out) override {
    return a_.Handle("Ping", *in, out);
  }
  Status AddNodeKeyFile(ServerContext*, const node::NodeKeyFileRequest* in, node::NodeBaseResponse* out) override {
    return a_.Handle("AddNodeKeyFile", *in, out);
  }
  Status UpdateNodeKeyFile(ServerContext*, const node::NodeKeyFileRequest* in, node::NodeBaseResponse* out) override {
    return a_.Handle("UpdateNodeKeyFile", *in, out);
  }
  Status DeleteNodeKeyFile(ServerContext*, const node::NodeKeyFileRequest* in, node::NodeBaseResponse* out) override {
    return a_.Handle("DeleteNodeKeyFile", *in, out);
  }
  Status VerifyContainers(ServerContext*, const node::VerifyCrisRequest* in, node::NodeBaseResponse* out) override {
    return a_.Handle("VerifyContainers", *in, out);
  }

 private:
  FakeAgent& a_;
};

class DockerService final : public docker::UnimplementedDockerServer {
 public:
  explicit DockerService(FakeAgent& a) : a_(a) {}
  // A container's security policy.
  Status SetCriSecMode(ServerContext*, const docker::CriSecModeRequest* in, docker::DockerBaseResponse* out) override {
    return a_.Handle("SetCriSecMode", *in, out);
  }
  Status SetCriProcSecMode(ServerContext*, const docker::CriSecModeRequest* in,
                           docker::DockerBaseResponse* out) override {
    return a_.Handle("SetCriProcSecMode", *in, out);
  }
  Status SetCriFileSecMode(ServerContext*, const docker::CriSecModeRequest* in,
                           docker::DockerBaseResponse* out) override {
    return a_.Handle("SetCriFileSecMode", *in, out);
  }
  Status CreateContainerKeyFile(ServerContext*, const docker::CreateContainerKeyFileRequest* in,
                                docker::DockerBaseResponse* out) override {
    return a_.Handle("CreateContainerKeyFile", *in, out);
  }
  Status DeleteContainerKeyFile(ServerContext*, const docker::DeleteContainerKeyFileRequest* in,
                                docker::DockerBaseResponse* out) override {
    return a_.Handle("DeleteContainerKeyFile", *in, out);
  }
  Status CreateContainerProc(ServerContext*, const docker::CreateContainerProcRequest* in,
                             docker::DockerBaseResponse* out) override {
    return a_.Handle("CreateContainerProc", *in, out);
  }
  Status DeleteContainerProc(ServerContext*, const docker::DeleteContainerProcRequest* in,
                             docker::DockerBaseResponse* out) override {
    return a_.Handle("DeleteContainerProc", *in, out);
  }
  Status Install(ServerContext*, const docker::InstallRequest* in, docker::InstallResponse* out) override {
    return a_.Handle("Install", *in, out);
  }
  Status RunContainer(ServerContext*, const docker::RunContainerRequest* in,
                      docker::RunContainerResponse* out) override {
    return a_.Handle("RunContainer", *in, out);
  }
  Status Uninstall(ServerContext*, const docker::UninstallRequest* in, docker::UnInstallResponse* out) override {
    return a_.Handle("Uninstall", *in, out);
  }
  Status StopContainer(ServerContext*, const docker::StopContainerRequest* in,
                       docker::StopContainerResponse* out) override {
    return a_.Handle("StopContainer", *in, out);
  }
  Status GetImageRepoDigest(ServerContext*, const docker::RepoDigestRequest* in,
                            docker::RepoDigestResponse* out) override {
    return a_.Handle("GetImageRepoDigest", *in, out);
  }
  Status GetBackupConf(ServerContext*, const docker::GetBackupConfRequest* in,
                       docker::GetBackupConfResponse* out) override {
    return a_.Handle("GetBackupConf", *in, out);
  }
  Status BackupContainer(ServerContext*, const docker::BackupOrRestoreContainerRequest* in,
                         docker::BackupOrRestoreContainerResponse* out) override {
    return a_.Handle("BackupContainer", *in, out);
  }
  Status ListBackup(ServerContext*, const docker::ListBackupRequest* in, docker::ListBackupResponse* out) override {
    return a_.Handle("ListBackup", *in, out);
  }

 private:
  FakeAgent& a_;
};

class NetworkService final : public network::UnimplementedNetworkServer {
 public:
  explicit NetworkService(FakeAgent& a) : a_(a) {}
  Status GetNetworkInfo(ServerContext*, const network::Empty* in, network::NetworkInfoResponse* out) override {
    return a_.Handle("GetNetworkInfo", *in, out);
  }

 private:
  FakeAgent& a_;
};

class WhitelistService final : public node_network_whitelist::UnimplementedNodeNetworkWhitelistServer {
 public:
  explicit WhitelistService(FakeAgent& a) : a_(a) {}
  Status AddNodeNetworkRule(ServerContext*, const node_network_whitelist::AddNodeNetworkRuleRequest* in,
                            node_network_whitelist::AddNodeNetworkRuleResponse* out) override {
    return a_.Handle("AddNodeNetworkRule", *in, out);
  }
  Status UpdateNodeNetworkRule(ServerContext*, const node_network_whitelist::UpdateNodeNetworkRuleRequest* in,
                               node_network_whitelist::UpdateNodeNetworkRuleResponse* out) override {
    return a_.Handle("UpdateNodeNetworkRule", *in, out);
  }
  Status DeleteNodeNetworkRule(ServerContext*, const node_network_whitelist::DeleteNodeNetworkRuleRequest* in,
                               node_network_whitelist::DeleteNodeNetworkRuleResponse* out) override {
    return a_.Handle("DeleteNodeNetworkRule", *in, out);
  }
  Status AddContainerNetworkRule(ServerContext*, const node_network_whitelist::AddContainerNetworkRuleRequest* in,
                                 node_network_whitelist::AddContainerNetworkRuleResponse* out) override {
    return a_.Handle("AddContainerNetworkRule", *in, out);
  }
  Status UpdateContainerNetworkRule(ServerContext*, const node_network_whitelist::UpdateContainerNetworkRuleRequest* in,
                                    node_network_whitelist::UpdateContainerNetworkRuleResponse* out) override {
    return a_.Handle("UpdateContainerNetworkRule", *in, out);
  }
  Status DeleteContainerNetworkRule(ServerContext*, const node_network_whitelist::DeleteContainerNetworkRuleRequest* in,
                                    node_network_whitelist::DeleteContainerNetworkRuleResponse* out) override {
    return a_.Handle("DeleteContainerNetworkRule", *in, out);
  }
  Status AddNodeNetworkProcessRule(ServerContext*, const node_network_whitelist::AddNodeNetworkProcessRuleRequest* in,
                                   node_network_whitelist::AddNodeNetworkProcessRuleResponse* out) override {
    return a_.Handle("AddNodeNetworkProcessRule", *in, out);
  }
  Status DeleteNodeNetworkProcessRule(ServerContext*,
                                      const node_network_whitelist::DeleteNodeNetworkProcessRuleRequest* in,
                                      node_network_whitelist::DeleteNodeNetworkProcessRuleResponse* out) override {
    return a_.Handle("DeleteNodeNetworkProcessRule", *in, out);
  }
  Status UpdateNodeNetworkProcessRule(ServerContext*,
                                      const node_network_whitelist::UpdateNodeNetworkProcessRuleRequest* in,
                                      node_network_whitelist::UpdateNodeNetworkProcessRuleResponse* out) override {
    return a_.Handle("UpdateNodeNetworkProcessRule", *in, out);
  }
  Status EnableNodeNetworkProcessWhitelist(
      ServerContext*, const node_network_whitelist::EnableNodeNetworkProcessWhitelistRequest* in,
      node_network_whitelist::EnableNodeNetworkProcessWhitelistResponse* out) override {
    return a_.Handle("EnableNodeNetworkProcessWhitelist", *in, out);
  }
  Status AddContainerNetworkProcessRule(ServerContext*,
                                        const node_network_whitelist::AddContainerNetworkProcessRuleRequest* in,
                                        node_network_whitelist::AddContainerNetworkProcessRuleResponse* out) override {
    return a_.Handle("AddContainerNetworkProcessRule", *in, out);
  }
  Status DeleteContainerNetworkProcessRule(
      ServerContext*, const node_network_whitelist::DeleteContainerNetworkProcessRuleRequest* in,
      node_network_whitelist::DeleteContainerNetworkProcessRuleResponse* out) override {
    return a_.Handle("DeleteContainerNetworkProcessRule", *in, out);
  }
  Status UpdateContainerNetworkProcessRule(
      ServerContext*, const node_network_whitelist::UpdateContainerNetworkProcessRuleRequest* in,
      node_network_whitelist::UpdateContainerNetworkProcessRuleResponse* out) override {
    return a_.Handle("UpdateContainerNetworkProcessRule", *in, out);
  }
  Status EnableContainerNetworkProcessWhitelist(
      ServerContext*, const node_network_whitelist::EnableContainerNetworkProcessWhitelistRequest* in,
      node_network_whitelist::EnableContainerNetworkProcessWhitelistResponse* out) override {
    return a_.Handle("EnableContainerNetworkProcessWhitelist", *in, out);
  }
  Status RealCreateContainerNetwork(ServerContext*, const node_network_whitelist::RealCreateContainerNetworkRequest* in,
                                    node_network_whitelist::RealCreateContainerNetworkResponse* out) override {
    return a_.Handle("RealCreateContainerNetwork", *in, out);
  }
  Status RealDeleteContainerNetwork(ServerContext*, const node_network_whitelist::RealDeleteContainerNetworkRequest* in,
                                    node_network_whitelist::RealDeleteContainerNetworkResponse* out) override {
    return a_.Handle("RealDeleteContainerNetwork", *in, out);
  }
  Status SetRateLimit(ServerContext*, const node_network_whitelist::RateLimitRequest* in,
                      node_network_whitelist::QoSResponse* out) override {
    return a_.Handle("SetRateLimit", *in, out);
  }
  Status ClearRateLimit(ServerContext*, const node_network_whitelist::ClearRateLimitRequest* in,
                        node_network_whitelist::QoSResponse* out) override {
    return a_.Handle("ClearRateLimit", *in, out);
  }
  Status EnableContainerNetworkAccess(ServerContext*,
                                      const node_network_whitelist::EnableContainerNetworkAccessRequest* in,
                                      node_network_whitelist::EnableContainerNetworkAccessResponse* out) override {
    return a_.Handle("EnableContainerNetworkAccess", *in, out);
  }

 private:
  FakeAgent& a_;
};

class ExportService final : public export_::UnimplementedExportServer {
 public:
  explicit ExportService(FakeAgent& a) : a_(a) {}
  Status GetNodeMetrics(ServerContext*, const export_::GetNodeMetricsReq* in,
                        export_::GetNodeMetricsRes* out) override {
    return a_.Handle("GetNodeMetrics", *in, out);
  }
  Status GetContainerMetrics(ServerContext*, const export_::GetContainerMetricsReq* in,
                             export_::GetContainerMetricsRes* out) override {
    return a_.Handle("GetContainerMetrics", *in, out);
  }
  Status GetContainerProcess(ServerContext*, const export_::ProcessDetailReq* in,
                             export_::ProcessDetailRes* out) override {
    return a_.Handle("GetContainerProcess", *in, out);
  }

 private:
  FakeAgent& a_;
};

}  // namespace

struct FakeAgent::Services {
  explicit Services(FakeAgent& a) : node(a), docker(a), network(a), whitelist(a), exporter(a) {}
  NodeService node;
  DockerService docker;
  NetworkService network;
  WhitelistService whitelist;
  ExportService exporter;
};

FakeAgent::FakeAgent(Options opts) : services_(std::make_unique<Services>(*this)) {
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = ReadAll(opts.client_ca);
  tls.pem_key_cert_pairs.push_back({ReadAll(opts.key), ReadAll(opts.cert)});
  auto creds = grpc::SslServerCredentials(tls);
  grpc::ServerBuilder builder;
  std::vector<int> bound(opts.addresses.size(), 0);
  for (size_t i = 0; i < opts.addresses.size(); ++i) builder.AddListeningPort(opts.addresses[i], creds, &bound[i]);
  builder.RegisterService(&services_->node);
  builder.RegisterService(&services_->docker);
  builder.RegisterService(&services_->network);
  builder.RegisterService(&services_->whitelist);
  builder.RegisterService(&services_->exporter);
  server_ = builder.BuildAndStart();
  started_ = server_ != nullptr;
  for (int port : bound) started_ = started_ && port > 0;
}

FakeAgent::~FakeAgent() { Shutdown(); }

void FakeAgent::Shutdown() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

void FakeAgent::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<FakeAgent::Call> FakeAgent::Calls() const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method != "GetNodeMetrics" && c.method != "GetContainerMetrics") out.push_back(c);
  return out;
}

std::vector<FakeAgent::Call> FakeAgent::CallsOf(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method) out.push_back(c);
  return out;
}

void FakeAgent::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

grpc::Status FakeAgent::Handle(const std::string& method, const google::protobuf::Message& request,
                               google::protobuf::Message* reply) {
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(request, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  Script script;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({method, text});
    script = script_;
  }
  if (script) return script(method, request, reply);
  if (method == "Ping") static_cast<node::Response*>(reply)->set_pong("pong");
  return grpc::Status::OK;
}

std::string FreeLoopbackAddress(int port) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string ip =
        "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) + "." + std::to_string(part(rng));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (free) return ip;
  }
  return "";
}

}  // namespace testsupport
