/*
 * Starts the server and agent programs for the node tests and carries their web API calls. Call
 * turns JSON into text for CallRaw, which signs a token for the role, while CallWith takes a token
 * from the caller; both paths end in Send, which makes the HTTPS request and parses the reply.
 * Login goes through CallRaw too, and reads the captcha's answer from the schema through Rows.
 * Rows and Exec use the pool that the NodeServer constructor opens, so they need a server that
 * started.
 */
#include "tests/support/node_env.h"

#include <signal.h>

#include <stdexcept>

#include "internal/server/service/auth/token.h"
#include "pkg/storage/db/engine.h"
#include "tests/support/services.h"

namespace testsupport {

// client_ takes its port and certificate from srv_. This works because srv_ is declared before it
// in the class, and members are initialised in declaration order.
NodeServer::NodeServer(const TestCerts& certs, const std::string& extra_yaml)
    : srv_(ServerUnderTest::Options{.extra_yaml = extra_yaml,
                                    .server_yaml = "ClientCertFile: " + certs.client_crt +
                                                   ", ClientCertKeyFile: " + certs.client_key +
                                                   ", AgentServerName: pelarix-agent, AgentCAFile: " + certs.ca}),
      client_(srv_.port(), srv_.cert().cert) {
  // db_ stays null here, so a test has to check Started() before it uses db(), Rows, Exec or
  // Login.
  if (!srv_.Started()) return;
  auto opts = storage::db::ConnOptionsFor(srv_.db().section(), srv_.db().schema());
  if (!opts) throw std::runtime_error(opts.Message());
  auto db = storage::db::DB::Open(*opts);
  if (!db) throw std::runtime_error(db.Message());
  db_ = *db;
}

ApiReply NodeServer::Call(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                          const std::string& role, const std::string& local_ip) {
  // A null body becomes empty text and is sent as no body at all, while an empty object is still
  // sent, as the two characters {}.
  return CallRaw(method, path, body.is_null() ? "" : body.dump(), role, local_ip);
}

ApiReply NodeServer::CallRaw(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& role, const std::string& local_ip) {
  HttpsRequest req{.method = method, .path = path, .body = body, .has_body = !body.empty()};
  if (!body.empty()) req.headers.push_back("Content-Type: application/json");
  if (!role.empty()) {
    // The token is signed with the key of the server under test, so a role can be used without a
    // login or a row for its user being made here.
    auto token = server::service::auth::Generate(ServerUnderTest::kSigningKey, utils::SystemNow(), role, 1, role,
                                                 std::chrono::hours(1));
    req.headers.push_back("Authorization: Bearer " + *token);
  }
  return Send(std::move(req), local_ip);
}

ApiReply NodeServer::Login(const std::string& name, const std::string& password) {
  auto captcha = CallRaw("GET", "/api/v1/users/captcha", "", "");
  // When the captcha cannot be fetched, its own reply is returned, so the test sees that status
  // instead of a puzzling login error.
  if (captcha.status != 200 || !captcha.body.is_object()) return captcha;
  std::string key = captcha.body.value("key", "");
  // A key without a row gives an empty answer below, and the login is still sent, so the outcome
  // is the server's reply and not an exception.
  auto answer = Rows("SELECT `answer` FROM `captchas` WHERE `captcha_key` = ?", {key});
  nlohmann::ordered_json body{{"name", name},
                              {"password", password},
                              {"answer", answer.empty() ? "" : answer[0][0].Text()},
                              {"captcha_key", key}};
  return CallRaw("POST", "/api/v1/users/login", body.dump(), "");
}

ApiReply NodeServer::CallWith(const std::string& token, const std::string& method, const std::string& path,
                              const nlohmann::ordered_json& body, std::vector<std::string> headers,
                              const std::string& raw) {
  // Runs, stops and uninstalls answer when the node is done.
  HttpsRequest req{.method = method, .path = path, .headers = std::move(headers), .timeout_ms = 180000};
  // A JSON body wins over `raw` and brings its content type. With `raw` no type is set, so a
  // caller that needs one passes it in `headers`.
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.push_back("Content-Type: application/json");
  } else {
    req.body = raw;
  }
  req.has_body = !req.body.empty();
  req.headers.push_back("Authorization: Bearer " + token);
  return Send(std::move(req), "");
}

