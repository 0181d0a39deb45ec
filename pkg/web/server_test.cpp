// The HTTPS server on loopback with a throwaway certificate: keep-alive,
// small and streamed bodies, server-sent events, WebSocket both ways, and
// the graceful shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>

#include "pkg/logger/logger.h"

#include "pkg/utils/utils.h"
#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "pkg/web/websocket.h"
#include "tests/support/conn_flood.h"
#include "tests/support/https.h"
#include "tests/support/netns.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsClient;
using testsupport::HttpsReply;
using testsupport::HttpsRequest;

// A plain TCP connection to the server, from the loopback address `from`
// when given; -1 when it failed.
int Connect(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closes the connection (rather than the wait running
// out here).
bool ClosedByServer(int fd) {
  char buf[16];
  return ::recv(fd, buf, sizeof buf, 0) == 0;
}

// A TLS handshake on `fd` that sends nothing after it; nullptr when it
// failed. The caller frees the result with SSL_free.
SSL* HandshakeOnly(int fd) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// A TLS connection that asks for one reply and reads none of it, with a
// receive buffer of a few KiB: the server's write of a reply larger than
// what the buffers hold then waits for it.
class NonReader {
 public:
  // Made on the calling thread, so in its network namespace.
  NonReader(uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = HandshakeOnly(fd_);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    sent_ = ssl_ && SSL_write(ssl_, req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
  }
  ~NonReader() { Close(); }
  bool sent() const { return sent_; }
  // Reads what has come, to the end of the connection; the bytes of the
  // reply (head and body).
  size_t ReadAll() {
    size_t total = 0;
    char buf[16 * 1024];
    for (int n; ssl_ && (n = SSL_read(ssl_, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
    return total;
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool sent_ = false;
};

// A connection that waits for a request: silent (it never starts TLS) or
// answered (its TLS handshake made, one request sent and its reply read,
// then kept alive), from the loopback address `from` when given.
class IdleConnection {
 public:
  enum Form { kSilent, kAnswered };
  IdleConnection(uint16_t port, const char* from, Form form) : fd_(Connect(port, from)) {
    if (fd_ < 0 || form == kSilent) {
      ok_ = fd_ >= 0;
      return;
    }
    ssl_ = HandshakeOnly(fd_);
    std::string req = "GET /peer HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!ssl_ || SSL_write(ssl_, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) return;
    // The reply, whole: its head and as many bytes as it gives its length.
    std::string got;
    char buf[4096];
    for (size_t head = std::string::npos, want = 0; head == std::string::npos || got.size() < want;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      if (head != std::string::npos || (head = got.find("\r\n\r\n")) == std::string::npos) continue;
      std::smatch length;
      std::string head_text = got.substr(0, head);
      if (!std::regex_search(head_text, length, std::regex("Content-Length: (\\d+)", std::regex::icase))) return;
      want = head + 4 + std::stoul(length[1]);
    }
    ok_ = got.starts_with("HTTP/1.1 200");
  }
  ~IdleConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  bool ok() const { return ok_; }
  // True when the server has closed it.
  bool Closed() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  bool ClosesWithin(std::chrono::milliseconds limit) const {
    for (auto until = std::chrono::steady_clock::now() + limit; !Closed();) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// The log lines of one test; the process logger is back on standard output
// afterwards.
struct LogCapture {
  LogCapture() { logger::SetOutputForTest(out); }
  ~LogCapture() { logger::NewLogger(0); }
  std::ostringstream out;
};

size_t CountOf(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw TLS clients here write with OpenSSL: a write to a connection
    // the server has closed must fail the test, not end it.
    std::signal(SIGPIPE, SIG_IGN);
    cert_ = testsupport::MakeTestCert(dir_);
    engine_ = Default();
    engine_->SetMaxBodyBytes(1 << 20);
    engine_->Handle("GET", "/peer", {[](Context& c) { c.String(200, c.ClientIP()); }});
    engine_->Handle("POST", "/echo", {[](Context& c) {
                      auto b = c.Body();
                      b ? c.String(200, *b) : c.String(413, b.Message());
                    }});
    engine_->Handle("POST", "/upload", {[this](Context& c) {
                      auto n = c.SaveBody(dir_ / "upload.bin", 0);
                      if (!n) return c.String(500, n.Message());
                      auto sum = utils::Sha256Hash(dir_ / "upload.bin");
                      c.String(200, std::to_string(*n) + " " + (sum ? *sum : sum.Message()));
                    }});
    engine_->Handle("GET", "/events", {[](Context& c) {
                      for (int i = 1; i <= 3; ++i) {
                        if (!c.SSEvent("", std::to_string(i * 10)).Ok()) return;
                        std::this_thread::sleep_for(20ms);
                      }
                    }});
    engine_->Handle("GET", "/slow", {[this](Context& c) {
                      ++slow_running_;
                      std::this_thread::sleep_for(700ms);
                      c.String(200, "slow done");
                    }});
    // Holds its worker until the test lets it go (or 20 s have passed).
    engine_->Handle("GET", "/hold", {[this](Context& c) {
                      std::unique_lock lock(hold_mu_);
                      ++held_;
                      hold_cv_.notify_all();
                      hold_cv_.wait_for(lock, 20s, [this] { return hold_released_; });
                      c.String(200, "held");
                    }});
    engine_->Handle("GET", "/slower", {[](Context& c) {
                      std::this_thread::sleep_for(2500ms);
                      c.String(200, "slower done");
                    }});
    // Progress events written from a second thread while this one reads the
    // body, as an upload reports its progress.
    engine_->Handle("POST", "/progress", {[](Context& c) {
                      c.SetHeader("Content-Type", "text/event-stream");
                      if (!c.BeginStream(200).Ok()) return;
                      std::atomic<bool> done{false};
                      std::promise<void> first_tick;
                      std::thread events([&] {
                        bool first = true;
                        while (!done) {
                          bool ok = c.WriteStream("data: tick\n\n").Ok();
                          if (first) {
                            first_tick.set_value();
                            first = false;
                          }
                          if (!ok) return;
                          std::this_thread::sleep_for(1ms);
                        }
                      });
                      // The body is read while events go out, however the
                      // threads are scheduled.
                      first_tick.get_future().wait();
                      std::vector<char> buf(64 * 1024);
                      uint64_t total = 0;
                      for (;;) {
                        auto n = c.ReadBody(buf.data(), buf.size());
                        if (!n || *n == 0) break;
                        total += *n;
                      }
                      done = true;
                      events.join();
                      (void)c.WriteStream("data: total " + std::to_string(total) + "\n\n");
                    }});
    engine_->Handle("GET", "/fixed/:n", {[](Context& c) {
                      uint64_t n = std::stoull(c.Param("n"));
                      if (!c.BeginStream(200, 10).Ok()) return;
                      for (uint64_t i = 0; i < n; ++i) (void)c.WriteStream("x");
                    }});
    engine_->Handle("HEAD", "/length", {[](Context& c) {
                      c.SetHeader("Content-Length", "12345");
                      c.SetStatus(200);
                      c.String(200, "");
                    }});
    engine_->Handle("GET", "/temporary", {[this](Context& c) {
                      c.TemporaryFileAttachment(dir_.Write("made-for-this-reply.tar", "archive"), "img-1.tar");
                    }});
    engine_->Handle("GET", "/ws", {[](Context& c) {
                      auto ws = c.UpgradeWebSocket();
                      if (!ws) return;
                      for (;;) {
                        auto m = (*ws)->Read();
                        if (!m) break;
                        if (!(*ws)->Write("echo:" + m->data, m->kind).Ok()) break;
                      }
                    }});
  }

  void Start(ServerOptions extra = {}) {
    extra.host = "127.0.0.1";
    extra.port = "0";
    extra.cert_file = cert_.cert;
    extra.key_file = cert_.key;
    server_ = std::make_unique<Server>(engine_, extra);
    auto st = server_->Start();
    ASSERT_TRUE(st.Ok()) << st.Message();
  }

  HttpsClient Client() { return HttpsClient(server_->Port(), cert_.cert); }

  // The server in `ns`, whose TCP send buffers are held to 4 KiB, and a
  // client there that asked for a reply of 16 KiB (one the worker writes
  // itself) and reads nothing: the worker's write waits for it. Null when
  // that could not be set up.
  std::unique_ptr<NonReader> StartWithAStalledReply(const testsupport::Netns& ns, ServerOptions opts) {
    if (!ns.ok()) return nullptr;
    if (auto set = ns.Run({"sysctl", "-w", "net.ipv4.tcp_wmem=4096 4096 4096"}); !set.ok) {
      ADD_FAILURE() << set.out;
      return nullptr;
    }
    engine_->Handle("GET", "/inline", {[this](Context& c) {
                      // Late enough that the client has acknowledged all
                      // that came before: the worker writes only to a
                      // socket with nothing queued.
                      std::this_thread::sleep_for(300ms);
                      c.String(200, std::string(16 * 1024, 'r'));
                      ++inline_replies_;
                    }});
    if (!testsupport::InNetns(ns.name(), [&] { Start(opts); }) || !server_) return nullptr;
    std::unique_ptr<NonReader> client;
    int before = inline_replies_;
    testsupport::InNetns(ns.name(), [&] { client = std::make_unique<NonReader>(server_->Port(), "/inline"); });
    if (!client || !client->sent()) return nullptr;
    for (auto until = std::chrono::steady_clock::now() + 20s; inline_replies_ == before;) {
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);  // from the handler's end to the write that waits
    return client;
  }
  HttpsReply GetIn(const testsupport::Netns& ns, const HttpsRequest& req) {
    HttpsReply r;
    testsupport::InNetns(ns.name(), [&] { r = Client().Do(req); });
    return r;
  }

  // A request sent from another thread may reach the server late on a
  // loaded machine; the handler says when it runs.
  bool WaitForSlowHandler() {
    for (auto until = std::chrono::steady_clock::now() + 20s; slow_running_ == 0;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // True once `n` requests wait in /hold.
  bool WaitForHeld(int n) {
    std::unique_lock lock(hold_mu_);
    return hold_cv_.wait_for(lock, 20s, [&] { return held_ >= n; });
  }
  void ReleaseHeld() {
    std::lock_guard lock(hold_mu_);
    hold_released_ = true;
    hold_cv_.notify_all();
  }

  testsupport::TempDir dir_;
  testsupport::TestCert cert_;
  // /hold's, outliving the server like every handler's state here.
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  int held_ = 0;                      // guarded by hold_mu_
  bool hold_released_ = false;        // guarded by hold_mu_
  std::atomic<int> slow_running_{0};  // outlives the server, whose handlers count
  std::atomic<int> inline_replies_{0};
  EnginePtr engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveBodiesAndEvents) {
  ServerOptions opts;
  opts.eager_body_bytes = 64 * 1024;  // larger bodies reach the handler unread
  Start(opts);
  HttpsClient client = Client();

  auto first = client.Get("/peer", {"X-Forwarded-For: 203.0.113.9"});
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "127.0.0.1");
  EXPECT_EQ(first.new_connections, 1);
  auto second = client.Get("/peer");
  EXPECT_EQ(second.new_connections, 0) << "the connection is kept between requests";

  std::string small(1000, 'a');
  std::string big(3 * 1024 * 1024 + 7, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    HttpsRequest req;
    long status;
    std::string body;
  } cases[] = {
      {"small body, read before the chain", {.method = "POST", .path = "/echo", .body = small}, 200, small},
      {"client waits for 100 Continue",
       {.method = "POST", .path = "/echo", .headers = {"Expect: 100-continue"}, .body = small, .timeout_ms = 5000},
       200,
       small},
      {"large body streamed to disk",
       {.method = "POST", .path = "/upload", .body = big},
       200,
       std::to_string(big.size()) + " " + utils::Sha256Hash(dir_.Write("expected.bin", big)).ValueOr("")},
      {"body over the limit",
       {.method = "POST", .path = "/echo", .body = std::string(2 << 20, 'c')},
       413,
       "http: request body too large"},
      {"empty body", {.method = "POST", .path = "/echo", .has_body = true}, 200, ""},
      {"server-sent events", {.path = "/events"}, 200, "data:10\n\ndata:20\n\ndata:30\n\n"},
  };
  for (const auto& c : cases) {
    auto r = client.Do(c.req);
    EXPECT_EQ(r.error, "") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  auto ev = client.Get("/events");
  EXPECT_EQ(ev.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(ev.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.Get("/peer").new_connections, 0) << "still one connection after bodies and streams";
}

// A reply streamed from a helper thread while the worker reads the body,
// a client that waits for 100 Continue included; bodies of a known length
// sent as they come; a reply to HEAD with the length of the resource; a file
// made for one reply and gone after it.
TEST_F(ServerTest, StreamsBesideBodiesAndFixedLengths) {
  Start();
  HttpsClient client = Client();
  std::string big(5 * 1024 * 1024, 'p');
  for (const char* expect : {"Expect: 100-continue", "X-No-Expect: 1"}) {
    auto r = client.Do({.method = "POST", .path = "/progress", .headers = {expect}, .body = big, .timeout_ms = 20000});
    ASSERT_EQ(r.error, "") << expect;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("data: tick\n\n")) << r.body.substr(0, 40);
    EXPECT_TRUE(r.body.ends_with("data: total " + std::to_string(big.size()) + "\n\n")) << expect;
  }

  auto fixed = client.Get("/fixed/10");
  EXPECT_EQ(fixed.body, std::string(10, 'x'));
  EXPECT_EQ(fixed.Header("Content-Length"), "10");
  EXPECT_FALSE(fixed.HasHeader("Transfer-Encoding"));
  EXPECT_EQ(client.Get("/fixed/10").new_connections, 0) << "a complete body keeps the connection";
  auto shortened = client.Get("/fixed/4");
  EXPECT_NE(shortened.error, "") << "a body that ends short ends its connection";

  auto head = client.Do({.method = "HEAD", .path = "/length"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12345");

  auto file = client.Get("/temporary");
  EXPECT_EQ(file.body, "archive");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=\"img-1.tar\"");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made-for-this-reply.tar"));
}

TEST_F(ServerTest, WebSocketBothWays) {
  Start();
  DialOptions d{.host = "127.0.0.1", .port = std::to_string(server_->Port()), .target = "/ws", .ca_file = cert_.cert};
  auto ws = DialWebSocket(d);
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  ASSERT_TRUE((*ws)->Write("hi").Ok());
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.Ok()) << m.Message();
  EXPECT_EQ(m->data, "echo:hi");
  EXPECT_EQ(m->kind, WebSocket::Kind::kText);
  ASSERT_TRUE((*ws)->Write(std::string("\0\1", 2), WebSocket::Kind::kBinary).Ok());
  m = (*ws)->Read();
  ASSERT_TRUE(m.Ok()) << m.Message();
  EXPECT_EQ(m->data, std::string("echo:\0\1", 7));
  EXPECT_EQ(m->kind, WebSocket::Kind::kBinary);
  EXPECT_TRUE((*ws)->Close().Ok());

  // A plain request to the same route is refused by the upgrade.
  auto plain = Client().Get("/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "websocket: the client is not using the websocket protocol");

  // The certificate is checked: another name does not pass.
  d.server_name = "example.org";
  EXPECT_FALSE(DialWebSocket(d).Ok());
}

TEST_F(ServerTest, ShutdownLetsRunningRequestsFinishAndCutsWebSockets) {
  Start();
  int port = server_->Port();
  DialOptions d{.host = "127.0.0.1", .port = std::to_string(port), .target = "/ws", .ca_file = cert_.cert};
  auto ws = DialWebSocket(d);
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  HttpsClient idle = Client();
  ASSERT_EQ(idle.Get("/peer").status, 200);  // an idle keep-alive connection stays open

  auto slow = std::async(std::launch::async, [&] { return Client().Get("/slow"); });
  ASSERT_TRUE(WaitForSlowHandler());
  auto start = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(5s);
  EXPECT_TRUE(st.Ok()) << st.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_FALSE((*ws)->Read().Ok()) << "the WebSocket was cut";
  EXPECT_NE(HttpsClient(port, cert_.cert).Get("/peer").error, "") << "no new connections";
}

TEST_F(ServerTest, ShutdownReportsRequestsStillRunningAtTheDeadline) {
  Start();
  auto slow = std::async(std::launch::async, [&] { return Client().Get("/slow"); });
  ASSERT_TRUE(WaitForSlowHandler());
  auto st = server_->Shutdown(100ms);
  EXPECT_EQ(st.Message(), "context deadline exceeded");
  slow.get();
}

// A connection that says nothing is closed after the idle time; a handler
// that runs longer than that is not cut.
TEST_F(ServerTest, SilentConnectionsAreClosedButSlowHandlersAreNot) {
  ServerOptions opts;
  opts.handshake_timeout = 1s;
  opts.idle_timeout = 1s;
  Start(opts);
  int fd = Connect(server_->Port());
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(fd)) << "closed by the server, not timed out here";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);

  auto r = Client().Get("/slower");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "slower done");
}

// The chain of a route that never blocks runs on the I/O thread, its body
// read beforehand; a stream there is refused rather than left to hang, and
// a step that defers sends the request on to a worker.
TEST_F(ServerTest, ChainsThatNeverBlockRunOnTheIoThread) {
  auto where = [](Context& c) { return std::string(c.MayBlock() ? "worker" : "io"); };
  engine_->Handle("POST", "/fast", {[&](Context& c) { c.String(200, where(c) + " " + c.Body().ValueOr("?")); }},
                  Blocking::kNever);
  engine_->Handle("GET", "/fast/stream", {[](Context& c) { c.String(500, c.SSEvent("", "x").Message()); }},
                  Blocking::kNever);
  engine_->Handle("GET", "/fast/defer", {[&](Context& c) {
                    if (!c.MayBlock()) return c.Defer();
                    c.String(200, where(c));
                  }},
                  Blocking::kNever);
  Start();
  HttpsClient client = Client();
  struct Case {
    HttpsRequest req;
    long status;
    std::string body;
  } cases[] = {
      {{.method = "POST", .path = "/fast", .body = "abc"}, 200, "io abc"},
      {{.path = "/fast/defer"}, 200, "worker"},
      {{.path = "/fast/stream"}, 500, "web: streams and upgrades need a route that may block"},
      {{.path = "/peer"}, 200, "127.0.0.1"},
      {{.method = "POST", .path = "/fast", .body = std::string(100000, 'x')}, 200, "io " + std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    auto r = client.Do(c.req);
    EXPECT_EQ(r.status, c.status) << c.req.path << ": " << r.error;
    EXPECT_EQ(r.body, c.body) << c.req.path;
  }
  EXPECT_EQ(client.Get("/peer").new_connections, 0) << "one connection throughout";
}

// The request log under a burst from many connections, to the shutdown:
// every request has its line, and each connection's lines are in the order
// of its requests.
TEST_F(ServerTest, TheRequestLogHasEveryLineInOrderPerConnection) {
  engine_->Handle("GET", "/fast", {[](Context& c) { c.String(200, "ok"); }}, Blocking::kNever);
  LogCapture log;
  Start();
  constexpr int kConnections = 8, kRequests = 200;
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int conn = 0; conn < kConnections; ++conn)
    clients.emplace_back([&, conn] {
      HttpsClient client = Client();
      for (int i = 0; i < kRequests; ++i) {
        // Both kinds of chain: on the I/O thread and on workers.
        std::string path = (i % 2 ? "/fast" : "/peer") + ("?c=" + std::to_string(conn) + "&i=" + std::to_string(i));
        if (client.Get(path).status != 200) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(server_->Shutdown(5s).Ok());
  std::vector<int> next(kConnections, 0);
  std::istringstream lines(log.out.str());
  std::regex re(R"re(\[WEB\] 200 \|.*\| GET +"/(peer|fast)\?c=(\d+)&i=(\d+)"$)re");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, re)) continue;
    int conn = std::stoi(m[2].str()), i = std::stoi(m[3].str());
    ASSERT_LT(conn, kConnections);
    EXPECT_EQ(i, next[conn]) << "connection " << conn;
    next[conn] = i + 1;
  }
  for (int conn = 0; conn < kConnections; ++conn) EXPECT_EQ(next[conn], kRequests) << "connection " << conn;
}

// Beast keeps each header field in at most 64 KiB; a larger name or value
// is refused with 431 and the connection closed, and the server goes on.
TEST_F(ServerTest, HeaderFieldsBeyondTheStoreAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string header;
    long status;
  } cases[] = {
      {"value of 65534 bytes", "X-A: " + std::string(65534, 'a'), 431},
      {"name of 70000 bytes", std::string(70000, 'A') + ": v", 431},
      {"value of 60000 bytes", "X-A: " + std::string(60000, 'a'), 200},
  };
  for (const auto& c : cases) {
    auto r = Client().Get("/peer", {c.header});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    auto after = Client().Get("/peer");
    EXPECT_EQ(after.status, 200) << "still serving after the " << c.name << ": " << after.error;
  }
}

// Connections beyond the cap, when every open one is in the middle of a
// request, are closed at once; those requests get their replies on the
// connections they came on.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnceWhileEveryOneServesARequest) {
  ServerOptions opts;
  opts.max_connections = 2;
  Start(opts);
  auto held = [this] {
    HttpsClient client = Client();
    return client.Get("/hold");
  };
  auto first = std::async(std::launch::async, held);
  auto second = std::async(std::launch::async, held);
  ASSERT_TRUE(WaitForHeld(2));
  int third = Connect(server_->Port());
  ASSERT_GE(third, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(third));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "closed at once, not by a deadline";
  ::close(third);
  ReleaseHeld();
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "held");
    EXPECT_EQ(r.new_connections, 1) << "served on the connection it came on";
  }
}

// At the cap (all from one address here), a new connection takes the place
// of the one that has waited longest for a request, whether it never sent
// one or was answered and kept alive. A connection in the middle of a
// request is never given up.
TEST_F(ServerTest, ANewConnectionTakesThePlaceOfTheLongestWaiting) {
  ServerOptions opts;
  opts.max_connections = 3;
  opts.io_threads = 1;           // evictions in the order of the connections
  opts.handshake_timeout = 60s;  // places go by the cap alone here
  Start(opts);
  auto busy = std::async(std::launch::async, [this] {
    HttpsClient client = Client();
    return client.Get("/hold");
  });
  ASSERT_TRUE(WaitForHeld(1));
  IdleConnection answered(server_->Port(), nullptr, IdleConnection::kAnswered);
  ASSERT_TRUE(answered.ok());
  std::this_thread::sleep_for(50ms);  // its wait begins once its reply is written
  IdleConnection unused(server_->Port(), nullptr, IdleConnection::kSilent);
  ASSERT_TRUE(unused.ok());

  HttpsClient first = Client();
  EXPECT_EQ(first.Get("/peer").status, 200) << "the longest waiting connection made room";
  EXPECT_TRUE(answered.ClosesWithin(10s)) << "an answered connection kept alive waits like any other";
  EXPECT_FALSE(unused.Closed()) << "the one that has waited less stays";
  std::this_thread::sleep_for(50ms);
  HttpsClient second = Client();
  EXPECT_EQ(second.Get("/peer").status, 200);
  EXPECT_TRUE(unused.ClosesWithin(10s)) << "it has waited longer than the connection answered since";

  ReleaseHeld();
  auto r = busy.get();
  EXPECT_EQ(r.status, 200) << "a connection in the middle of a request keeps its place: " << r.error;
  EXPECT_EQ(r.new_connections, 1);
}

// Two addresses flooding a full server push out only their own waiting
// connections, whether they send nothing or are answered and kept alive: a
// lone waiting connection from a third address, older than all of theirs,
// keeps its place, however many new ones come. With one I/O thread the
// evictions run in order, before the reply that ends each round.
TEST_F(ServerTest, AFloodPushesOutItsOwnIdleConnectionsOnly) {
  for (auto form : {IdleConnection::kSilent, IdleConnection::kAnswered}) {
    SCOPED_TRACE(form == IdleConnection::kSilent ? "connections that send nothing" : "answered connections");
    ServerOptions opts;
    opts.max_connections = 6;
    opts.io_threads = 1;
    opts.handshake_timeout = 60s;  // places go by the cap alone here
    Start(opts);
    HttpsClient kept(server_->Port(), cert_.cert, "127.0.0.9");
    ASSERT_EQ(kept.Get("/peer").status, 200);
    IdleConnection lone(server_->Port(), "127.0.0.2", form);
    ASSERT_TRUE(lone.ok());
    ASSERT_EQ(kept.Get("/peer").status, 200);  // the lone one waits before the flood comes
    constexpr size_t kNew = 8;
    const char* flooders[] = {"127.0.0.1", "127.0.0.3"};
    std::vector<std::unique_ptr<IdleConnection>> flood;
    for (size_t i = 0; i < 4 + kNew; ++i) {  // the first four fill the server
      flood.push_back(std::make_unique<IdleConnection>(server_->Port(), flooders[i % 2], form));
      ASSERT_TRUE(flood.back()->ok()) << "flood connection " << i;
    }
    // One more from an address of its own, served: its place is a flood's.
    HttpsClient other(server_->Port(), cert_.cert, "127.0.0.4");
    EXPECT_EQ(other.Get("/peer").status, 200);

    size_t flood_closed = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (flood_closed = static_cast<size_t>(
              std::count_if(flood.begin(), flood.end(), [](const auto& c) { return c->Closed(); }))) < kNew + 1 &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(flood_closed, kNew + 1) << "one flood connection for each new one";
    EXPECT_FALSE(lone.Closed()) << "the lone waiting connection keeps its place";
    EXPECT_EQ(kept.Get("/peer").new_connections, 0);
  }
}

// Ten addresses hold every place, nine of them reaching the cap, and reopen
// each connection the server closes: connections that never start TLS, or
// connections answered once and kept alive. A client from an eleventh
// address is served on every try, its connection taking the place of a
// waiting one of the flood's. (How fast, against the full-sized flood, is
// bench/conn_flood.cpp's.)
TEST_F(ServerTest, AFloodOfIdleConnectionsLeavesRoomForOthers) {
  constexpr int kAddresses = 10, kPerAddress = 120;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 files, may open " << files.rlim_cur;
  // A namespace of its own keeps the flood's closed connections out of the
  // machine's tables.
  testsupport::Netns ns("webflood");
  ASSERT_TRUE(ns.ok());
  std::vector<std::string> sources;
  for (int i = 1; i <= kAddresses; ++i) sources.push_back("127.0.7." + std::to_string(i));
  using Form = testsupport::ConnectionFlood::Form;
  for (auto form : {Form::kSilent, Form::kAnswered}) {
    SCOPED_TRACE(form == Form::kSilent ? "connections that send nothing" : "answered connections");
    ServerOptions opts;
    opts.max_connections = 1024;  // 9 x 120 passes it
    opts.max_connections_per_address = 128;
    opts.handshake_timeout = 3s;
    ASSERT_TRUE(testsupport::InNetns(ns.name(), [&] { Start(opts); }));
    std::unique_ptr<testsupport::ConnectionFlood> flood;
    testsupport::InNetns(ns.name(), [&] {
      flood = std::make_unique<testsupport::ConnectionFlood>(server_->Port(), sources, kPerAddress, form, "/peer");
    });
    ASSERT_TRUE(flood && flood->ok());
    ASSERT_TRUE(flood->WaitUntilFull(opts.max_connections, 60s)) << "the flood never filled the server";

    std::vector<double> seconds;
    for (int i = 0; i < 10; ++i) {
      HttpsReply r;
      auto start = std::chrono::steady_clock::now();
      testsupport::InNetns(ns.name(), [&] {
        HttpsClient other(server_->Port(), cert_.cert, "127.0.7.11");
        r = other.Do({.path = "/peer", .timeout_ms = 10000});
      });
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.error;
      EXPECT_EQ(r.body, "127.0.7.11") << "try " << i;
    }
    std::ostringstream shown;
    for (double t : seconds) shown << " " << t;
    std::cout << "seconds per try:" << shown.str() << ", flood connections closed: " << flood->Closed()
              << ", flood replies: " << flood->Answered() << "\n";
    flood.reset();
    server_.reset();
  }
}

// One address holding idle connections, reconnecting whenever one is
// closed, takes no more than its own share of the cap: a client from another
// address is served throughout, and the flooding address gets its places
// back as its connections end.
TEST_F(ServerTest, OneAddressCannotTakeEveryPlace) {
  ServerOptions opts;
  opts.max_connections = 8;
  opts.max_connections_per_address = 4;
  Start(opts);
  std::vector<int> flood;
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    HttpsClient other(server_->Port(), cert_.cert, "127.0.0.2");
    auto r = other.Get("/peer");
    EXPECT_EQ(r.status, 200) << "round " << round << ": " << r.error;
    EXPECT_NE(r.body.find("127.0.0.2"), std::string::npos) << r.body;
    // The flood reconnects what was closed.
    for (int& fd : flood) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && ClosedByServer(fd)) {
        ::close(fd);
        fd = Connect(server_->Port());
        ASSERT_GE(fd, 0);
      }
    }
  }
  int extra = Connect(server_->Port());
  ASSERT_GE(extra, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(extra)) << "the address already holds its share";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "closed at once, not by a deadline";
  ::close(extra);

  for (int fd : flood) ::close(fd);
  bool served = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !served && std::chrono::steady_clock::now() < until;) {
    served = Client().Get("/peer").status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served) << "ended connections give their address's places back";
}

