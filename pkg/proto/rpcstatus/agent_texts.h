// The texts of an agent's failures that the server acts on. The agent
// writes them through these constants; the server recognises them only
// through AgentError and NoSuchContainer (agent_error.h), never by a search
// of its own.
#pragma once

#include <string_view>

namespace proto::rpcstatus {

// A file an operation names is missing on the node or in the container
// ("path does not exist: <path>", possibly wrapped in the step's text).
inline constexpr std::string_view kPathDoesNotExist = "path does not exist";

// The engine's answer, passed on by the agent, for a container it does not
// have.
inline constexpr std::string_view kNoSuchContainer = "No such container";

// The message of a delivered DeleteNodeNetworkRule reply whose flows were
// already gone: the server counts that rule as removed.
inline constexpr std::string_view kNodeRuleNotFound = "未找到匹配的规则";

}  // namespace proto::rpcstatus
