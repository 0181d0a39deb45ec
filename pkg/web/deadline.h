// Inside pkg/web only: a connection's deadlines, kept as plain numbers that
// the server's one sweeper timer reads every second. Cheaper than a timer
// per operation, which would be armed and cancelled a few times per request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace web::detail {

// Steady-clock nanoseconds, the unit of every deadline here.
inline int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class DeadlineKeeper {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Waiting on the network may last until `d` from now. Armed by the
  // connection's own operations: the handshake, the wait for a request, a
  // body read, a reply written from the I/O thread. A connection whose chain
  // is running has none.
  void Arm(Duration d) { conn_.store(From(d), std::memory_order_relaxed); }
  void Disarm() { conn_.store(0, std::memory_order_relaxed); }
  // The worker's writes keep a deadline of their own: a streamed reply may
  // be written while the body is read, and neither may clear the other's.
  void ArmWrite(Duration d) { write_.store(From(d), std::memory_order_relaxed); }
  void DisarmWrite() { write_.store(0, std::memory_order_relaxed); }

  // True when a deadline armed now has passed at `now`.
  bool Overdue(int64_t now) const {
    for (const auto* deadline : {&conn_, &write_}) {
      int64_t d = deadline->load(std::memory_order_relaxed);
      if (d != 0 && d <= now) return true;
    }
    return false;
  }

 private:
  static int64_t From(Duration d) {
    return SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

  // Lock-free: written by whichever thread starts or ends an operation, read
  // by the sweeper; a stale read costs at most one second of slack. 0: none.
  std::atomic<int64_t> conn_{0};
  std::atomic<int64_t> write_{0};
};

}  // namespace web::detail
