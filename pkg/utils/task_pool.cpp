#include "pkg/utils/task_pool.h"

#include <exception>

#include "pkg/logger/logger.h"

namespace utils {

TaskPool::TaskPool(std::string name, size_t threads, size_t queue_limit)
    : name_(std::move(name)), queue_limit_(queue_limit) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() { Shutdown(); }

bool TaskPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || (queue_limit_ > 0 && queue_.size() >= queue_limit_)) return false;
    queue_.push_back(std::move(task));
  }
  has_task_.notify_one();
  return true;
}

bool TaskPool::Submit(std::function<void()> task) {
  {
    std::unique_lock lock(mu_);
    has_room_.wait(lock, [&] { return stopping_ || queue_limit_ == 0 || queue_.size() < queue_limit_; });
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  has_task_.notify_one();
  return true;
}

void TaskPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  has_task_.notify_all();
  has_room_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
  workers_.clear();
}

size_t TaskPool::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void TaskPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      has_task_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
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
