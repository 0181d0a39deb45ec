/*
 * Decides which calls may run, from recent results and CPU load, and returns memory once calls
 * have ended. Breakers and Shedder both keep their history in RollingWindow, a ring of time
 * buckets that is brought up to date on each access, so no timer is needed. Calls feed results
 * back through Mark and Done, and later Allow and Admit decisions rest on them. CpuSampler runs
 * its own thread and publishes its figure through an atomic, so reading it takes no lock.
 */
#include "pkg/rpcserver/guard.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace rpcserver {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

RollingWindow::RollingWindow(int buckets, std::chrono::nanoseconds width) : buckets_(buckets), width_(width) {}

// Maps the time to an absolute slot number, whose remainder by the ring size selects the bucket.
// With 40 buckets, slots 7 and 47 share bucket 7, so a bucket must be emptied before its new slot
// is used. A time older than the newest slot clears nothing, and its value is counted in the
// newest bucket.
void RollingWindow::Advance(Clock::time_point now) {
  int64_t slot = now.time_since_epoch() / width_;
  // On first use, or after a pause as long as the whole window, every bucket is stale. Clearing
  // them at once also bounds the loop below to less than one lap.
  if (current_slot_ < 0 || slot - current_slot_ >= static_cast<int64_t>(buckets_.size())) {
    std::fill(buckets_.begin(), buckets_.end(), Bucket{});
  } else {
    for (int64_t s = current_slot_ + 1; s <= slot; ++s) buckets_[s % buckets_.size()] = Bucket{};
  }
  if (slot > current_slot_) current_slot_ = slot;
}

void RollingWindow::Add(Clock::time_point now, double value) {
  Advance(now);
  auto& b = buckets_[current_slot_ % buckets_.size()];
  b.count++;
  b.sum += value;
}

void RollingWindow::Reduce(Clock::time_point now, const std::function<void(const Bucket&)>& fn) {
  Advance(now);
  for (const auto& b : buckets_) fn(b);
}

// ---- breaker

namespace {
constexpr double kBreakerK = 1.5;          // accepted calls weigh this much against failures
constexpr int64_t kBreakerProtection = 5;  // failures below this never refuse
}  // namespace

struct Breakers::Window {
  RollingWindow window{40, 250ms};  // count: calls; sum: successes
};

Breakers::Breakers(SteadyClock now, std::function<double()> random)
    : now_(std::move(now)), random_(std::move(random)) {}
Breakers::~Breakers() = default;

bool Breakers::Allow(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(method);
  if (it == windows_.end()) return true;
  int64_t total = 0;
  double accepts = 0;
  it->second->window.Reduce(now_(), [&](const RollingWindow::Bucket& b) {
    total += b.count;
    accepts += b.sum;
  });
  // After 25 failures and no success this is (25 - 5 - 0) / 26, about 0.77, so roughly three calls
  // in four are refused. With 26 calls without success and 30 successes it is (51 - 45) / 57,
  // about 0.11. The + 1 keeps the divisor above zero when the window is empty.
  double drop =
      (static_cast<double>(total - kBreakerProtection) - kBreakerK * accepts) / static_cast<double>(total + 1);
  if (drop <= 0 || random_() >= drop) return true;
  // A refused call counts as a call without success, as the client saw it.
  it->second->window.Add(now_(), 0);
  return false;
}

// The window is created by the first result, so until then Allow lets the method through.
void Breakers::Mark(const std::string& method, bool success) {
  std::lock_guard lock(mu_);
  auto& w = windows_[method];
  if (!w) w = std::make_unique<Window>();
  w->window.Add(now_(), success ? 1 : 0);
}

// ---- shedder

namespace {
constexpr int kShedBuckets = 50;
constexpr auto kShedBucketWidth = 100ms;
constexpr auto kCoolOff = 1s;
// Calls are few and mostly fast; a handful in flight is never shed.
constexpr int64_t kMinCapacity = 8;
}  // namespace

Shedder::Shedder(int64_t threshold, std::function<int64_t()> cpu, SteadyClock now)
    : threshold_(threshold),
      cpu_(std::move(cpu)),
      now_(std::move(now)),
      passes_(kShedBuckets, kShedBucketWidth),
      latencies_(kShedBuckets, kShedBucketWidth) {}

