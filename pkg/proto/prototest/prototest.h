// Test helpers for the protocol: messages filled over reflection, an
// in-process gRPC server on a loopback port, and calls by method descriptor.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include <memory>
#include <vector>

namespace proto::prototest {

// Every file of the protocol, by schema file name.
extern const char* const kSchemaFiles[6];

// Every message of the protocol (map entries excluded), in file order.
std::vector<const google::protobuf::Descriptor*> AllMessages();

// Sets every field of msg to a value that is not its zero value: every
// scalar, two elements in every repeated field and map, each set member of a
// oneof in turn (the last stays), enums to numbers outside their list, and
// nested messages down to depth levels.
void Fill(google::protobuf::Message* msg, int depth = 3);

// A new, empty message of the generated type of d.
std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Descriptor* d);

// A gRPC server with insecure credentials on 127.0.0.1 and a free port,
// serving the given services until destroyed. The services must outlive it.
class InProcessServer {
 public:
  explicit InProcessServer(const std::vector<grpc::Service*>& services);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  bool Started() const { return server_ != nullptr && port_ > 0; }
  std::shared_ptr<grpc::Channel> Channel() const;

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A channel to 127.0.0.1:port that ignores any proxy set in the
// environment, so tests reach only the local server.
std::shared_ptr<grpc::Channel> LoopbackChannel(int port);

// One unary call of method on channel, waiting for its end.
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, const google::protobuf::MethodDescriptor* method,
                  const google::protobuf::Message& request, google::protobuf::Message* response);

}  // namespace proto::prototest
