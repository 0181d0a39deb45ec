/*
 * Carries failures between gRPC statuses and errcode statuses, and recovers known agent errors
 * from the text that arrives. ToStatus takes the kind from the code and the message from Text,
 * which puts a prefix in front of the agent's words, so AgentError and NoSuchContainer search
 * within the message instead of matching its start. A coded error sent through FromStatus travels
 * as text and is parsed back by CodedAt. Nothing here keeps state between calls.
 */
#include "pkg/proto/rpcstatus/rpcstatus.h"

#include <array>
#include <charconv>
#include <string_view>

#include "pkg/errcode/table.h"
#include "pkg/proto/rpcstatus/agent_error.h"
#include "pkg/proto/rpcstatus/agent_texts.h"

namespace proto::rpcstatus {

namespace {

// Indexed by the numeric code; the names the server side has always seen.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Both markers are matched byte for byte, spaces included, so they must change together with the
// text form of a coded error.
constexpr std::string_view kCodePrefix = "错误码: ";
constexpr std::string_view kMsgPrefix = ". 错误信息: ";

// The error of the table whose text form starts `text`.
std::optional<errcode::Error> CodedAt(std::string_view text) {
  // The caller must pass text that begins with kCodePrefix: nothing here checks it, and a shorter
  // view would make remove_prefix undefined.
  text.remove_prefix(kCodePrefix.size());
  int code = 0;
  // In "错误码: 1005001. 错误信息: x" this reads 1005001 and leaves end at the dot. Missing digits or a
  // number too large for int set ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (text.substr(0, kMsgPrefix.size()) != kMsgPrefix) return std::nullopt;
  text.remove_prefix(kMsgPrefix.size());
  auto error = errcode::ErrorOfCode(code);
  // The message must be the code's own: a text that only looks like one
  // is not taken for it.
  if (!error || text.substr(0, error->Msg().size()) != error->Msg()) return std::nullopt;
  return error;
}

}  // namespace

std::string CodeName(int code) {
  if (code >= 0 && static_cast<size_t>(code) < kCodeNames.size()) return std::string(kCodeNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

std::string Text(const grpc::Status& status) {
  if (status.ok()) return "";
  return "rpc error: code = " + CodeName(status.error_code()) + " desc = " + status.error_message();
}

errcode::ErrorKind KindOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::NOT_FOUND:
      return errcode::ErrorKind::kNotFound;
    case grpc::StatusCode::ALREADY_EXISTS:
      return errcode::ErrorKind::kDuplicate;
    case grpc::StatusCode::UNAVAILABLE:
      return errcode::ErrorKind::kUnavailable;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return errcode::ErrorKind::kTimedOut;
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return errcode::ErrorKind::kRefused;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return errcode::ErrorKind::kInvalid;
    default:
      return errcode::ErrorKind::kOther;
  }
}

errcode::Status ToStatus(const grpc::Status& status) {
  if (status.ok()) return errcode::Status::OK();
  return errcode::Status::Fail(KindOf(status.error_code()), Text(status));
}

grpc::Status FromStatus(const errcode::Status& failure) {
  if (failure.Ok()) return grpc::Status::OK;
  // The kind is not sent: a kNotFound failure passed through here and then ToStatus comes back as
  // kOther.
  return grpc::Status(grpc::StatusCode::UNKNOWN, failure.Message());
}

std::optional<errcode::Error> AgentError(const errcode::Status& failure) {
  if (failure.Ok()) return std::nullopt;
  if (const errcode::Error* e = failure.Coded()) return *e;
  std::string_view text = failure.Message();
  // A prefix that fails to parse does not end the search, so a valid coded error later in the text
  // is still found.
  for (size_t at = text.find(kCodePrefix); at != std::string_view::npos; at = text.find(kCodePrefix, at + 1))
    if (auto e = CodedAt(text.substr(at))) return e;
  // Tried last, so a coded error in the same text wins over the path phrase.
  if (text.find(kPathDoesNotExist) != std::string_view::npos) return errcode::InvalidPathError;
  return std::nullopt;
}

bool AgentErrorIs(const errcode::Status& failure, const errcode::Error& error) {
  auto e = AgentError(failure);
  return e && *e == error;
}

bool NoSuchContainer(const errcode::Status& failure) {
  return !failure.Ok() && failure.Message().find(kNoSuchContainer) != std::string::npos;
}

}  // namespace proto::rpcstatus