// Needs mu_ held, since reading the windows also advances them. For 40 calls of 50 ms finished in
// one bucket: 40 * 10 * 50 / 1000 = 20 calls.
int64_t Shedder::Capacity(Clock::time_point now) {
  // Little's law: the most calls finished in one bucket, scaled to a second,
  // times the shortest average latency gives how many calls may be in
  // flight at once without queueing.
  int64_t max_pass = 1;
  passes_.Reduce(now, [&](const RollingWindow::Bucket& b) { max_pass = std::max(max_pass, b.count); });
  // Stands when no call finished within the window: 1 * 10 * 1000 / 1000 then gives a capacity of
  // 10. It also caps the latency used, at one second.
  double min_rt = 1000;
  latencies_.Reduce(now, [&](const RollingWindow::Bucket& b) {
    if (b.count > 0) min_rt = std::min(min_rt, b.sum / static_cast<double>(b.count));
  });
  constexpr int64_t kBucketsPerSecond = 1s / kShedBucketWidth;
  return std::max<int64_t>(kMinCapacity, static_cast<int64_t>(std::ceil(max_pass * kBucketsPerSecond * min_rt / 1000)));
}

bool Shedder::Admit() {
  auto now = now_();
  {
    std::lock_guard lock(mu_);
    // A zero last_drop_ means nothing was shed yet. Each refusal sets it again, so the cool-off
    // second runs from the latest refusal, not the first.
    bool hot = last_drop_.time_since_epoch().count() != 0 && now - last_drop_ < kCoolOff;
    if ((cpu_() > threshold_ || hot) && in_flight_.load() >= Capacity(now)) {
      last_drop_ = now;
      return false;
    }
  }
  in_flight_.fetch_add(1);
  return true;
}

// The start must come from the same clock as now_, or the latency is meaningless.
void Shedder::Done(Clock::time_point started) {
  in_flight_.fetch_sub(1);
  auto now = now_();
  double ms = std::chrono::duration<double, std::milli>(now - started).count();
  std::lock_guard lock(mu_);
  passes_.Add(now, 1);
  latencies_.Add(now, ms);
}

// ---- memory after a burst

IdleTrim::IdleTrim(size_t after_bytes, std::function<void()> trim)
    : after_bytes_(after_bytes), trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }) {}

void IdleTrim::Begin(size_t request_bytes) {
  std::lock_guard lock(mu_);
  ++in_flight_;
  bytes_ += request_bytes;
}

void IdleTrim::End() {
  {
    std::lock_guard lock(mu_);
    // Bytes below the limit are kept for the next idle moment: with a limit of 100, a call of 99
    // bytes trims nothing, but a later one of 1 byte does.
    if (--in_flight_ > 0 || bytes_ < after_bytes_) return;
    bytes_ = 0;
  }
  trim_();
}

// ---- CPU sampler

namespace {

struct CpuTimes {
  uint64_t busy = 0, total = 0;
};

// The kernel's counters are totals since boot, so one reading says nothing about current load;
// Loop takes the difference of two. A line too short to hold the idle field counts as a failure.
bool ReadCpuTimes(CpuTimes& out) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("cpu ")) return false;
  std::istringstream fields(line.substr(4));
  uint64_t v, i = 0, idle = 0, total = 0;
  while (fields >> v) {
    total += v;
    if (i == 3 || i == 4) idle += v;  // idle and iowait
    ++i;
  }
  out.busy = total - idle;
  out.total = total;
  return i >= 4;
}

}  // namespace

// The thread uses the mutex, the condition variable and stop_ at once, so thread_ has to stay the
// last member declared.
CpuSampler::CpuSampler() : thread_([this] { Loop(); }) {}

CpuSampler::~CpuSampler() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

void CpuSampler::Loop() {
  constexpr double kBeta = 0.95;
  CpuTimes prev;
  bool have_prev = ReadCpuTimes(prev);
  double smoothed = 0;
  std::unique_lock lock(mu_);
  // The timed wait serves as the sampling interval, yet ends at once when stop_ is set, so
  // destruction need not sit out the 250 ms.
  while (!stop_cv_.wait_for(lock, 250ms, [this] { return stop_; })) {
    CpuTimes cur;
    if (!ReadCpuTimes(cur)) continue;
    if (have_prev && cur.total > prev.total) {
      double usage = 1000.0 * static_cast<double>(cur.busy - prev.busy) / static_cast<double>(cur.total - prev.total);
      // From rest, a fully busy host reads 50 after one sample, 97 after two and about 640 after
      // 20 samples, or five seconds.
      smoothed = smoothed * kBeta + usage * (1 - kBeta);
      usage_.store(static_cast<int64_t>(smoothed), std::memory_order_relaxed);
    }
    prev = cur;
    have_prev = true;
  }
}

}  // namespace rpcserver
