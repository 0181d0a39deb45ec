// The security-event forwarder: lines to messages, the follower across
// writes in pieces, truncation and rotation, the bounded queue, and the
// whole forwarder against a stand-in server that goes away and comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/audit/event.h"
#include "pkg/audit/follow.h"
#include "pkg/audit/forwarder.h"
#include "tests/support/server_peer.h"
#include "tests/support/temp_dir.h"

namespace audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using json = nlohmann::json;

constexpr const char* kShadowMerged =
    "type=1400 msg=x container_id=ab12,Event=open,path='/var/lib/docker/overlay2/123/merged/etc/shadow,"
    "status=enforcing";

TEST(AuditEventTest, LinesBecomeMessages) {
  struct Case {
    const char* name;
    std::string line;
    std::string desc, op;  // empty op: dropped
    std::string error;
  } cases[] = {
      {"enforcing, merged path", kShadowMerged, "event=open,path=/etc/shadow,执行操作失败, status=enforcing", "其他",
       ""},
      {"diff path", "container_id=ab12,Event=open,path=/var/lib/docker/overlay2/123/diff/etc/shadow,status=enforcing",
       "event=open,path=/etc/shadow,执行操作失败, status=enforcing", "其他", ""},
      {"permissive", "container_id=ab12,Event=open,path='/x/merged/etc/shadow,status=permissive",
       "event=open,path=/etc/shadow,status=permissive", "调试", ""},
      {"closing quote stays", "container_id=ab12,Event=open,path='/x/merged/etc/a b',status=permissive",
       "event=open,path=/etc/a b',status=permissive", "调试", ""},
      {"neither merged nor diff", "container_id=ab12,Event=open,path=/etc/shadow,status=enforcing", "", "",
       "audit log format not matched: container_id=ab12,Event=open,path=/etc/shadow,status=enforcing"},
      {"other status", "container_id=ab12,Event=open,path=/x/merged/a,status=disabled", "", "",
       "audit log status format not matched: disabled"},
      {"no match", "just some text", "", "", "audit log format not matched: just some text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLine(c.line, "10.0.0.5");
    if (c.op.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.Message();
    EXPECT_EQ(r->EventDesc, c.desc);
    EXPECT_EQ(r->OperationType, c.op);
    EXPECT_EQ(r->ContainerID, "ab12");
  }
  auto r = ParseLine("container_id=ab12,Event=open,path=/x/merged/a<b>&c,status=enforcing", "10.0.0.5");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(
      Encode(*r),
      R"({"event_type":"日志","event_desc":"event=open,path=/a\u003cb\u003e\u0026c,执行操作失败, status=enforcing",)"
      R"("operation_type":"其他","object_type":"容器","result":"成功","container_id":"ab12","node_ip":"10.0.0.5"})");
}

// Runs a follower on its own thread and collects its lines.
class Following {
 public:
  explicit Following(const std::string& path) {
    st_ = follower_.Open(path);
    if (st_.Ok()) thread_ = std::thread([this] { follower_.Run([this](std::string_view l) { Add(l); }); });
  }
  ~Following() {
    follower_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  const errcode::Status& status() const { return st_; }
  // Waits until `n` lines have come; answers them.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  void Add(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  }
  LogFollower follower_;
  errcode::Status st_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text << std::flush;
}

TEST(LogFollowerTest, FollowsWritesTruncationAndRotation) {
  testsupport::TempDir dir;
  const std::string log = dir / "qumar_container.log";
  Append(log, "before the start\n");
  Following f(log);
  ASSERT_TRUE(f.status().Ok()) << f.status().Message();

  Append(log, "one\n  \n");
  Append(log, "tw");  // a line in two pieces comes out once, whole
  EXPECT_THAT(f.Wait(1), ElementsAre("one"));
  Append(log, "o\n");
  EXPECT_THAT(f.Wait(2), ElementsAre("one", "two"));

  // Truncated in place (copy-and-truncate rotation).
  fs::resize_file(log, 0);
  Append(log, "three\n");
  EXPECT_THAT(f.Wait(3), ElementsAre("one", "two", "three"));

  // Renamed away, and a new file made later; the old one gets a last line
  // after the rename, and its unfinished last line counts as a line.
  fs::rename(log, log + ".1");
  Append(log + ".1", "four\nfive");
  EXPECT_THAT(f.Wait(4), ElementsAre("one", "two", "three", "four"));
  Append(log, "six\n");
  EXPECT_THAT(f.Wait(6), ElementsAre("one", "two", "three", "four", "five", "six"));

  // Removed and made again.
  fs::remove(log);
  Append(log, "seven\n");
  EXPECT_THAT(f.Wait(7), ElementsAre("one", "two", "three", "four", "five", "six", "seven"));
  Append(log, "eight\n");
  EXPECT_EQ(f.Wait(8).back(), "eight");
}

TEST(LogFollowerTest, AMissingFileFailsTheStart) {
  testsupport::TempDir dir;
  LogFollower f;
  auto st = f.Open(dir / "missing.log");
  EXPECT_THAT(st.Message(), ::testing::StartsWith("Failed to open log file: "));
}

TEST(MessageQueueTest, DropsTheOldestWhenFull) {
  MessageQueue q(3);
  for (int i = 1; i <= 5; ++i) q.Push(std::to_string(i));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  auto front = q.WaitFront([] { return false; });
  ASSERT_TRUE(front);
  EXPECT_EQ(front->text, "3");
  // The front is dropped while being sent: its removal spares the next one.
  q.Push("6");
  q.Pop(front->seq);
  EXPECT_EQ(q.WaitFront([] { return false; })->text, "4");
  EXPECT_FALSE(q.WaitFront([] { return true; }));
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forwarder trusts the host's roots; here they are the peer's
    // certificate.
    setenv("SSL_CERT_FILE", peer_.ca_file().c_str(), 1);
    log_ = dir_ / "qumar_container.log";
    Append(log_, "");
  }
  std::unique_ptr<Forwarder> Start(std::chrono::milliseconds retry = 100ms) {
    ForwarderOptions o;
    o.log_file = log_;
    o.server_ip = "127.0.0.1";
    o.server_port = std::to_string(peer_.port());
    o.node_ip = "10.0.0.5";
    o.retry_every = retry;
    auto f = std::make_unique<Forwarder>(o);
    EXPECT_TRUE(f->Start().Ok());
    return f;
  }
  static std::string Line(int i) {
    return "container_id=c" + std::to_string(i) + ",Event=open,path=/x/merged/f" + std::to_string(i) +
           ",status=enforcing";
  }
  // The container ids of the messages received, in order.
  std::vector<std::string> Received() {
    std::vector<std::string> ids;
    for (const auto& m : peer_.Messages()) ids.push_back(json::parse(m).value("container_id", ""));
    return ids;
  }
  static std::vector<std::string> Ids(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i <= to; ++i) ids.push_back("c" + std::to_string(i));
    return ids;
  }

  testsupport::ServerPeer peer_;
  testsupport::TempDir dir_;
  std::string log_;
};

TEST_F(ForwarderTest, NoLineIsLostWhileThePeerIsAwayOrTheLogRotates) {
  auto f = Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return f->ConnectedForTest(); }, 10s));
  for (int i = 1; i <= 3; ++i) Append(log_, Line(i) + "\n");
  Append(log_, "not an event\n");
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 3; }, 10s));
  EXPECT_EQ(json::parse(peer_.Messages()[0]),
            json::parse(R"({"event_type":"日志","event_desc":"event=open,path=/f1,执行操作失败, status=enforcing",)"
                        R"("operation_type":"其他","object_type":"容器","result":"成功","container_id":"c1",)"
                        R"("node_ip":"10.0.0.5"})"));

  // The peer goes away; lines written meanwhile wait in the queue, across
  // a rotation of the log too.
  peer_.Stop();
  ASSERT_TRUE(testsupport::WaitFor([&] { return !f->ConnectedForTest(); }, 10s));
  for (int i = 4; i <= 6; ++i) Append(log_, Line(i) + "\n");
  fs::rename(log_, log_ + ".1");
  Append(log_ + ".1", Line(7) + "\n");
  Append(log_, Line(8) + "\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return f->QueuedForTest() == 5; }, 10s));
  peer_.Start();
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 8; }, 20s)) << peer_.Messages().size();
  EXPECT_EQ(Received(), Ids(1, 8));
  EXPECT_EQ(peer_.Connections(), 2);

  // Truncated in place, then more lines.
  fs::resize_file(log_, 0);
  Append(log_, Line(9) + "\n");
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 9; }, 10s));
  EXPECT_EQ(Received(), Ids(1, 9));
}

