// The docker command line against a test engine, and the registry section
// of an agent's configuration, as the tests that drive real engines use
// them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct DockerOptions {
  bool merge_stderr = false;  // the command's errors come in its output too
  bool trim = false;          // white space around the output left out
};

// Runs `docker -H <host> <args...>` (the environment's engine when `host`
// is empty) within two minutes. Answers the output, or why the command
// could not be run; `ok`, when given, tells whether it ran and succeeded.
std::string DockerCli(const std::string& host, std::vector<std::string> args, bool* ok = nullptr,
                      DockerOptions opts = {});

// An agent's "Registry:" section with the given host and credentials.
std::string AgentRegistryYAML(const std::string& host, const std::string& user, const std::string& password);
// The same for the registry test service (its token-auth address).
std::string AgentRegistryYAML(const std::map<std::string, std::string>& registry_env);

}  // namespace testsupport
