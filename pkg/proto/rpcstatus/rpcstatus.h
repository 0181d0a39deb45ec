// How failures cross the protocol. The agent answers a failed call with a
// status whose message is the failure's text; the server's callers see it
// as "rpc error: code = <Name> desc = <message>", so both conversions keep
// the message unchanged. What the server acts on in such a failure is
// decided once, here: AgentError and NoSuchContainer are the only readers of
// an agent's text (the texts are in agent_texts.h).
#pragma once

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "pkg/errcode/status.h"

namespace proto::rpcstatus {

// "Unknown", "DeadlineExceeded", ...; "Code(<n>)" for a number outside the
// table.
std::string CodeName(int code);

// "rpc error: code = <Name> desc = <message>"; empty for OK.
std::string Text(const grpc::Status& status);

// The kind of a failed call, by its code.
errcode::ErrorKind KindOf(grpc::StatusCode code);

// A failed call as the server's callers receive it: a failure whose text is
// Text(status) and whose kind is KindOf its code. OK stays OK.
errcode::Status ToStatus(const grpc::Status& status);

// The status an agent operation answers for a failure that is not itself a
// gRPC status: UNKNOWN with the failure's text (a coded error keeps its text
// form). OK stays OK.
grpc::Status FromStatus(const errcode::Status& failure);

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
