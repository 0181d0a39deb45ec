/*
 * Joins an agent's YAML from fixed lines, the caller's extra text and a default for each required
 * key that text leaves out.
 */
#include "tests/support/agent_config.h"

namespace testsupport {

std::string AgentConfigYaml(const TestCerts& certs, int port, const std::string& extra) {
  // These keys are written whatever extra holds, so naming one there would put it in the mapping
  // twice.
  std::string yaml = "Name: pelarix-agent\nListenOn: 127.0.0.1:" + std::to_string(port) +
                     "\nTimeout: 0\nLog: {Encoding: plain}\n" + extra + "\nServer: {IP: 127.0.0.1, Port: \"1\"}\n" +
                     "Cert:\n  CertFile: " + certs.agent_crt + "\n  CertKeyFile: " + certs.agent_key +
                     "\n  ClientCertFile: " + certs.client_crt + "\n  ClientCertKeyFile: " + certs.client_key +
                     "\n  ClientCAFile: " + certs.ca + "\n";
  // A plain text search: "Commands: [ls]" in extra drops the empty default, and so would a nested
  // "Commands:".
  auto named = [&](const std::string& key) { return extra.find(key + ":") != std::string::npos; };
  for (const char* list :
       {"Commands", "CriNameList", "PrivilegedContainer", "HostNetworkContainer", "InitEntrypointsContainer"})
    if (!named(list)) yaml += std::string(list) + ": []\n";
  if (!named("Docker")) yaml += "Docker: {Disk: /dev/null}\n";
  if (!named("Registry")) yaml += "Registry: {host: registry.local, username: u, password: p}\n";
  return yaml;
}

}  // namespace testsupport