TEST_F(ForwarderTest, LinesWrittenBeforeTheFirstConnectionAreSentOnceItOpens) {
  peer_.Stop();
  auto f = Start();
  Append(log_, Line(1) + "\n" + Line(2) + "\n");
  ASSERT_TRUE(testsupport::WaitFor([&] { return f->QueuedForTest() == 2; }, 10s));
  peer_.Start();
  ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 2; }, 20s));
  EXPECT_EQ(Received(), Ids(1, 2));
}

TEST_F(ForwarderTest, AMissingLogEndsOnlyTheForwarder) {
  ForwarderOptions o;
  o.log_file = dir_ / "none.log";
  o.server_ip = "127.0.0.1";
  o.server_port = std::to_string(peer_.port());
  Forwarder f(o);
  EXPECT_THAT(f.Start().Message(), ::testing::StartsWith("Failed to open log file: "));
  f.Stop();
  EXPECT_EQ(peer_.Connections(), 0);
}

// A CONNECT proxy on a loopback port, as an operator's proxy would be: it
// keeps the head of every request and relays each tunnel both ways.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void Accept() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, client] { Serve(client); });
    }
  }
  void Serve(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return (void)::close(client);
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head);
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    int target_port = std::atoi(head.substr(head.find(':') + 1).c_str());
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const char refused[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      (void)!::write(client, refused, sizeof refused - 1);
    } else {
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(client, ok, sizeof ok - 1);
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!stop_) {
        if (::poll(fds, 2, 100) < 0) break;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          ended = n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (ended) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // guarded by mu_ while acceptor_ runs
  std::vector<std::string> heads_;    // guarded by mu_
};

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// The proxy that the environment names carries the events, as it carries
// the agent's alert posts; a host that no_proxy lists is reached directly.
TEST_F(ForwarderTest, EventsGoThroughTheProxyTheEnvironmentNames) {
  ConnectProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  ScopedEnv https_proxy("https_proxy", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  {
    auto f = Start();
    Append(log_, Line(1) + "\n");
    ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 1; }, 20s));
    EXPECT_EQ(Received(), Ids(1, 1));
    auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    std::string authority = "127.0.0.1:" + std::to_string(peer_.port());
    EXPECT_THAT(heads[0], ::testing::StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
    EXPECT_THAT(heads[0], ::testing::HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"));
  }
  ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  {
    auto f = Start();
    Append(log_, Line(2) + "\n");
    ASSERT_TRUE(peer_.WaitUntil([](auto& p) { return p.Messages().size() == 2; }, 20s));
    EXPECT_EQ(proxy.Heads().size(), 1u) << "no_proxy names the server";
  }
}

}  // namespace
}  // namespace audit
