// How failures cross the protocol. The agent answers a failed call with a
// status whose message is the failure's text; the server's callers see it
// as "rpc error: code = <Name> desc = <message>" and look for known agent
// texts inside that, so both conversions keep the message unchanged.
#pragma once

#include <grpcpp/support/status.h>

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

}  // namespace proto::rpcstatus