// After a flood of connections has gone, the memory it took goes back to
// the system: once, when enough have ended and few are left open.
TEST_F(ServerTest, MemoryOfAFloodOfConnectionsIsGivenBack) {
  std::atomic<int> trims{0};
  ServerOptions opts;
  opts.trim_after_connections = 64;
  opts.trim_memory = [&trims] { ++trims; };
  Start(opts);
  HttpsClient kept = Client();  // stays open throughout
  ASSERT_EQ(kept.Get("/peer").status, 200);
  auto flood = [this, &kept](int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(Connect(server_->Port()));
    for (int fd : fds) ASSERT_GE(fd, 0);
    // Every one is a session before any goes.
    for (int i = 0; i < n; ++i) ASSERT_EQ(kept.Get("/peer").status, 200);
    for (int fd : fds) ::close(fd);
  };
  flood(40);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trims, 0) << "too few have ended";
  flood(100);
  for (auto until = std::chrono::steady_clock::now() + 10s; trims == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(trims, 1) << "once for the flood, not once per connection";
  EXPECT_EQ(kept.Get("/peer").status, 200);
}

// Out of files, accept fails while the connection waits in the backlog.
// The acceptor pauses instead of trying again at once, logs once a second,
// and serves again when files are free.
TEST_F(ServerTest, AcceptBacksOffWhenFilesRunOut) {
  LogCapture log;
  ServerOptions opts;
  opts.max_connections = 0;
  Start(opts);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(fillers.back());
  fillers.pop_back();
  int waiting = Connect(server_->Port());  // takes the last file; the server has none for it
  ASSERT_GE(waiting, 0);
  std::this_thread::sleep_for(1500ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  auto r = Client().Get("/peer");
  EXPECT_EQ(r.status, 200) << "serving again: " << r.error;
  ::close(waiting);
  ASSERT_TRUE(server_->Shutdown(5s).Ok());
  size_t lines = CountOf(log.out.str(), "web: accept: Too many open files");
  EXPECT_GE(lines, 1u) << log.out.str();
  EXPECT_LE(lines, 3u) << "at most one line a second";
}

// A new connection has a short time for its handshake and first header;
// one that has sent a request keeps the long idle time.
TEST_F(ServerTest, NewConnectionsHaveAShortDeadline) {
  ServerOptions opts;
  opts.handshake_timeout = 1s;
  opts.idle_timeout = 60s;
  Start(opts);
  int plain = Connect(server_->Port());
  int tls = Connect(server_->Port());
  ASSERT_GE(plain, 0);
  ASSERT_GE(tls, 0);
  SSL* ssl = HandshakeOnly(tls);
  ASSERT_NE(ssl, nullptr);
  HttpsClient used = Client();
  ASSERT_EQ(used.Get("/peer").status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(plain)) << "no TLS at all";
  char buf[16];
  EXPECT_LE(SSL_read(ssl, buf, sizeof buf), 0) << "TLS without a request";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::this_thread::sleep_for(
      std::max<std::chrono::nanoseconds>(0s, start + 2500ms - std::chrono::steady_clock::now()));
  auto again = used.Get("/peer");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.new_connections, 0) << "a connection that has sent a request stays";
  SSL_free(ssl);
  ::close(plain);
  ::close(tls);
}

