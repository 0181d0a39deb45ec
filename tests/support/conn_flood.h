// A flood of idle connections, as an attacker holds them: from each of a
// few local addresses, a number of TCP connections to a server that never
// send a byte (so never start TLS), each reopened as soon as the server
// closes it. The connections live on a thread of their own, made in the
// network namespace of the thread that builds the flood.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectionFlood {
 public:
  // `sources`: local addresses to connect from (any of 127/8 stands for a
  // host); `per_source` connections from each to 127.0.0.1:`port`.
  ConnectionFlood(int port, std::vector<std::string> sources, int per_source);
  ~ConnectionFlood();  // closes every connection
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // False when the connections could not be made (no epoll, no files).
  bool ok() const { return epoll_fd_ >= 0; }
  // Connections the server has closed so far (each was reopened).
  uint64_t Closed() const { return closed_.load(); }
  // Connections open now, their TCP handshake done or under way.
  int Open() const { return open_.load(); }

 private:
  struct Slot {
    std::string source;
    int fd = -1;
  };
  bool Reopen(Slot& slot);
  void Loop();

  const int port_;
  int epoll_fd_ = -1;
  std::vector<Slot> slots_;  // the flood's thread's once it runs
  std::atomic<uint64_t> closed_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
