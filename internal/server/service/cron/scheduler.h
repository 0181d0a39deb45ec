// A small scheduler of periodic jobs. Each job runs once when the scheduler
// first looks at it and then every interval after the start of its previous
// run, whether or not that run has finished; every run is handed to a task
// pool, so runs of one job overlap when a run lasts longer than the
// interval. The clock is injected: tests set the time and call Tick, and
// only start-up starts the thread that ticks as runs fall due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // run that finds the pool's queue full is skipped with a log line.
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
