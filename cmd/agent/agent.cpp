#include "cmd/agent/agent.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "internal/agent/config/config.h"
#include "internal/agent/exporter/exporter.h"
#include "internal/agent/logic/ha/ha.h"
#include "internal/agent/register/register.h"
#include "internal/agent/server/call_log.h"
#include "internal/agent/svc/host_paths.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/audit/forwarder.h"
#include "pkg/docker/docker.h"
#include "pkg/logger/exit.h"
#include "pkg/logger/logger.h"
#include "pkg/rpcserver/server.h"
#include "pkg/rpcserver/tls.h"
#include "pkg/utils/cmd_out.h"

namespace agent {
namespace {

// The server's transport credentials: the agent's key pair, and every client
// must present a certificate that verifies against ClientCAFile, or the
// host's trusted roots when that is empty. The client key pair of the
// section is not read.
errcode::Expected<std::shared_ptr<grpc::ServerCredentials>> getCreds(const config::CertSection& cert) {
  return rpcserver::MutualTlsCredentials(cert.CertFile, cert.CertKeyFile, cert.ClientCAFile);
}

// The security-event forwarder; nullptr when it cannot watch the module's
// log, and the agent goes on without it.
std::unique_ptr<audit::Forwarder> StartAuditLogWatcher(const config::Config& config) {
  audit::ForwarderOptions opts;
  opts.log_file = svc::HostPath(svc::kSecurityLog);
  opts.server_ip = config.Server.IP;
  opts.server_port = config.Server.Port;
  if (auto ip = utils::NodeAddress(); ip.Ok()) {
    opts.node_ip = *ip;
  } else {
    logger::Errorf("security events: cannot find the node's address: %s", ip.Message());
  }
  auto forwarder = std::make_unique<audit::Forwarder>(opts);
  if (!forwarder->Start().Ok()) return nullptr;
  return forwarder;
}

}  // namespace

int Main(int argc, char** argv, const std::function<void(rpcserver::Server&)>& extra) {
  // Before any thread exists, so that every thread inherits the mask and the
  // server can wait for the stop signals.
  rpcserver::BlockStopSignals();

  std::string vyConfigFile = "config/agent.yaml";
  CLI::App app{"pelarix node agent"};
  app.add_option("-f", vyConfigFile, "the config file")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  config::Config config;
  if (auto st = config::Load(vyConfigFile, config); !st.Ok()) {
    std::fprintf(stderr, "error: config file %s, %s\n", vyConfigFile.c_str(), st.Message().c_str());
    return 1;
  }

  // The process's one engine client, for the calls and the exporter alike.
  auto docker = dockerapi::NewDockerClient();
  exporter::ContainerOptions container_opts;
  if (docker.Ok()) {
    container_opts.process_engine = *docker;
    container_opts.run = exporter::HostRunner(exporter::kCommandTimeout, *docker);
  }
  // Before the logger: the exporter writes its own lines on standard error.
  auto metrics = exporter::NewAgentExporter(config, {}, std::move(container_opts));
  if (!metrics.Ok()) return 1;
  const svc::ServiceContext* svc_ctx = svc::Publish(config, *metrics, std::move(docker));
  logger::NewLogger(logger::kInfo);  // the agent always logs from info up
  // Both run for the process's life and stop when Main returns.
  auto forwarder = StartAuditLogWatcher(config);
  logic::ha::Watcher watcher(logic::ha::DefaultOptions(config.Server, svc_ctx->Docker));
  watcher.Start();

  rpcserver::ChainOptions opts;
  opts.content = server::RequestLogText;
  auto server = rpcserver::Server::New(
      config.RpcServerConf,
      [svc_ctx, &extra](rpcserver::Server& s) {
        register_::RegisterServer(svc_ctx, s);
        if (extra) extra(s);
        if (s.Conf().ReflectionMode()) s.EnableReflection();
      },
      opts);
  if (!server.Ok()) logger::Exitf("%s", server.Message());

  // Without a usable certificate no handshake could ever succeed, so the
  // agent refuses to start rather than serve nobody.
  auto creds = getCreds(config.Cert);
  if (!creds.Ok()) logger::Exitf("%s", creds.Message());
  (*server)->SetCredentials(*creds);

  std::printf("Starting pelarix rpc server at %s...\n", config.RpcServerConf.ListenOn.c_str());
  std::fflush(stdout);
  if (auto st = (*server)->Serve(); !st.Ok()) logger::Exitf("%s", st.Message());
  (*server)->GetLog()->Flush();
  return 0;
}

}  // namespace agent
