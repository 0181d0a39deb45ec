#include "pkg/proto/rpcstatus/rpcstatus.h"

#include <array>
#include <string_view>

namespace proto::rpcstatus {

namespace {

// Indexed by the numeric code; the names the server side has always seen.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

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
  return grpc::Status(grpc::StatusCode::UNKNOWN, failure.Message());
}

}  // namespace proto::rpcstatus
