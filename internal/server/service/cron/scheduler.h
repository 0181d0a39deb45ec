// A small scheduler of periodic jobs. Each job runs once when the scheduler
// first looks at it and then on the cadence of its interval; every run is
// handed to a task pool. A job whose previous run is still going skips the
// tick (logged at most once a minute per job) and never queues it, so a run
// that outlasts its interval, or a stalled host, costs runs rather than
// bringing a burst of them afterwards. The clock is injected: tests set the
// time and call Tick, and only start-up starts the thread that ticks as runs
// fall due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errcode/status.h"
#include "pkg/utils/task_pool.h"
#include "pkg/utils/utils.h"

namespace server::service::cron {

class Scheduler {
 public:
  using Task = std::function<void()>;

  // Runs go to `pool`, which must outlive the scheduler.
  explicit Scheduler(utils::TaskPool& pool, utils::Clock now = utils::SystemNow) : pool_(pool), now_(std::move(now)) {}
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; its first run is due at once. An interval of zero or less
  // is refused.
  errcode::Status Every(std::string name, std::chrono::seconds interval, Task task);

  // Hands every run that is due at the clock's time to the pool, and
  // returns when the next run falls due (the far future without jobs). A
  // run whose job's previous run still goes, or that finds the pool's queue
  // full, is skipped with a log line.
  utils::TimePoint Tick();

  // A thread that calls Tick whenever a run falls due; jobs added later
  // wake it. Stop ends it; runs already handed over go on in the pool.
  void Start();
  void Stop();

  size_t Jobs() const;

 private:
  struct Job {
    std::string name;
    std::chrono::seconds interval;
    Task task;
    utils::TimePoint next{};  // zero: due at once
    // Set while a run is queued or running; cleared by the run's end.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    utils::TimePoint skip_logged{};  // the last "tick skipped" line
  };
  void Loop();

  utils::TaskPool& pool_;
  const utils::Clock now_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a job was added, or Stop was called
  std::vector<Job> jobs_;            // guarded by mu_
  uint64_t added_ = 0;               // guarded by mu_: jobs added so far
  bool stopping_ = false;            // guarded by mu_
  std::thread thread_;
};

}  // namespace server::service::cron
