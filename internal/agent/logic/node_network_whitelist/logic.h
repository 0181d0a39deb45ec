// The logic classes of service NodeNetworkWhitelist: <Call>Logic with the method <Call>,
// built fresh for every call by the generated service class and dropped
// when the call returns. A call without a class here answers UNIMPLEMENTED.
#pragma once

#include "internal/agent/logic/logic.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"

namespace agent::logic::node_network_whitelist {

// The agent keeps no rule lists of its own; the server's database is the
// record, so the list and bridge calls answer empty.
using ListNodeNetworkRulesLogic = EmptyAnswer;
using GetNodeNetworkBridgesLogic = EmptyAnswer;
using ListContainerNetworkRulesLogic = EmptyAnswer;
using ListNodeNetworkProcessRulesLogic = EmptyAnswer;
using ListContainerNetworkProcessRulesLogic = EmptyAnswer;

}  // namespace agent::logic::node_network_whitelist
