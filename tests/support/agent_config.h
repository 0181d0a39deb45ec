// The configuration file of an agent that a test starts.
#pragma once

#include <string>

#include "tests/support/grpc_client.h"

namespace testsupport {

// A complete agent configuration: listening on 127.0.0.1:port with the test
// certificates, without a call deadline, plain log lines, and every
// required key. `extra` holds further top-level keys; a required key it
// names (a list, "Docker:", "Registry:") replaces the default one.
std::string AgentConfigYaml(const TestCerts& certs, int port, const std::string& extra = "");

}  // namespace testsupport
