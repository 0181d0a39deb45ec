// The service bases and the way failures travel, over a real gRPC server
// and client on a loopback port.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/errcode/errcode.h"
#include "pkg/proto/container_volume/container_volume.unimplemented.h"
#include "pkg/proto/docker/docker.unimplemented.h"
#include "pkg/proto/exporter/export.unimplemented.h"
#include "pkg/proto/network/network.unimplemented.h"
#include "pkg/proto/node/node.unimplemented.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.unimplemented.h"
#include "pkg/proto/prototest/prototest.h"
#include "pkg/proto/rpcstatus/rpcstatus.h"

namespace proto {
namespace {

namespace pb = google::protobuf;

// Registers the six generated bases as they are, so each call lands in its default handler. The
// calls are found by walking the schema descriptors instead of naming stub methods, which means a
// method added to one of these schemas is exercised without a new line here.
TEST(ServiceTest, EveryCallNotOverriddenAnswersUnimplementedWithItsName) {
  node::UnimplementedNodeServer node_svc;
  export_::UnimplementedExportServer export_svc;
  network::UnimplementedNetworkServer network_svc;
  docker::UnimplementedDockerServer docker_svc;
  node_network_whitelist::UnimplementedNodeNetworkWhitelistServer nnw_svc;
  container_volume::UnimplementedContainerVolumeServer volume_svc;
  prototest::InProcessServer server({&node_svc, &export_svc, &network_svc, &docker_svc, &nnw_svc, &volume_svc});
  ASSERT_TRUE(server.Started());
  auto channel = server.Channel();

  int calls = 0;
  for (const char* name : prototest::kSchemaFiles) {
    // Only the service at index 0 of a schema file is walked; a second service in the same file
    // would go untested.
    const pb::ServiceDescriptor* svc = pb::DescriptorPool::generated_pool()->FindFileByName(name)->service(0);
    for (int m = 0; m < svc->method_count(); ++m) {
      const pb::MethodDescriptor* method = svc->method(m);
      SCOPED_TRACE(method->full_name());
      auto request = prototest::NewMessage(method->input_type());
      auto reply = prototest::NewMessage(method->output_type());
      grpc::Status status = prototest::Call(channel, method, *request, reply.get());
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
      // The text carries the short method name, while the trace above uses the full one to tell
      // services apart when a check fails.
      EXPECT_EQ(status.error_message(), "method " + std::string(method->name()) + " not implemented");
      ++calls;
    }
  }
  // Guards the loops themselves: with a schema left out they would still pass, only with fewer
  // calls. Adding or removing a method in these schemas changes this total.
  EXPECT_EQ(calls, 60);
}

// Fails the way the agent's operations do, after filling the reply.
class FailingDocker : public docker::UnimplementedDockerServer {
 public:
  grpc::Status CreateContainerKeyFile(grpc::ServerContext*, const docker::CreateContainerKeyFileRequest*,
                                      docker::DockerBaseResponse* reply) override {
    // Set before failing so that the client has something to miss: an empty error on its side then
    // proves that the reply was dropped.
    reply->set_error("filled but never sent");
    return rpcstatus::FromStatus(errcode::InvalidPathError);
  }
};

// Fails with a status built directly, next to FailingDocker, whose status comes from an errcode
// value. Success is set to true because false is the field's default and would prove nothing.
class FailingWhitelist : public node_network_whitelist::UnimplementedNodeNetworkWhitelistServer {
 public:
  grpc::Status AddNodeNetworkProcessRule(grpc::ServerContext*,
                                         const node_network_whitelist::AddNodeNetworkProcessRuleRequest*,
                                         node_network_whitelist::AddNodeNetworkProcessRuleResponse* reply) override {
    reply->set_success(true);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "process path cannot be empty");
  }
};

TEST(ServiceTest, FailureReachesTheClientAsStatusWithoutTheReply) {
  FailingDocker docker_svc;
  FailingWhitelist nnw_svc;
  prototest::InProcessServer server({&docker_svc, &nnw_svc});
  ASSERT_TRUE(server.Started());
  auto channel = server.Channel();

  {
    auto stub = docker::Docker::NewStub(channel);
    grpc::ClientContext ctx;
    docker::CreateContainerKeyFileRequest req;
    req.set_absolute_path("/no/such/file");
    docker::DockerBaseResponse reply;
    grpc::Status status = stub->CreateContainerKeyFile(&ctx, req, &reply);
    // An errcode failure has no gRPC code of its own, so it arrives as UNKNOWN with its text
    // unchanged.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), errcode::InvalidPathError.Text());
    EXPECT_EQ(reply.error(), "");
    // Converting back adds the "rpc error" prefix, so the result no longer equals the original
    // text. Code that recognises a failure on the client side has to search for the text, as
    // Contains does below.
    errcode::Status seen = rpcstatus::ToStatus(status);
    EXPECT_EQ(seen.Message(), "rpc error: code = Unknown desc = " + errcode::InvalidPathError.Text());
    EXPECT_TRUE(seen.Contains("绝对路径不存在"));
  }
  {
    auto stub = node_network_whitelist::NodeNetworkWhitelist::NewStub(channel);
    grpc::ClientContext ctx;
    node_network_whitelist::AddNodeNetworkProcessRuleResponse reply;
    grpc::Status status = stub->AddNodeNetworkProcessRule(&ctx, {}, &reply);
    // The handler had set this to true; false shows that the client's reply kept its default.
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(rpcstatus::Text(status), "rpc error: code = InvalidArgument desc = process path cannot be empty");
  }
}

}  // namespace
}  // namespace proto