// A worker writing a small reply itself to a client that reads nothing
// keeps its worker only until the idle time is up; the reply is cut, and
// the worker serves the next request.
TEST_F(ServerTest, AReplyToAClientThatReadsNothingIsCutAtItsDeadline) {
  testsupport::Netns ns("webwrite");
  auto stalled = StartWithAStalledReply(ns, {.workers = 1, .idle_timeout = 1s});
  ASSERT_NE(stalled, nullptr);
  auto r = GetIn(ns, {.path = "/peer"});
  EXPECT_EQ(r.status, 200) << "the only worker is free again: " << r.error;
  EXPECT_LT(stalled->ReadAll(), 16u * 1024) << "the reply was cut";
}

// The shutdown while a worker writes to a client that reads nothing: the
// connection's I/O thread serves its other connections meanwhile, the
// shutdown ends at its deadline, cutting that write, and the server's end
// waits for nothing more.
TEST_F(ServerTest, ShutdownEndsInTimeWhileAReplyWaitsForAClientThatReadsNothing) {
  engine_->Handle("GET", "/slowbig", {[this](Context& c) {
                    ++slow_running_;
                    std::this_thread::sleep_for(700ms);
                    c.String(200, std::string(64 * 1024, 'b'));  // too large for the worker: the I/O thread writes it
                  }});
  testsupport::Netns ns("webstop");
  auto stalled = StartWithAStalledReply(ns, {.io_threads = 1, .idle_timeout = 60s});
  ASSERT_NE(stalled, nullptr);
  auto slow = std::async(std::launch::async, [&] { return GetIn(ns, {.path = "/slowbig"}); });
  ASSERT_TRUE(WaitForSlowHandler());

  auto start = std::chrono::steady_clock::now();
  auto st = server_->Shutdown(2s);
  EXPECT_EQ(st.Message(), "context deadline exceeded") << "the stalled reply still ran at the deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  auto r = slow.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.size(), 64u * 1024);

  auto ended = std::async(std::launch::async, [&] { server_.reset(); });
  bool in_time = ended.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the server's end waited for the stalled write";
  stalled->Close();  // frees a stalled worker, so that a failure here still ends
  ended.get();
}

