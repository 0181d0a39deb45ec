#include "pkg/storage/db/watch.h"

#include <sys/socket.h>

#include "pkg/storage/db/deadline.h"

namespace storage::db {

namespace {
thread_local std::optional<SteadyTime> current_deadline;
}  // namespace

DeadlineScope::DeadlineScope(SteadyTime until) : outer_(current_deadline) {
  if (!current_deadline || until < *current_deadline) current_deadline = until;
}

DeadlineScope::~DeadlineScope() { current_deadline = outer_; }

std::optional<SteadyTime> CurrentDeadline() { return current_deadline; }

Watch::~Watch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Watch::Guard::Guard(Watch& w, int fd, Time until) : w_(w), fd_(fd) {
  bool first;
  {
    std::lock_guard lock(w_.mu_);
    if (!w_.thread_.joinable()) w_.thread_ = std::thread([&w = w_] { w.Loop(); });
    it_ = w_.due_.emplace(until, this);
    first = it_ == w_.due_.begin();
  }
  // Only a new earliest deadline changes when the thread must wake.
  if (first) w_.cv_.notify_one();
}

bool Watch::Guard::Disarm() {
  std::lock_guard lock(w_.mu_);
  if (armed_) {
    armed_ = false;
    if (!cut_) w_.due_.erase(it_);
  }
  return cut_;
}

void Watch::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    // A copy: a guard may leave while the wait has let go of the lock.
    const Time when = first->first;
    if (std::chrono::steady_clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    // Under the lock: the guard's owner cannot have closed the socket (and
    // its number gone to another file) before Disarm returns.
    Guard* g = first->second;
    ::shutdown(g->fd_, SHUT_RDWR);
    g->cut_ = true;
    due_.erase(first);
  }
}

}  // namespace storage::db
