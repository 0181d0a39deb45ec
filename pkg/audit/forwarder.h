// The security-event forwarder: follows the security module's container
// log and sends each event as one WebSocket text message to the server's
// audit endpoint "wss://<IP>:<Port>/api/v1/audits/ws/record".
//
// Two tasks run: the follower turns new lines into messages and queues
// them; the connection task keeps the WebSocket open (a new attempt every
// few seconds while the server cannot be reached) and sends the queue in
// order. A message leaves the queue only once it has been written to the
// connection, so lines written while the server is away are sent when it
// is back. The queue is bounded: when it is full the oldest message is
// dropped, and that is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/audit/follow.h"
#include "pkg/errcode/status.h"
#include "pkg/web/websocket.h"

namespace audit {

inline constexpr const char* kRecordPath = "/api/v1/audits/ws/record";

// Messages waiting to be sent, oldest first, at most `limit` of them.
class MessageQueue {
 public:
  struct Item {
    uint64_t seq = 0;
    std::string text;
  };

  explicit MessageQueue(size_t limit) : limit_(limit) {}
  // Appends; when full, the oldest message goes first (logged).
  void Push(std::string message);
  // Waits until a message waits or `wake` answers true (checked whenever
  // Notify is called); nullopt in the latter case. The message stays queued.
  std::optional<Item> WaitFront(const std::function<bool()>& wake);
  // Removes the front message once it is sent, unless that one was dropped
  // meanwhile.
  void Pop(uint64_t seq);
  void Notify();
  size_t Size() const;
  size_t Dropped() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;  // guarded by mu_
  uint64_t next_ = 1;       // guarded by mu_
  size_t dropped_ = 0;      // guarded by mu_
};

struct ForwarderOptions {
  std::string log_file;   // the security module's container log
  std::string server_ip;  // `IP` and `Port` of the configuration's section Server
  std::string server_port;
  std::string node_ip;  // the node's own address, found once at start
  std::chrono::milliseconds retry_every{5000};
  std::chrono::milliseconds handshake_limit{45000};
  size_t queue_limit = 10000;
};

class Forwarder {
 public:
  explicit Forwarder(ForwarderOptions opts);
  ~Forwarder();  // Stop()
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Opens and watches the log file (from its end) and starts both tasks.
  // A failure is logged with its step and nothing runs: the rest of the
  // agent goes on without the forwarder.
  errcode::Status Start();
  // Ends both tasks; messages still queued are dropped.
  void Stop();

  size_t QueuedForTest() const { return queue_.Size(); }
  // True while a connection is open and not yet known to be lost.
  bool ConnectedForTest() const { return connected_; }

 private:
  void Connect();
  bool Stopping();
  // Sleeps unless stopped first; false when stopped.
  bool Pause(std::chrono::milliseconds d);

  ForwarderOptions opts_;
  LogFollower follower_;
  MessageQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::atomic<bool> connected_{false};
  std::thread follow_thread_, connect_thread_;
};

}  // namespace audit