// A handler's wait for the body ends at the idle time on its own, also
// after the shutdown has begun (when no sweeper runs any more): the
// shutdown then ends well before its deadline.
TEST_F(ServerTest, ABodyReadEndsAtItsOwnLimitDuringShutdown) {
  std::promise<std::string> read_failure;
  std::atomic<bool> reading{false};
  engine_->Handle("POST", "/drain", {[&](Context& c) {
                    std::vector<char> buf(64 * 1024);
                    for (;;) {
                      auto n = c.ReadBody(buf.data(), buf.size());
                      if (!n) {
                        read_failure.set_value(n.Message());
                        return c.String(400, n.Message());
                      }
                      if (*n == 0) return c.String(200, "all read");
                      reading = true;
                    }
                  }});
  ServerOptions opts;
  opts.idle_timeout = 5s;
  Start(opts);
  int fd = Connect(server_->Port());
  ASSERT_GE(fd, 0);
  SSL* ssl = HandshakeOnly(fd);
  ASSERT_NE(ssl, nullptr);
  // A body of 10 MiB of which 100 KiB come, then nothing: the handler's
  // first read of 64 KiB is served, the second waits.
  std::string head =
      "POST /drain HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485760\r\n\r\n" + std::string(100 * 1024, 'd');
  ASSERT_EQ(SSL_write(ssl, head.data(), static_cast<int>(head.size())), static_cast<int>(head.size()));
  for (auto until = std::chrono::steady_clock::now() + 20s; !reading;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(5ms);
  }
  auto st = server_->Shutdown(30s);
  EXPECT_TRUE(st.Ok()) << st.Message();
  auto failure = read_failure.get_future();
  ASSERT_EQ(failure.wait_for(0s), std::future_status::ready);
  EXPECT_NE(failure.get().find("connection closed"), std::string::npos);
  SSL_free(ssl);
  ::close(fd);
}

TEST_F(ServerTest, StartFailures) {
  struct Case {
    const char* name;
    ServerOptions opts;
    const char* want;
  } cases[] = {
      {"missing certificate", {.port = "0", .cert_file = dir_ / "none.crt", .key_file = cert_.key}, "none.crt"},
      {"key of the wrong kind", {.port = "0", .cert_file = cert_.cert, .key_file = cert_.cert}, "test.crt"},
      {"port in use", {.host = "127.0.0.1", .cert_file = cert_.cert, .key_file = cert_.key}, "listen tcp 127.0.0.1:"},
      {"port that is not a number", {.port = "http", .cert_file = cert_.cert, .key_file = cert_.key}, "invalid port"},
  };
  Start();
  cases[2].opts.port = std::to_string(server_->Port());
  for (auto& c : cases) {
    Server s(engine_, c.opts);
    auto st = s.Start();
    EXPECT_FALSE(st.Ok()) << c.name;
    EXPECT_TRUE(st.Contains(c.want)) << c.name << ": " << st.Message();
  }
}

}  // namespace
}  // namespace web
