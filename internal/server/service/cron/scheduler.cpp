#include "internal/server/service/cron/scheduler.h"

#include "pkg/logger/logger.h"

namespace server::service::cron {

Scheduler::~Scheduler() { Stop(); }

errcode::Status Scheduler::Every(std::string name, std::chrono::seconds interval, Task task) {
  if (interval <= std::chrono::seconds::zero())
    return errcode::Status::Failf("{}: the interval must be greater than 0, not {}s", name, interval.count());
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{std::move(name), interval, std::move(task)});
    ++added_;
  }
  changed_.notify_all();
  return {};
}

utils::TimePoint Scheduler::Tick() {
  struct Due {
    std::string name;
    Task task;
    std::shared_ptr<std::atomic<bool>> running;
  };
  std::vector<Due> due;
  utils::TimePoint next = utils::TimePoint::max();
  {
    std::lock_guard lock(mu_);
    const utils::TimePoint now = now_();
    for (auto& job : jobs_) {
      if (job.next == utils::TimePoint{}) job.next = now;
      if (job.next <= now) {
        if (!job.running->exchange(true)) {
          due.push_back({job.name, job.task, job.running});
        } else if (job.skip_logged == utils::TimePoint{} || now - job.skip_logged >= std::chrono::minutes(1)) {
          job.skip_logged = now;
          logger::Warnf("periodic job %s: the previous run is still going, tick skipped", job.name);
        }
        // Runs keep their cadence; runs missed while the host was busy are
        // not made up in a burst.
        while (job.next <= now) job.next += job.interval;
      }
      next = std::min(next, job.next);
    }
  }
  for (auto& d : due) {
    auto run = [task = std::move(d.task), running = d.running] {
      // Cleared however the run ends: a run that throws must not stop the
      // job for good.
      struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
      } clear{*running};
      task();
    };
    if (!pool_.TrySubmit(std::move(run))) {
      *d.running = false;
      logger::Errorf("periodic job %s: no room in the task pool, run skipped", d.name);
    }
  }
  return next;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t Scheduler::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    uint64_t seen = added_;
    lock.unlock();
    utils::TimePoint next = Tick();
    lock.lock();
    // Woken early by a job added since the tick (due at once) or by Stop;
    // otherwise at the next run's time, on the system clock like the
    // default clock.
    changed_.wait_until(lock, std::min(next, utils::SystemNow() + std::chrono::hours(1)),
                        [&] { return stopping_ || added_ != seen; });
  }
}

}  // namespace server::service::cron
