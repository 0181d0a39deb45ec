// The agent's whole life, from the command line to the graceful stop, as a
// function, so a test build can add a service of its own to the server.
#pragma once

#include <functional>

namespace rpcserver {
class Server;
}  // namespace rpcserver

namespace agent {

// Runs the agent; returns the process's exit status. `extra` runs in the
// server's registration step after the agent's own services.
int Main(int argc, char** argv, const std::function<void(rpcserver::Server&)>& extra = nullptr);

}  // namespace agent
