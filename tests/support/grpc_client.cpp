#include "tests/support/grpc_client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include "tests/support/services.h"

namespace testsupport {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers
// cannot tell the two apart.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestCerts MakeTestCerts(const std::string& dir) {
  // The single quotes let both paths hold spaces; neither may contain a single quote itself.
  std::string cmd = "'" + SourceDir() + "/tests/make-test-certs.sh' '" + dir + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-certs.sh failed for " + dir);
  std::string m = dir + "/main/", o = dir + "/other/";
  // Filled by position, so this order must match the fields of TestCerts. They are all strings,
  // and a swapped pair would still compile.
  return {m + "ca.crt", m + "agent.crt",  m + "agent.key",  m + "client.crt",     m + "client.key",
          o + "ca.crt", o + "client.crt", o + "client.key", m + "wrong-name.crt", m + "wrong-name.key"};
}

namespace {
// A fresh connection per channel, and never through a proxy the
// environment may name: tests talk to 127.0.0.1 only.
grpc::ChannelArguments Args() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}
}  // namespace

std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& ca, const std::string& cert,
                                          const std::string& key) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ReadAll(ca);
  // Without a certificate the key is ignored and the client presents no identity.
  if (!cert.empty()) {
    opts.pem_cert_chain = ReadAll(cert);
    opts.pem_private_key = ReadAll(key);
  }
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(opts), Args());
}

std::shared_ptr<grpc::Channel> PlainChannel(int port) {
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), Args());
}

namespace {

grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  std::string out;
  // A message may arrive split over several slices; joining them in order restores the serialized
  // bytes.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request, std::string* reply, std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::ByteBuffer req = ToBuffer(request), resp;
  std::promise<grpc::Status> done;
  // The callback refers to locals of this function, so the wait below must stay: it keeps them
  // alive until gRPC has delivered the status.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status st) { done.set_value(st); });
  grpc::Status st = done.get_future().get();
  if (st.ok() && reply) *reply = FromBuffer(resp);
  return st;
}

grpc::Status RawStreamOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                           const std::string& request, std::string* reply, std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  void* tag;
  bool ok;
  // One operation is outstanding at a time, so the next event must carry its tag. A false ok means
  // the operation failed, and the later steps are then skipped.
  auto step = [&](void* want) { return cq.Next(&tag, &ok) && tag == want && ok; };
  call->StartCall(reinterpret_cast<void*>(1));
  grpc::ByteBuffer req = ToBuffer(request), resp;
  bool sent = step(reinterpret_cast<void*>(1));
  if (sent) {
    call->Write(req, reinterpret_cast<void*>(2));
    sent = step(reinterpret_cast<void*>(2));
  }
  if (sent) {
    call->WritesDone(reinterpret_cast<void*>(3));
    sent = step(reinterpret_cast<void*>(3));
  }
  bool got = false;
  if (sent) {
    call->Read(&resp, reinterpret_cast<void*>(4));
    got = step(reinterpret_cast<void*>(4));
  }
  grpc::Status st;
  // Asked for even after a failed step, because the status tells why the call broke off.
  call->Finish(&st, reinterpret_cast<void*>(5));
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(5)) {
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  // Depends on the read alone: unlike in RawUnary, a reply can be set although the status is an
  // error.
  if (got && reply) *reply = FromBuffer(resp);
  return st;
}

}  // namespace testsupport
