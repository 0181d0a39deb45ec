// The protective stages of the call chain: a per-method circuit breaker, CPU
// load shedding, and the return of a burst's memory. They take their clock
// (and the breaker its random source) as parameters so tests can drive them
// by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rpcserver {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Counts and sums in time buckets; buckets older than the window are
// dropped as time moves on. Not locked: owners lock around it.
class RollingWindow {
 public:
  struct Bucket {
    int64_t count = 0;
    double sum = 0;
  };
  RollingWindow(int buckets, std::chrono::nanoseconds width);

  void Add(std::chrono::steady_clock::time_point now, double value);
  // Calls fn for every bucket inside the window, the current one included.
  void Reduce(std::chrono::steady_clock::time_point now, const std::function<void(const Bucket&)>& fn);

 private:
  void Advance(std::chrono::steady_clock::time_point now);

  std::vector<Bucket> buckets_;
  std::chrono::nanoseconds width_;
  int64_t current_slot_ = -1;  // absolute slot number of the newest bucket
};

// Adaptive throttling per method: once failures outweigh successes in the
// last 10 seconds, a share of calls is refused before any work is done,
// growing with the failure rate. A few failures never trip it.
class Breakers {
 public:
  Breakers(SteadyClock now, std::function<double()> random);
  ~Breakers();

  // False when the call must be refused now.
  bool Allow(const std::string& method);
  void Mark(const std::string& method, bool success);

 private:
  struct Window;

  SteadyClock now_;
  std::function<double()> random_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // guarded by mu_
};

// Sheds calls while the host's CPU use is above a threshold (and for a
// second after the last shed call), but only while more calls are in
// flight than the recent throughput and latency say the agent can carry,
// and never while fewer than 8 are.
class Shedder {
 public:
  Shedder(int64_t threshold_per_mille, std::function<int64_t()> cpu, SteadyClock now);

  // Admits a call (true) or refuses it (false). An admitted call must be
  // ended with Done.
  bool Admit();
  void Done(std::chrono::steady_clock::time_point started);

  int64_t InFlight() const { return in_flight_.load(); }

 private:
  int64_t Capacity(std::chrono::steady_clock::time_point now);

  const int64_t threshold_;
  std::function<int64_t()> cpu_;
  SteadyClock now_;
  std::atomic<int64_t> in_flight_{0};
  std::mutex mu_;
  RollingWindow passes_;                               // guarded by mu_
  RollingWindow latencies_;                            // guarded by mu_; milliseconds
  std::chrono::steady_clock::time_point last_drop_{};  // guarded by mu_
};

// Gives the allocator's free memory back to the system when the server
// falls idle after at least `after_bytes` of requests. Freed call buffers
// stay in the allocator's per-thread arenas, so without it a burst of large
// calls would hold the process at the burst's peak for good.
class IdleTrim {
 public:
  // `trim` returns the free memory; default: malloc_trim.
  explicit IdleTrim(size_t after_bytes, std::function<void()> trim = {});

  void Begin(size_t request_bytes);
  // Trims, outside the lock, when this was the last call in flight.
  void End();

 private:
  const size_t after_bytes_;
  std::function<void()> trim_;
  std::mutex mu_;
  int64_t in_flight_ = 0;  // guarded by mu_
  size_t bytes_ = 0;       // guarded by mu_; requests since the last trim
};

// The host's CPU use in per mille, sampled from /proc/stat every 250 ms on
// a thread of its own and smoothed, so a single busy moment does not shed.
class CpuSampler {
 public:
  CpuSampler();
  ~CpuSampler();
  int64_t Usage() const { return usage_.load(std::memory_order_relaxed); }

 private:
  void Loop();

  std::atomic<int64_t> usage_{0};
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace rpcserver
