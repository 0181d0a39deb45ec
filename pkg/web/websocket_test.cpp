// Asynchronous WebSocket connections on the HTTPS server over loopback: a
// thousand of them held open by a server of four workers while ordinary
// requests are answered, the message cap, a client bound to an address of
// its own, and shutdown.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "pkg/web/server.h"
#include "pkg/web/web.h"
#include "pkg/web/websocket.h"
#include "tests/support/https.h"

namespace web {
namespace {

using namespace std::chrono_literals;

// Answers each message with "echo:" and its text, "bye" and the end to
// "close", and its peer's address to "who".
class Echo final : public WebSocketHandler {
 public:
  explicit Echo(std::string peer) : peer_(std::move(peer)) {}
  WebSocketReply OnMessage(WebSocket::Message msg) override {
    if (msg.data == "close") return {"bye", true};
    if (msg.data == "who") return {peer_, false};
    return {"echo:" + msg.data, false};
  }
  void OnEnd(const errcode::Status&) override { ++ends; }
  static inline std::atomic<int> ends{0};

 private:
  std::string peer_;
};

class AsyncWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Echo::ends = 0;
    cert_ = testsupport::MakeTestCert(dir_);
    auto engine = Default();
    engine->Handle("GET", "/ws", {[](Context& c) {
                     auto ws = c.UpgradeWebSocket();
                     if (!ws) return;
                     auto st = (*ws)->ServeAsync(std::make_shared<Echo>(c.ClientIP()), AsyncOptions{});
                     if (!st.Ok()) c.String(500, st.Message());
                   }});
    engine->Handle("GET", "/ping", {[](Context& c) { c.String(200, "pong"); }});
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = "0";
    o.cert_file = cert_.cert;
    o.key_file = cert_.key;
    o.io_threads = 2;
    o.workers = 4;                      // a blocking WebSocket would take all four
    o.max_connections_per_address = 0;  // a thousand connections come from this one address
    server_ = std::make_unique<Server>(engine, o);
    ASSERT_TRUE(server_->Start().Ok());
  }

  Expected<WebSocketPtr> Dial(const std::string& from = "") const {
    DialOptions d;
    d.host = "127.0.0.1";
    d.port = std::to_string(server_->Port());
    d.target = "/ws";
    d.ca_file = cert_.cert;
    d.local_address = from;
    return DialWebSocket(d);
  }

  static std::string Exchange(WebSocket& ws, const std::string& text) {
    if (auto st = ws.Write(text); !st.Ok()) return "write: " + st.Message();
    auto m = ws.Read();
    return m ? m->data : "read: " + m.Message();
  }

  testsupport::TempDir dir_;
  testsupport::TestCert cert_;
  std::unique_ptr<Server> server_;
};

TEST_F(AsyncWebSocketTest, AThousandConnectionsHoldNoWorker) {
  // Two sockets per connection live in this process.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  if (lim.rlim_cur < 2500) GTEST_SKIP() << "needs 2500 files, may open " << lim.rlim_cur;

  constexpr size_t kConns = 1000;
  std::vector<WebSocketPtr> conns(kConns);
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> dialers;
  for (int t = 0; t < 8; ++t)
    dialers.emplace_back([&] {
      size_t i = 0;
      while ((i = next++) < kConns) {
        auto ws = Dial();
        if (ws)
          conns[i] = std::move(*ws);
        else
          ++failures;
      }
    });
  for (auto& t : dialers) t.join();
  ASSERT_EQ(failures.load(), 0);

  // Every connection is open and idle; the four workers answer requests.
  testsupport::HttpsClient client(server_->Port(), cert_.cert);
  for (int i = 0; i < 20; ++i) {
    auto r = client.Do({.path = "/ping", .timeout_ms = 5000});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.body, "pong");
  }
  // And every connection is served.
  for (size_t i = 0; i < kConns; ++i)
    ASSERT_EQ(Exchange(*conns[i], "m" + std::to_string(i)), "echo:m" + std::to_string(i));
  EXPECT_EQ(client.Do({.path = "/ping"}).body, "pong");
}

TEST_F(AsyncWebSocketTest, AMessageOverTheCapEndsTheConnection) {
  auto ws = Dial();
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  std::string at_cap(AsyncOptions{}.max_message_bytes, 'a');
  EXPECT_EQ(Exchange(**ws, at_cap), "echo:" + at_cap);
  EXPECT_TRUE(Exchange(**ws, at_cap + "b").starts_with("read: ")) << "a message over the cap is refused";
  auto again = Dial();
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(Exchange(**again, "still"), "echo:still");
}

TEST_F(AsyncWebSocketTest, TheHandlerEndsTheConnection) {
  auto ws = Dial();
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  EXPECT_EQ(Exchange(**ws, "close"), "bye");
  EXPECT_FALSE((*ws)->Read().Ok());
}

TEST_F(AsyncWebSocketTest, AClientBoundToItsOwnAddress) {
  auto ws = Dial("127.0.0.7");
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  EXPECT_EQ(Exchange(**ws, "who"), "127.0.0.7");
}

TEST_F(AsyncWebSocketTest, ShutdownClosesTheConnections) {
  auto ws = Dial();
  ASSERT_TRUE(ws.Ok()) << ws.Message();
  ASSERT_EQ(Exchange(**ws, "x"), "echo:x");
  EXPECT_TRUE(server_->Shutdown(5s).Ok());
  EXPECT_FALSE((*ws)->Read().Ok());
  EXPECT_EQ(Echo::ends, 1) << "shutdown waits until the connection has ended";
}

}  // namespace
}  // namespace web
