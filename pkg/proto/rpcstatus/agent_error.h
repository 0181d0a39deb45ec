// What the server acts on in an agent's failed call, decided once, here:
// these are the only readers of an agent's text (the texts themselves are
// in agent_texts.h, which the agent writes through).
#pragma once

#include <optional>

#include "pkg/errcode/status.h"

namespace proto::rpcstatus {

// The coded error an agent's failed call carries: an error of the table
// whose text form ("错误码: <code>. 错误信息: <msg>") the agent answered,
// InvalidPathError for a failure holding kPathDoesNotExist, or the coded
// error the failure already is (a missing client, say). nullopt for any
// other failure and for success.
std::optional<errcode::Error> AgentError(const errcode::Status& failure);

// Whether AgentError of the failure is `error`.
bool AgentErrorIs(const errcode::Status& failure, const errcode::Error& error);

// Whether the failure says the node's engine has no such container.
bool NoSuchContainer(const errcode::Status& failure);

}  // namespace proto::rpcstatus
