// Ends the statements that outlive their deadline. The client library
// bounds each read and write by the connection's time-out, fixed when it
// dials; a statement whose deadline comes sooner (its request's, or what
// is left after a wait for a free connection) is armed here, and at the
// deadline its connection's socket is shut down, so the blocked read or
// write returns at once and the connection is dropped. One thread per
// pool, started with the first armed statement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace storage::db {

class Watch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // One armed statement: the socket `fd` is cut at `until` unless the
  // guard is gone first. `fd` must stay open while the guard lives.
  class Guard {
   public:
    Guard(Watch& w, int fd, Time until);
    ~Guard() { Disarm(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Ends the watch; true when the socket was cut. Once it has returned no
    // cut can come any more.
    bool Disarm();

   private:
    friend class Watch;
    Watch& w_;
    int fd_;
    bool cut_ = false;  // guarded by w_.mu_
    bool armed_ = true;
    std::multimap<Time, Guard*>::iterator it_;
  };

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Time, Guard*> due_;  // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::thread thread_;               // guarded by mu_; started on first use
};

}  // namespace storage::db
