/*
 * Checks the conversions in both directions and the reading of agent failures that depends on
 * them. The first test fixes the exact text for each code, the second shows that messages pass
 * unchanged and that kinds follow the code, and the third sends failures through the conversions
 * before asking AgentError and NoSuchContainer about them. The expected strings are written out
 * literally, so a change of wording in the conversions fails here.
 */
#include "pkg/proto/rpcstatus/rpcstatus.h"

#include "pkg/proto/rpcstatus/agent_error.h"

#include <gtest/gtest.h>

namespace proto::rpcstatus {
namespace {

// The names are not the enumerators respelled by rule: CANCELLED is expected as "Canceled", with
// one l, so each pair is listed by hand.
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
      // A code this gRPC does not name (the enumeration holds 0 to 31).
      {static_cast<grpc::StatusCode>(20), "Code(20)"},
  };
  // The description is multi-byte UTF-8, so the comparison also shows that non-ASCII text comes
  // through intact behind the prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(grpc::Status(c.code, "绝对路径不存在")),
              std::string("rpc error: code = ") + c.name + " desc = 绝对路径不存在")
        << c.name;
  }
  // OK stands apart from the table because Text returns an empty string for it, and its name shows
  // only through CodeName.
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(Text(grpc::Status::OK), "");
}

TEST(RpcStatusTest, ConversionsKeepTheAgentTextUnchanged) {
  EXPECT_TRUE(ToStatus(grpc::Status::OK).Ok());
  // UNKNOWN has no case of its own in KindOf, so the kind is kOther even though the text names a
  // missing container.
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
  // A coded error gets no status code of its own: it is sent as UNKNOWN like the plain failure
  // above, and its number lives on in the text alone.
  grpc::Status coded = FromStatus(errcode::InvalidPathError);
  EXPECT_EQ(coded.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(coded.error_message(), errcode::InvalidPathError.Text());
  EXPECT_NE(coded.error_message().find("绝对路径不存在"), std::string::npos);
}

// What the server acts on in an agent's failure, as it arrives through a
// real status conversion.
TEST(RpcStatusTest, AgentErrorRecoversTheCodedErrorTheAgentAnswered) {
  // ToStatus builds its failure from a kind and a text, so for cases passed through here the code
  // has to be parsed out of the message again.
  auto received = [](const grpc::Status& s) { return ToStatus(s); };
  const struct {
    const char* name;
    errcode::Status failure;
    // Empty where AgentError must give nullopt. The near misses stop at different steps of the
    // parse: 4242 is read but is not in the table, 1005001 with "x" fails the message comparison,
    // and 1005001 alone lacks the message marker.
    std::optional<int> code;
  } cases[] = {
      {"coded", received(FromStatus(errcode::SecurityInterfaceError)), 1005002},
      {"coded and wrapped by a step", received(FromStatus(errcode::Status(errcode::InvalidPathError).Wrap("step"))),
       1005001},
      {"coded with another status code",
       received(grpc::Status(grpc::StatusCode::INTERNAL, errcode::ServerError.Text())), 1000000},
      {"missing path",
       received(grpc::Status(grpc::StatusCode::UNKNOWN,
                             "failed to resolve container path on host: path does not exist: /x")),
       1005001},
      {"the server's own coded failure", errcode::Status(errcode::GetGrpcClientError), 1007002},
      {"plain text", received(grpc::Status(grpc::StatusCode::UNKNOWN, "Error: No such container: abc")), {}},
      {"code outside the table", received(grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 4242. 错误信息: x")), {}},
      {"code with another message",
       received(grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 1005001. 错误信息: x")),
       {}},
      {"code without its message", received(grpc::Status(grpc::StatusCode::UNKNOWN, "错误码: 1005001")), {}},
      {"success", errcode::Status::OK(), {}},
  };
  for (const auto& c : cases) {
    auto got = AgentError(c.failure);
    // Must be an ASSERT: it ends the test on a mismatch, so c.code below is dereferenced only when
    // it holds a value.
    ASSERT_EQ(got.has_value(), c.code.has_value()) << c.name;
    if (got) EXPECT_EQ(got->Code(), *c.code) << c.name;
  }
  EXPECT_TRUE(NoSuchContainer(received(grpc::Status(grpc::StatusCode::UNKNOWN, "Error: No such container: abc"))));
  // A coded failure that lacks the engine's phrase must not count as a missing container.
  EXPECT_FALSE(NoSuchContainer(received(FromStatus(errcode::InvalidPathError))));
}

}  // namespace
}  // namespace proto::rpcstatus
