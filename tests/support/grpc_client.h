// gRPC client helpers for tests: channels with or without a client
// certificate, certificates made with openssl, and raw calls by full method
// name for services whose schema the tests do not compile (health,
// reflection).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>

namespace testsupport {

// Key pairs made by tests/make-test-certs.sh in <dir>/main and, from a
// second, unrelated CA, in <dir>/other; wrong_name is an agent key pair of
// the main CA for a name other than "pelarix-agent".
struct TestCerts {
  std::string ca, agent_crt, agent_key, client_crt, client_key;
  std::string other_ca, other_client_crt, other_client_key;
  std::string wrong_name_crt, wrong_name_key;
};
TestCerts MakeTestCerts(const std::string& dir);

// A TLS channel to 127.0.0.1:port that trusts `ca`, presenting the client
// key pair when one is given.
std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& ca, const std::string& cert = "",
                                          const std::string& key = "");
std::shared_ptr<grpc::Channel> PlainChannel(int port);

// One unary call with serialized request and reply.
grpc::Status RawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request, std::string* reply,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A streaming call that writes one message and reads one.
grpc::Status RawStreamOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                           const std::string& request, std::string* reply,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string ReadAll(const std::string& path);

}  // namespace testsupport
