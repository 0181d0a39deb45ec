// Documents nested too deep, on every path that reads JSON from outside:
// the server program over HTTPS (the body binding, the audit step's capture,
// the template import document, the agents' WebSocket) and, in process, the
// readers of registry and engine replies. Each refuses the document with a
// clear error, and the server goes on serving.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/server/service/auth/token.h"
#include "pkg/docker/docker.h"
#include "pkg/proto/node/node.pb.h"
#include "pkg/proto/plainjson/plainjson.h"
#include "pkg/registry/registry.h"
#include "pkg/utils/json_parse.h"
#include "pkg/web/websocket.h"
#include "tests/support/server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServerUnderTest;

// {"a":{"a":...1...}} with `depth` objects.
std::string Nested(int depth) {
  std::string s;
  // Each level takes five characters to open and one to close, plus one for the innermost 1: depth
  // 2 gives {"a":{"a":1}}, 13 characters.
  s.reserve(static_cast<size_t>(depth) * 6 + 1);
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  s += '1';
  s.append(static_cast<size_t>(depth), '}');
  return s;
}

// A peer that answers every HTTP request with one JSON body, as an engine or
// a registry would: plain HTTP on a loopback port.
class FixedReplyPeer {
 public:
  // sin_port stays 0, so the system picks a free port and getsockname reads it back. If a step
  // fails, port_ remains 0 and no thread starts, which the test detects by asserting a port above
  // 0.
  FixedReplyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FixedReplyPeer() {
    // The thread must end before its socket is closed, as it may still be polling it. Poll waits
    // at most 50 ms, so an idle thread sees the flag soon. The joinable check covers a constructor
    // that returned early.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Takes effect with the next reply that is built; one already being sent uses its own copy.
  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an error leads back to the check of stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Reads only up to the blank line that ends the headers. What was asked does not matter,
      // since each request gets the same reply.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string body;
      {
        // Copies the body so that the lock is not held during a slow write.
        std::lock_guard lock(mu_);
        body = body_;
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      // write may take only part of the data, which is likely to matter for large bodies, so the
      // loop goes on from the offset reached.
      for (size_t off = 0; off < reply.size();) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string body_;  // guarded by mu_
  std::thread thread_;
};

// One server serves the whole suite, so a crash caused by one document shows in the checks after
// it. The members are static because gtest makes a new fixture object for each test.
class JsonDepthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ServerUnderTest();
    ASSERT_TRUE(srv_->Started()) << srv_->process().Out() << srv_->process().Err();
    auto db = srv_->OpenSchema();
    ASSERT_TRUE(db.Ok()) << db.Message();
    db_ = *db;
    admin_ = std::stoull(One("SELECT id FROM users WHERE name = 'admin'"));
    // The node gets the same loopback address that the WebSocket case dials from, so that
    // connection comes from the address of a registered node.
    ASSERT_TRUE(db_->Exec("INSERT INTO nodes (created_at, updated_at, name, ip, max_container) "
                          "VALUES (NOW(), NOW(), 'deep-node', '127.0.0.61', 0)",
                          {})
                    .Ok());
    node_ = One("SELECT id FROM nodes WHERE name = 'deep-node'");
  }
  static void TearDownTestSuite() {
    // The database handle goes before the server whose schema it was opened on.
    db_.reset();
    delete srv_;
  }

  // Returns the first column of the first row as text, or an empty string if there is no row; a
  // failed query is also recorded as a test failure.
  static std::string One(const std::string& sql) {
    auto r = db_->Query(sql, {});
    EXPECT_TRUE(r.Ok()) << sql << ": " << r.Message();
    return r.Ok() && !r->rows.empty() ? r->rows[0][0].Text() : "";
  }
  // Opens a new client for each call, so a connection dropped over one document cannot affect the
  // next. An empty body means that none is sent, and as_admin set to false leaves out the token.
  static testsupport::HttpsReply Call(const std::string& method, const std::string& path, const std::string& body,
                                      bool as_admin = true) {
    auto client = srv_->Client();
    testsupport::HttpsRequest req{.method = method, .path = path, .body = body, .has_body = !body.empty()};
    if (as_admin)
      req.headers.push_back("Authorization: Bearer " + *server::service::auth::Generate(ServerUnderTest::kSigningKey,
                                                                                        utils::SystemNow(), "admin",
                                                                                        admin_, "admin", 1h));
    req.headers.push_back("Content-Type: application/json");
    return client.Do(req);
  }
  // The server still answers, and its process still runs.
  static void ExpectServing() {
    auto r = Call("GET", "/api/v1/version", "");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200) << srv_->process().Err();
  }

  static inline ServerUnderTest* srv_ = nullptr;
  static inline std::shared_ptr<storage::db::DB> db_;
  static inline uint64_t admin_ = 0;
  static inline std::string node_;
};

