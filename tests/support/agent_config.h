// The configuration file of an agent started by a test.
#pragma once

#include <string>

#include "tests/support/grpc_client.h"

namespace testsupport {

// An agent listening on 127.0.0.1:<port> with the test certificates, no
// call deadline and a plain log. `extra` holds further YAML lines; each
// section it names replaces the default of that section (the lists,
// Docker and Registry).
std::string AgentYaml(const TestCerts& certs, int port, const std::string& extra = "");

}  // namespace testsupport
