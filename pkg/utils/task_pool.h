// A bounded pool of worker threads with a bounded queue. Handlers, call
// deadlines and background work (audit writes, rollbacks, installs) run on
// pools like this one, never on detached threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {

class TaskPool {
 public:
  // `threads` workers; at most `queue_limit` tasks wait (0: no limit).
  TaskPool(std::string name, size_t threads, size_t queue_limit);
  ~TaskPool();  // Shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false when the queue is full or the pool is stopping.
  bool TrySubmit(std::function<void()> task);
  // Queues the task, waiting while the queue is full; false when stopping.
  bool Submit(std::function<void()> task);

  // Stops taking tasks, runs the queued ones to their end and joins the
  // workers. Safe to call more than once.
  void Shutdown();

  size_t Queued() const;
  size_t Threads() const { return workers_.size(); }

 private:
  void Work();

  const std::string name_;
  const size_t queue_limit_;
  mutable std::mutex mu_;
  std::condition_variable has_task_;   // signalled on push and on stop
  std::condition_variable has_room_;   // signalled on pop and on stop
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace utils