TEST_F(JsonDepthTest, EveryReaderRefusesADocumentTooDeep) {
  // Declared before the engine client and so destroyed after it, which keeps the peer listening as
  // long as the client exists.
  FixedReplyPeer peer;
  ASSERT_GT(peer.port(), 0);
  auto engine =
      dockerapi::Client::New({.host = "tcp://127.0.0.1:" + std::to_string(peer.port()), .api_version = "1.41"});
  ASSERT_TRUE(engine.Ok()) << engine.Message();

  // Each reader is one named check that gets the deep document. The loop below runs all of them at
  // both depths and asks after each whether the server still answers.
  struct Case {
    const char* reader;
    std::function<void(const std::string& deep)> check;
  } cases[] = {
      {"the body binding of a route without audit",
       [](const std::string& deep) {
         auto r = Call("PUT", "/api/v1/nodes/" + node_ + "/threshold", deep);
         EXPECT_EQ(r.status, 400) << r.body;
         EXPECT_NE(r.body.find("exceeded max depth"), std::string::npos) << r.body;
       }},
      {"the audit step's capture, then the binding",
       [](const std::string& deep) {
         auto r = Call("PUT", "/api/v1/users/desc", deep);
         EXPECT_EQ(r.status, 400) << r.body;
         EXPECT_NE(r.body.find("exceeded max depth"), std::string::npos) << r.body;
       }},
      {"the template import document",
       [](const std::string& deep) {
         // The deep text travels as a string value, so the outer document is shallow and parses.
         // The "template:" prefix in the error shows that the inner document was the one refused.
         auto r = Call("POST", "/api/v1/templates/import", json{{"name", "deep"}, {"template", deep}}.dump());
         EXPECT_EQ(r.status, 400) << r.body;
         EXPECT_NE(r.body.find("template: exceeded max depth"), std::string::npos) << r.body;
       }},
      {"the agents' WebSocket",
       [](const std::string& deep) {
         web::DialOptions d;
         d.host = "127.0.0.1";
         d.port = std::to_string(srv_->port());
         d.target = "/api/v1/audits/ws/record";
         d.ca_file = srv_->cert().cert;
         d.local_address = "127.0.0.61";
         auto ws = web::DialWebSocket(d);
         ASSERT_TRUE(ws.Ok()) << ws.Message();
         ASSERT_TRUE((*ws)->Write(deep).Ok());
         auto reply = (*ws)->Read();
         ASSERT_TRUE(reply.Ok()) << reply.Message();
         EXPECT_NE(reply->data.find("invalid"), std::string::npos) << reply->data;
         // The refusal arrives as a message first; after that the connection gives nothing more to
         // read.
         EXPECT_FALSE((*ws)->Read().Ok());
       }},
      {"a registry's refusal",
       [](const std::string& deep) {
         auto st = registry::APIFailure("GET", "/projects", {.status = 400, .body = R"({"errors":)" + deep + "}"});
         // The error text inside the body cannot be read, so the message has only the method, the
         // path and the status line.
         EXPECT_EQ(st.Message(), "GET /projects: 400 Bad Request");
       }},
      {"the engine's reply",
       [&](const std::string& deep) {
         peer.SetBody(deep);
         auto c = (*engine)->ContainerInspectWithId(dockerapi::Ctx::WithTimeout(10s), "c1");
         ASSERT_FALSE(c.Ok());
         EXPECT_NE(c.Message().find("unreadable"), std::string::npos) << c.Message();
       }},
      {"a peer's plain JSON message",
       [](const std::string& deep) {
         node::NodeBaseResponse msg;
         EXPECT_FALSE(proto::plainjson::Unmarshal(deep, &msg).Ok());
       }},
  };
  // Just past the limit, and as deep as a WebSocket message may carry.
  for (int depth : {utils::kMaxJSONDepth + 1, 10000}) {
    // One level past the limit finds a reader that is off by one; 10,000 levels make a document of
    // 60,001 bytes.
    std::string deep = Nested(depth);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.reader) + ", depth " + std::to_string(depth));
      c.check(deep);
      ExpectServing();
    }
  }
  // At the limit a document is read.
  std::string fits = Nested(utils::kMaxJSONDepth);
  // The limit itself is still allowed, so this and the first depth above pin the boundary from
  // both sides.
  nlohmann::json j;
  EXPECT_TRUE(utils::ParseJSON(fits, j).Ok());
}

// The crash of a 100,000-deep object sent without a token to the audited
// routes that need none: each is refused, and the server goes on.
TEST_F(JsonDepthTest, AHundredThousandLevelsWithoutAToken) {
  // Eight characters to open and one to close each level, plus the inner 1, make 900,001 bytes.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"name":)";
  deep += '1';
  deep.append(100000, '}');
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/v1/users/login"},
      {"DELETE", "/api/v1/users/logout"},
      {"POST", "/api/v1/containers/c1/clirun"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(path);
    auto r = Call(method, path, deep, false);
    EXPECT_EQ(r.error, "");
    // The exact status is left open, since the routes may refuse in different ways; what counts is
    // a real reply below 500.
    EXPECT_NE(r.status, 0);
    EXPECT_LT(r.status, 500) << r.body;
    ExpectServing();
  }
}

}  // namespace
