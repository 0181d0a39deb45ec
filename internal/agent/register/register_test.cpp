#include "internal/agent/register/register.h"

#include <grpcpp/client_context.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <typeinfo>

#include "internal/agent/server/container_volume_server.h"
#include "internal/agent/server/docker_server.h"
#include "internal/agent/server/export_server.h"
#include "internal/agent/server/network_server.h"
#include "internal/agent/server/node_network_whitelist_server.h"
#include "internal/agent/server/node_server.h"
#include "pkg/proto/prototest/prototest.h"

namespace agent::register_ {
namespace {

namespace pb = google::protobuf;

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    services_ = RegisterServer(nullptr, builder);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    channel_ = proto::prototest::LoopbackChannel(port_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  int port_ = 0;
  Services services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RegisterTest, SixServicesInOrder) {
  const std::type_info* want[] = {
      &typeid(server::NodeServer),
      &typeid(server::ExportServer),
      &typeid(server::NetworkServer),
      &typeid(server::DockerServer),
      &typeid(server::NodeNetworkWhitelistServer),
      &typeid(server::ContainerVolumeServer),
  };
  ASSERT_EQ(services_.size(), std::size(want));
  for (size_t i = 0; i < services_.size(); ++i) {
    EXPECT_EQ(typeid(*services_[i]), *want[i]) << i;
  }
}

TEST_F(RegisterTest, PingAnswersPongWhateverTheRequest) {
  auto stub = ::node::Node::NewStub(channel_);
  for (const char* ping : {"", "ping", "anything else"}) {
    grpc::ClientContext ctx;
    ::node::Request req;
    req.set_ping(ping);
    ::node::Response reply;
    ASSERT_TRUE(stub->Ping(&ctx, req, &reply).ok()) << ping;
    EXPECT_EQ(reply.pong(), "pong");
  }
}

TEST_F(RegisterTest, CallsWithoutWorkAnswerEmptyWhateverTheRequest) {
  const char* calls[] = {
      "node.Node.UpdateNodeKeyFile",
      "docker.Docker.SetCriSecBlackList",
      "node_network_whitelist.NodeNetworkWhitelist.ListNodeNetworkRules",
      "node_network_whitelist.NodeNetworkWhitelist.GetNodeNetworkBridges",
      "node_network_whitelist.NodeNetworkWhitelist.ListContainerNetworkRules",
      "node_network_whitelist.NodeNetworkWhitelist.ListNodeNetworkProcessRules",
      "node_network_whitelist.NodeNetworkWhitelist.ListContainerNetworkProcessRules",
  };
  for (const char* name : calls) {
    SCOPED_TRACE(name);
    const pb::MethodDescriptor* method = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    ASSERT_NE(method, nullptr);
    auto req = proto::prototest::NewMessage(method->input_type());
    proto::prototest::Fill(req.get());
    auto reply = proto::prototest::NewMessage(method->output_type());
    grpc::Status status = proto::prototest::Call(channel_, method, *req, reply.get());
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply->ByteSizeLong(), 0u);
  }
}

}  // namespace
}  // namespace agent::register_
