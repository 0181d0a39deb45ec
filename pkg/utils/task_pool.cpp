#include "pkg/utils/task_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "pkg/logger/logger.h"

namespace utils {

TaskPool::TaskPool(std::string name, size_t threads, size_t queue_limit, std::chrono::microseconds spin)
    : name_(std::move(name)),
      max_threads_(std::max<size_t>(threads, 1)),
      queue_limit_(queue_limit),
      spin_(spin),
      max_spinners_(std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 2)) {
  std::lock_guard lock(mu_);
  workers_.reserve(max_threads_);
  workers_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() { Shutdown(); }

void TaskPool::Sleeper::Wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  cv.notify_one();
}

void TaskPool::Sleeper::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return woken; });
  woken = false;
}

// Queues the task and unlocks. A sleeping worker is woken only when the
// spinning ones will not take every queued task: each spinner takes one.
// With none asleep, a further worker starts while the pool has room for it.
bool TaskPool::Push(std::function<void()>& task, std::unique_lock<std::mutex>& lock) {
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  Sleeper* wake = nullptr;
  if (queue_.size() > spinning_ && !sleepers_.empty()) {
    wake = sleepers_.back();
    sleepers_.pop_back();
  } else if (queue_.size() > spinning_ && workers_.size() < max_threads_) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {  // no thread to be had: the running workers take the task later
      logger::Warnf("%s: cannot start a worker: %s", name_, e.what());
    }
  }
  lock.unlock();
  if (wake) wake->Wake();
  return true;
}

bool TaskPool::TrySubmit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_ || (queue_limit_ > 0 && queue_.size() >= queue_limit_)) return false;
  return Push(task, lock);
}

bool TaskPool::Submit(std::function<void()> task, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  bool room =
      has_room_.wait_for(lock, wait, [&] { return stopping_ || queue_limit_ == 0 || queue_.size() < queue_limit_; });
  if (!room || stopping_) return false;
  return Push(task, lock);
}

void SubmitOrRun(TaskPool* pool, std::function<void()> task) {
  if (pool && pool->TrySubmit(task)) return;
  task();
}

void TaskPool::Shutdown() {
  std::vector<std::thread> workers;  // once stopping, no worker starts any more
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    for (Sleeper* w : sleepers_) w->Wake();
    sleepers_.clear();
    workers.swap(workers_);
  }
  has_room_.notify_all();
  for (auto& w : workers) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
}

size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

size_t TaskPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// Called with mu_ held and the queue empty; returns with mu_ held. While it
// spins, the worker counts in spinning_, so producers leave one task for it
// instead of waking a sleeper.
void TaskPool::SpinForTask(std::unique_lock<std::mutex>& lock) {
  if (spin_.count() <= 0 || stopping_ || spinning_ >= max_spinners_) return;
  ++spinning_;
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + spin_;
  for (int i = 0; queued_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  --spinning_;
}

void TaskPool::Work() {
  Sleeper self;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      if (queue_.empty()) SpinForTask(lock);
      while (!stopping_ && queue_.empty()) {
        // Whoever wakes us has taken us off sleepers_ first; another worker
        // may still get the task before we do, and then we sleep again.
        sleepers_.push_back(&self);
        lock.unlock();
        self.Wait();
        lock.lock();
      }
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    has_room_.notify_one();
    // A task that throws is a bug in that task; the worker survives it.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("%s: task failed: %s", name_, e.what());
    } catch (...) {
      logger::Errorf("%s: task failed", name_);
    }
  }
}

}  // namespace utils
