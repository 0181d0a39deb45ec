// What the node tests share: a server program that reaches agents over
// mutual TLS with the test certificates, calls of its web API as a role,
// a look into its schema, and real agent programs on addresses of 127/8.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/storage/db/db.h"
#include "tests/support/agent_process.h"
#include "tests/support/grpc_client.h"
#include "tests/support/server.h"

namespace testsupport {

struct ApiReply {
  long status = 0;
  nlohmann::ordered_json body;  // null when the body is not JSON
  std::string text;
};

class NodeServer {
 public:
  // `extra_yaml` adds sections (Monitor and Verify replace the base's).
  NodeServer(const TestCerts& certs, const std::string& extra_yaml = "");

  bool Started() const { return srv_.Started(); }
  ServerUnderTest& srv() { return srv_; }
  std::string Log() { return srv_.process().Out() + srv_.process().Err(); }

  // One call as `role` (user id 1 for the admin); from `local_ip` when
  // given, without a token when `role` is empty.
  ApiReply Call(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = nullptr,
                const std::string& role = "admin", const std::string& local_ip = "");
  // The same with a raw body.
  ApiReply CallRaw(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& role = "admin", const std::string& local_ip = "");

  // Logs in as a user would: a captcha, its answer (read from the schema,
  // as the user reads it off the picture) and the password. The login's
  // reply; its body holds the token on success.
  ApiReply Login(const std::string& name, const std::string& password);
  // One call carrying a login's token; `headers` adds "Name: value" lines
  // and `raw` is sent as the body when `body` is null.
  ApiReply CallWith(const std::string& token, const std::string& method, const std::string& path,
                    const nlohmann::ordered_json& body = nullptr, std::vector<std::string> headers = {},
                    const std::string& raw = "");

  // A pool on the server's own schema.
  storage::db::DB& db() { return *db_; }
  std::vector<std::vector<storage::db::Value>> Rows(const std::string& sql,
                                                    const std::vector<storage::db::Value>& args = {});
  void Exec(const std::string& sql, const std::vector<storage::db::Value>& args = {});

 private:
  ApiReply Send(HttpsRequest req, const std::string& local_ip);

  ServerUnderTest srv_;
  std::shared_ptr<storage::db::DB> db_;
  HttpsClient client_;
};

// A real agent program listening on `ip`:12380 with the test certificates,
// posting its alerts to the server at 127.0.0.1:`server_port`. Its Docker
// engine is `docker_host` (by default a socket that does not exist, so it
// never reaches the host's engine); `extra_yaml` adds top-level keys.
class RealAgent {
 public:
  RealAgent(const TestCerts& certs, const std::string& ip, int server_port, const std::string& extra_yaml = "",
            const std::string& docker_host = "");
  bool up() const { return up_; }
  const std::string& ip() const { return ip_; }
  // Where its host paths are (the volume root below it).
  std::string HostRoot() const { return (dir_.path() / "host").string(); }
  std::string Log() const { return process_->Out() + process_->Err(); }
  // Its working directory: the security-module stand-in's state and call
  // log ("calls.log") are there.
  std::string dir() const { return dir_.path().string(); }
  // Ends it at once, as a crash would.
  void Kill();

 private:
  TempDir dir_;
  std::string ip_;
  std::unique_ptr<AgentProcess> process_;
  bool up_ = false;
};

}  // namespace testsupport
