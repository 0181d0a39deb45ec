// The node agent: configuration, service context, logger, background tasks,
// then the mutual-TLS gRPC server until SIGTERM or SIGINT.
#include "cmd/agent/agent.h"

int main(int argc, char** argv) { return agent::Main(argc, argv); }
