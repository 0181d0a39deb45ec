/*
 * Helpers for tests that handle protocol messages without naming their types. AllMessages lists
 * descriptors from the schema files, NewMessage makes an empty message for one of them, and Fill
 * sets its fields by reflection. For calls, InProcessServer runs services on a loopback port, its
 * Channel connects to that port, and Call invokes a method known only by its descriptor.
 */
#include "pkg/proto/prototest/prototest.h"

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <future>
#include <string>

// Linking these makes sure every schema file is registered with the runtime.
#include "pkg/proto/container_volume/container_volume.pb.h"
#include "pkg/proto/docker/docker.pb.h"
#include "pkg/proto/exporter/export.pb.h"
#include "pkg/proto/network/network.pb.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/proto/node_network_whitelist/node_network_whitelist.pb.h"

namespace proto::prototest {

namespace pb = google::protobuf;

// Names as registered in the descriptor pool, without a directory. AllMessages skips a name it
// cannot find, so a misspelt one quietly drops that file's messages.
const char* const kSchemaFiles[6] = {
    "node.proto",   "network.proto", "container_volume.proto",
    "export.proto", "docker.proto",  "node_network_whitelist.proto",
};

namespace {

// Referenced so the linker keeps every generated file.
const pb::Descriptor* const kAnchors[] = {
    node::Request::descriptor(),
    network::Empty::descriptor(),
    container_volume::Volume::descriptor(),
    export_::SysStats::descriptor(),
    docker::Container::descriptor(),
    node_network_whitelist::NetworkAddress::descriptor(),
};

void Collect(const pb::Descriptor* d, std::vector<const pb::Descriptor*>* out) {
  // Entry types are generated for map fields and are filled through their map, so they are not
  // listed as messages of their own.
  if (d->options().map_entry()) return;
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Collect(d->nested_type(i), out);
}

// Values differ field by field so that a swapped field shows in a
// comparison.
struct Filler {
  // Shared by all nested levels and starting at 1, so the numbers made from it are never zero and
  // would not be left out of the output as zero values.
  int next = 1;

  void Scalar(pb::Message* msg, const pb::FieldDescriptor* f, int depth) {
    const pb::Reflection* r = msg->GetReflection();
    const int n = next++;
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(msg, f, -n) : r->SetInt32(msg, f, -n);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        // Beyond the 32-bit range, so a value cut to 32 bits shows. The unsigned cases likewise
        // start above the signed maximum of their width: the first uint32 value can be 2147483649.
        rep ? r->AddInt64(msg, f, -(int64_t{1} << 40) - n) : r->SetInt64(msg, f, -(int64_t{1} << 40) - n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(msg, f, 0x80000000u + n) : r->SetUInt32(msg, f, 0x80000000u + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(msg, f, (uint64_t{1} << 63) + n) : r->SetUInt64(msg, f, (uint64_t{1} << 63) + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        // Quarters, like the halves used for float, are exact in binary, so equality after a trip
        // through text is a fair test.
        rep ? r->AddDouble(msg, f, n + 0.25) : r->SetDouble(msg, f, n + 0.25);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(msg, f, n + 0.5f) : r->SetFloat(msg, f, n + 0.5f);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        // Enums are open: a number outside the list must travel unchanged.
        rep ? r->AddEnumValue(msg, f, 100 + n) : r->SetEnumValue(msg, f, 100 + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        // Starts with a character outside ASCII, so the handling of UTF-8 is exercised too.
        std::string v = "值-" + std::string(f->name()) + "-" + std::to_string(n);
        rep ? r->AddString(msg, f, v) : r->SetString(msg, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth - 1);
        break;
    }
  }

  void Fill(pb::Message* msg, int depth) {
    const pb::Descriptor* d = msg->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Ends the recursion for types that contain themselves, such as a process with children. Map
      // fields are of message type as well, so they are also left empty at depth 0.
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && depth <= 0) continue;
      // Two elements, so that a changed order or a lost element shows. The members of a oneof are
      // set in turn, and the last one set is the one that stays.
      const int count = f->is_repeated() ? 2 : 1;
      for (int k = 0; k < count; ++k) {
        if (f->is_map()) {
          // A map entry is a key and a value; Fill gives each entry a key of
          // its own because the counter moves on.
          Fill(msg->GetReflection()->AddMessage(msg, f), depth);
        } else {
          Scalar(msg, f, depth);
        }
      }
    }
  }
};

}  // namespace

std::vector<const pb::Descriptor*> AllMessages() {
  (void)kAnchors;
  std::vector<const pb::Descriptor*> out;
  for (const char* name : kSchemaFiles) {
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) Collect(file->message_type(i), &out);
  }
  return out;
}

void Fill(pb::Message* msg, int depth) {
  // A new counter for each call, so the same type and depth give the same values again.
  Filler filler;
  filler.Fill(msg, depth);
}

std::unique_ptr<pb::Message> NewMessage(const pb::Descriptor* d) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  // The prototype is a shared default instance; New makes a separate message that the caller owns.
  // The result is null when there is no generated class for d.
  return std::unique_ptr<pb::Message>(prototype ? prototype->New() : nullptr);
}

InProcessServer::InProcessServer(const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, so servers running at once do not collide. The number
  // is stored in port_ when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // The builder takes only the pointer, so the services must outlive this server.
  for (grpc::Service* s : services) builder.RegisterService(s);
  server_ = builder.BuildAndStart();
}

InProcessServer::~InProcessServer() {
  // server_ is null if the start failed. Without a deadline, Shutdown waits for calls in progress
  // to finish.
  if (server_) server_->Shutdown();
}

std::shared_ptr<grpc::Channel> InProcessServer::Channel() const { return LoopbackChannel(port_); }

std::shared_ptr<grpc::Channel> LoopbackChannel(int port) {
  grpc::ChannelArguments args;
  // Keeps an HTTP proxy set in the environment from being used for the loopback address.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, const pb::MethodDescriptor* method,
                  const pb::Message& request, pb::Message* response) {
  grpc::TemplatedGenericStub<pb::Message, pb::Message> stub(channel);
  grpc::ClientContext ctx;
  // A call that gets no answer ends with a deadline error instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  std::promise<grpc::Status> done;
  // The path has the form "/package.Service/Method". The callback refers to locals of this
  // function, which stay alive because the wait below returns only after the status has been set.
  stub.UnaryCall(&ctx, "/" + method->service()->full_name() + "/" + method->name(), grpc::StubOptions(), &request,
                 response, [&done](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

}  // namespace proto::prototest
