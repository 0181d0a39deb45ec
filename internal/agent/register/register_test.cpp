// The six services on the agent's RPC server: registration order, the
// inline answers, and every other call handed to its logic object through
// the call chain.
#include "internal/agent/register/register.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <set>
#include <typeinfo>

#include "internal/agent/server/call_log.h"
#include "internal/agent/server/container_volume_server.h"
#include "internal/agent/server/docker_server.h"
#include "internal/agent/server/export_server.h"
#include "internal/agent/server/network_server.h"
#include "internal/agent/server/node_network_whitelist_server.h"
#include "internal/agent/server/node_server.h"
#include "internal/agent/svc/service_context.h"
#include "pkg/proto/prototest/prototest.h"
#include "pkg/rpcserver/server.h"
#include "pkg/rpcserver/testdata/echo.pb.h"
#include "tests/support/rpc_log.h"

namespace agent::register_ {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls whose work is built reach an engine that is not there, and a
    // security module that is not loaded, so they fail at once and harm
    // nothing on this machine.
    setenv("DOCKER_HOST", "unix:///nonexistent/pelarix-register-test.sock", 1);
    // Volumes, backups and key files named by the filled requests are
    // looked for where nothing is.
    setenv("PELARIX_HOST_ROOT", "/nonexistent/pelarix-register-test", 1);
    unsetenv("QUMAR_STANDIN_DIR");
    rpcserver::RpcServerConf conf;
    conf.Name = "agent";
    conf.ListenOn = "127.0.0.1:0";
    rpcserver::ChainOptions opts;
    opts.content = server::RequestLogText;
    auto s = rpcserver::Server::New(
        conf, [this](rpcserver::Server& srv) { RegisterServer(&svc_ctx_, srv); }, opts, log_.MakeLog());
    ASSERT_TRUE(s.Ok()) << s.Message();
    server_ = std::move(*s);
    server_->SetCredentials(grpc::InsecureServerCredentials());
    ASSERT_TRUE(server_->Start().Ok());
    channel_ = proto::prototest::LoopbackChannel(server_->Port());
  }

  svc::ServiceContext svc_ctx_;
  testsupport::CapturedLog log_;
  std::unique_ptr<rpcserver::Server> server_;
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
  const auto& services = server_->Services();
  ASSERT_EQ(services.size(), std::size(want));
  for (size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(typeid(*services[i]), *want[i]) << i;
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

// Every call of every service passes the call chain under its own name; the
// calls without work answer an empty reply whatever the request, and every
// other call reaches its logic object, which answers "not implemented" while
// its work is not in this build, and otherwise refuses the filled values or
// fails or finds nothing.
TEST_F(RegisterTest, EveryCallAnswersThroughTheChain) {
  const std::set<std::string> inline_calls = {
      "node.Node.UpdateNodeKeyFile",
      "docker.Docker.SetCriSecBlackList",
      "node_network_whitelist.NodeNetworkWhitelist.ListNodeNetworkRules",
      "node_network_whitelist.NodeNetworkWhitelist.GetNodeNetworkBridges",
      "node_network_whitelist.NodeNetworkWhitelist.ListContainerNetworkRules",
      "node_network_whitelist.NodeNetworkWhitelist.ListNodeNetworkProcessRules",
      "node_network_whitelist.NodeNetworkWhitelist.ListContainerNetworkProcessRules",
  };
  // Built calls that find nothing on this node for a filled request and
  // answer so without failing.
  const std::set<std::string> nothing_found = {
      "docker.Docker.ListBackup",
      "container_volume.ContainerVolume.CheckContainerVolume",
  };
  int calls = 0;
  for (const auto& service : server_->Services()) {
    auto* intercepted = dynamic_cast<rpcserver::Intercepted*>(service.get());
    ASSERT_NE(intercepted, nullptr);
    const pb::ServiceDescriptor* sd =
        pb::DescriptorPool::generated_pool()->FindServiceByName(intercepted->ServiceName());
    ASSERT_NE(sd, nullptr) << intercepted->ServiceName();
    for (int i = 0; i < sd->method_count(); ++i) {
      const pb::MethodDescriptor* method = sd->method(i);
      if (method->name() == "Ping") continue;
      SCOPED_TRACE(method->full_name());
      auto req = proto::prototest::NewMessage(method->input_type());
      proto::prototest::Fill(req.get());
      auto reply = proto::prototest::NewMessage(method->output_type());
      grpc::Status st = proto::prototest::Call(channel_, method, *req, reply.get());
      if (inline_calls.count(method->full_name()) || nothing_found.count(method->full_name())) {
        EXPECT_TRUE(st.ok()) << st.error_message();
        EXPECT_EQ(reply->ByteSizeLong(), 0u);
      } else if (st.ok()) {
        // Calls that answer their failures inside the reply refuse the
        // filled values there; the inventory answers whatever it reads.
        const pb::Descriptor* out = reply->GetDescriptor();
        const pb::FieldDescriptor* success = out->FindFieldByName("success");
        if (!success) success = out->FindFieldByName("overall_success");
        if (success)
          EXPECT_FALSE(reply->GetReflection()->GetBool(*reply, success)) << "filled values are refused";
        else
          EXPECT_EQ(method->full_name(), "network.Network.GetNetworkInfo");
      } else {
        EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << "every call has its logic class";
        EXPECT_FALSE(st.ok()) << "built work fails without an engine or a security module";
      }
      ++calls;
      std::string full = "/" + sd->full_name() + "/" + method->name();
      auto logged = log_.Calls();
      ASSERT_FALSE(logged.empty());
      EXPECT_THAT(logged.back().first, HasSubstr(" - " + full + " - {")) << "logged under its own name";
    }
  }
  EXPECT_EQ(calls, 59);
}

TEST(RequestLogTextTest, HidesEnvironmentValuesAndPasswords) {
  ::docker::RunContainerRequest run;
  run.set_name("web");
  run.add_env("DB_PASSWORD=hunter2");
  run.add_env("MODE=a=b");
  run.add_env("NOEQUALS");
  std::string text = server::RequestLogText(run);
  EXPECT_THAT(text, HasSubstr(R"("name":"web")"));
  EXPECT_THAT(text, HasSubstr(R"("env":["DB_PASSWORD=******","MODE=******","******"])"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));

  rpctest::SayRequest say;
  say.set_text("hello");
  say.set_password("s3cret");
  text = server::RequestLogText(say);
  EXPECT_THAT(text, HasSubstr(R"("password":"******")"));
  EXPECT_THAT(text, HasSubstr(R"("text":"hello")"));

  // A backup carries the container's configuration document as JSON text,
  // environment values included.
  ::docker::BackupOrRestoreContainerRequest backup;
  backup.set_container_name("web");
  backup.set_container_config(
      R"({"container_name":"web","environments":[{"id":1,"key":"DB_PASSWORD","value":"hunter2"}],"level":3})");
  text = server::RequestLogText(backup);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr(R"(\"key\":\"DB_PASSWORD\",\"value\":\"******\")"));
  EXPECT_THAT(text, HasSubstr(R"(\"level\":3)")) << "the rest of the document stays readable";
  backup.set_container_config("{not json hunter2");
  EXPECT_THAT(server::RequestLogText(backup), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace agent::register_
