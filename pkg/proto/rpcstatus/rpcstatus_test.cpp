#include "pkg/proto/rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

namespace proto::rpcstatus {
namespace {

TEST(RpcStatusTest, TextNamesEveryCodeTheWayCallersMatchIt) {
  const struct {
    grpc::StatusCode code;
    const char* name;
  } cases[] = {
      {grpc::StatusCode::CANCELLED, "Canceled"},
      {grpc::StatusCode::UNKNOWN, "Unknown"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
      {grpc::StatusCode::NOT_FOUND, "NotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
      {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
      {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
      {grpc::StatusCode::ABORTED, "Aborted"},
      {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
      {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
      {grpc::StatusCode::INTERNAL, "Internal"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
      {grpc::StatusCode::DATA_LOSS, "DataLoss"},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {static_cast<grpc::StatusCode>(42), "Code(42)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(grpc::Status(c.code, "绝对路径不存在")),
              std::string("rpc error: code = ") + c.name + " desc = 绝对路径不存在")
        << c.name;
  }
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(Text(grpc::Status::OK), "");
}

TEST(RpcStatusTest, ConversionsKeepTheAgentTextUnchanged) {
  EXPECT_TRUE(ToStatus(grpc::Status::OK).Ok());
  errcode::Status seen = ToStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "Error: No such container: abc"));
  EXPECT_EQ(seen.Message(), "rpc error: code = Unknown desc = Error: No such container: abc");
  EXPECT_TRUE(seen.Contains("No such container"));
  EXPECT_EQ(seen.Kind(), errcode::ErrorKind::kOther);
  // Callers decide on the code, never on the text.
  struct {
    grpc::StatusCode code;
    errcode::ErrorKind kind;
  } kinds[] = {
      {grpc::StatusCode::NOT_FOUND, errcode::ErrorKind::kNotFound},
      {grpc::StatusCode::UNAVAILABLE, errcode::ErrorKind::kUnavailable},
      {grpc::StatusCode::DEADLINE_EXCEEDED, errcode::ErrorKind::kTimedOut},
      {grpc::StatusCode::PERMISSION_DENIED, errcode::ErrorKind::kRefused},
      {grpc::StatusCode::ALREADY_EXISTS, errcode::ErrorKind::kDuplicate},
      {grpc::StatusCode::INTERNAL, errcode::ErrorKind::kOther},
  };
  for (const auto& k : kinds) EXPECT_EQ(ToStatus(grpc::Status(k.code, "x")).Kind(), k.kind) << int(k.code);

  EXPECT_TRUE(FromStatus(errcode::Status::OK()).ok());
  grpc::Status plain = FromStatus(errcode::Status::Fail("Ha parameter is empty"));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(plain.error_message(), "Ha parameter is empty");
  grpc::Status coded = FromStatus(errcode::InvalidPathError);
  EXPECT_EQ(coded.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(coded.error_message(), errcode::InvalidPathError.Text());
  EXPECT_NE(coded.error_message().find("绝对路径不存在"), std::string::npos);
}

}  // namespace
}  // namespace proto::rpcstatus
