// A flood of idle connections, as an attacker holds them: from each of a
// few local addresses, a number of connections to a server, each reopened
// as soon as the server closes it. In the silent form they never send a
// byte (so never start TLS); in the answered form each makes its TLS
// handshake, asks for one reply, reads it and then stays idle, kept alive.
// The connections live on a thread of their own, made in the network
// namespace of the thread that builds the flood.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testsupport {

class ConnectionFlood {
 public:
  enum class Form { kSilent, kAnswered };

  // `sources`: local addresses to connect from (any of 127/8 stands for a
  // host); `per_source` connections from each to 127.0.0.1:`port`. In the
  // answered form each connection asks for `path` once.
  ConnectionFlood(int port, std::vector<std::string> sources, int per_source, Form form = Form::kSilent,
                  std::string path = "/");
  ~ConnectionFlood();  // closes every connection
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // False when the connections could not be made (no epoll, no files).
  bool ok() const { return epoll_fd_ >= 0; }
  // Connections the server has closed so far (each was reopened).
  uint64_t Closed() const { return closed_.load(); }
  // Connections open now, their TCP handshake done or under way.
  int Open() const { return open_.load(); }
  // Replies read so far (the answered form).
  uint64_t Answered() const { return answered_.load(); }
  // Waits until the flood fills a server of `cap` connections: the server
  // has begun to close its connections, and in the answered form a cap's
  // worth of them have had their replies. False when `limit` passed first.
  bool WaitUntilFull(size_t cap, std::chrono::seconds limit) const;

 private:
  enum class Stage { kConnecting, kHandshake, kSending, kReading, kIdle };
  struct Slot {
    std::string source;
    int fd = -1;
    SSL* ssl = nullptr;
    Stage stage = Stage::kConnecting;
    std::string reply;  // what has come of the reply so far
  };
  bool Reopen(Slot& slot);
  void Drop(Slot& slot);
  // Takes an answered connection as far as it goes now; false when the
  // server closed it (or it failed).
  bool Advance(Slot& slot);
  bool WaitFor(Slot& slot, int ssl_result);
  void Loop();

  const int port_;
  const Form form_;
  const std::string request_;
  SSL_CTX* tls_ = nullptr;
  int epoll_fd_ = -1;
  std::vector<Slot> slots_;  // the flood's thread's once it runs
  std::atomic<uint64_t> closed_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
