#include "tests/support/agent_config.h"

namespace testsupport {

std::string AgentYaml(const TestCerts& certs, int port, const std::string& extra) {
  std::string yaml = "Name: pelarix-agent\nListenOn: 127.0.0.1:" + std::to_string(port) +
                     "\nTimeout: 0\nLog: {Encoding: plain}\n" + extra + R"(
Server: {IP: 127.0.0.1, Port: "1"}
Cert:
  CertFile: )" + certs.agent_crt +
                     "\n  CertKeyFile: " + certs.agent_key + "\n  ClientCertFile: " + certs.client_crt +
                     "\n  ClientCertKeyFile: " + certs.client_key + "\n  ClientCAFile: " + certs.ca + "\n";
  struct Default {
    const char* section;
    const char* value;
  } defaults[] = {{"Commands", "[]"},
                  {"CriNameList", "[]"},
                  {"PrivilegedContainer", "[]"},
                  {"HostNetworkContainer", "[]"},
                  {"InitEntrypointsContainer", "[]"},
                  {"Docker", "{Disk: /dev/null}"},
                  {"Registry", "{host: registry.local, username: pelarix, password: pelarix}"}};
  for (const auto& d : defaults)
    if (extra.find(std::string(d.section) + ":") == std::string::npos)
      yaml += std::string(d.section) + ": " + d.value + "\n";
  return yaml;
}

}  // namespace testsupport
