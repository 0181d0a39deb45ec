#include "tests/support/test_agent.h"

#include <filesystem>

#include "tests/support/services.h"

namespace testsupport {

TestAgent::TestAgent(const TestCerts& certs, TestAgentOptions opts) : port_(FreePort()) {
  // No call deadline: the tests' own deadlines bound the long calls.
  std::string yaml = "Name: pelarix-agent\nListenOn: 127.0.0.1:" + std::to_string(port_) +
                     "\nTimeout: 0\nLog: {Encoding: plain}\n" + opts.registry + "\n" + opts.extra + "\n" +
                     "Server: {IP: 127.0.0.1, Port: \"" + opts.server_port + "\"}\n" +
                     "Cert:\n  CertFile: " + certs.agent_crt + "\n  CertKeyFile: " + certs.agent_key +
                     "\n  ClientCertFile: " + certs.client_crt + "\n  ClientCertKeyFile: " + certs.client_key +
                     "\n  ClientCAFile: " + certs.ca + "\n";
  for (const char* list :
       {"Commands", "CriNameList", "PrivilegedContainer", "HostNetworkContainer", "InitEntrypointsContainer"})
    if (opts.extra.find(std::string(list) + ":") == std::string::npos) yaml += std::string(list) + ": []\n";
  if (opts.extra.find("Docker:") == std::string::npos) yaml += "Docker: {Disk: /dev/null}\n";
  std::filesystem::create_directories(dir_.path() / "host");
  if (!opts.docker_host.empty()) opts.env.push_back("DOCKER_HOST=" + opts.docker_host);
  process_ = std::make_unique<AgentProcess>(BinaryDir() + "/cmd/agent/agent", dir_.path().string(),
                                            dir_.Write("agent.yaml", yaml), opts.env);
  up_ = process_->WaitListening(port_);
  channel_ = TlsChannel(port_, certs.ca, certs.client_crt, certs.client_key);
}

}  // namespace testsupport