ApiReply NodeServer::Send(HttpsRequest req, const std::string& local_ip) {
  HttpsReply r;
  // Without a local address the shared client is used; otherwise a client for that address lives
  // for this one request.
  if (local_ip.empty()) {
    r = client_.Do(req);
  } else {
    HttpsClient from(srv_.port(), srv_.cert().cert, local_ip);
    r = from.Do(req);
  }
  // `text` holds the transport error if there is one, else the body as received.
  ApiReply out{r.status, nullptr, r.error.empty() ? r.body : r.error};
  // With exceptions turned off, bad JSON gives a discarded value, which becomes null below. An
  // HTML page thus ends up as a null body with its source still in `text`.
  out.body = nlohmann::ordered_json::parse(r.body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

std::vector<std::vector<storage::db::Value>> NodeServer::Rows(const std::string& sql,
                                                              const std::vector<storage::db::Value>& args) {
  auto r = db_->Query(sql, args);
  // The SQL goes into the message, so that a failing test shows which statement was refused.
  if (!r) throw std::runtime_error(sql + ": " + r.Message());
  return r->rows;
}

void NodeServer::Exec(const std::string& sql, const std::vector<storage::db::Value>& args) {
  auto r = db_->Exec(sql, args);
  if (!r) throw std::runtime_error(sql + ": " + r.Message());
}

// The port is fixed, so agents running at the same time need different addresses. An agent that
// does not come up raises nothing here; the test sees it in up().
RealAgent::RealAgent(const TestCerts& certs, const std::string& ip, int server_port, const std::string& extra_yaml,
                     const std::string& docker_host)
    : ip_(ip) {
  std::string yaml = "Name: pelarix-agent\nListenOn: " + ip + ":12380\nTimeout: 0\nLog: {Encoding: plain}\n" +
                     extra_yaml + "\nServer: {IP: 127.0.0.1, Port: \"" + std::to_string(server_port) + "\"}\n" +
                     "Cert:\n  CertFile: " + certs.agent_crt + "\n  CertKeyFile: " + certs.agent_key +
                     "\n  ClientCertFile: " + certs.client_crt + "\n  ClientCertKeyFile: " + certs.client_key +
                     "\n  ClientCAFile: " + certs.ca + "\n";
  for (const char* key : {"Commands", "CriNameList", "PrivilegedContainer", "HostNetworkContainer",
                          "InitEntrypointsContainer", "Docker", "Registry"}) {
    // A default is left out when the caller's YAML contains the key, so that no key is written
    // twice. The search covers the whole text: "Docker:" counts on a nested line as well.
    if (extra_yaml.find(std::string(key) + ":") != std::string::npos) continue;
    std::string k(key);
    yaml += k + (k == "Docker"     ? ": {Disk: /dev/null}\n"
                 : k == "Registry" ? ": {host: registry.invalid, username: u, password: p}\n"
                                   : ": []\n");
  }
  // The / binds tighter than the +, so the socket path is built first and then gets its scheme.
  std::string engine = docker_host.empty() ? "unix://" + dir_ / "no-docker.sock" : docker_host;
  process_ =
      std::make_unique<AgentProcess>(BinaryDir() + "/cmd/agent/agent", dir_.path().string(),
                                     dir_.Write("agent.yaml", yaml), std::vector<std::string>{"DOCKER_HOST=" + engine});
  up_ = process_->WaitListening(12380, ip);
}

void RealAgent::Kill() {
  // SIGKILL cannot be caught, so the agent gets no chance to tidy up. The wait gives it up to ten
  // seconds to be gone before the test goes on.
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

}  // namespace testsupport
