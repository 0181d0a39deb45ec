// A bounded pool of worker threads with a bounded queue. Handlers, call
// deadlines and background work (audit writes, rollbacks, installs) run on
// pools like this one, never on detached threads.
#pragma once

#include <atomic>
#include <chrono>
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
  // At most `threads` workers; at most `queue_limit` tasks wait (0: no
  // limit). One worker starts now, the others when a task finds every
  // worker busy: a pool sized for the worst case (the web workers are sized
  // from the database pool) costs an idle process no stacks and allocator
  // arenas until its load needs them. Started workers stay.
  // With `spin` above zero, a worker that finishes a task first looks for
  // the next one for that long before it sleeps (a few workers at a time):
  // a pool fed faster than a thread wakes up then hands tasks over without
  // waking anyone. For pools on a hot path; the default never spins.
  TaskPool(std::string name, size_t threads, size_t queue_limit, std::chrono::microseconds spin = {});
  ~TaskPool();  // Shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false when the queue is full or the pool is stopping.
  bool TrySubmit(std::function<void()> task);
  // Queues the task, waiting at most `wait` while the queue is full; false
  // when it stayed full that long or the pool is stopping.
  bool Submit(std::function<void()> task, std::chrono::milliseconds wait);

  // Stops taking tasks, runs the queued ones to their end and joins the
  // workers. Safe to call more than once.
  void Shutdown();

  size_t Queued() const;
  // Workers started so far.
  size_t Threads() const;

 private:
  // A worker with nothing to do sleeps on its own condition. (Not a
  // std::binary_semaphore: that spins and yields before it sleeps, which
  // burns the CPU the woken work needs.)
  struct Sleeper {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
    void Wake();
    void Wait();
  };

  void Work();
  bool Push(std::function<void()>& task, std::unique_lock<std::mutex>& lock);
  void SpinForTask(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const size_t max_threads_;
  const size_t queue_limit_;
  const std::chrono::microseconds spin_;
  const size_t max_spinners_;
  mutable std::mutex mu_;
  std::condition_variable has_room_;  // signalled on pop and on stop
  // Sleeping workers, the most recent last: the one woken next is the one
  // that ran last, whose caches are warm.
  std::vector<Sleeper*> sleepers_;           // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  size_t spinning_ = 0;                      // guarded by mu_: workers in SpinForTask
  std::atomic<size_t> queued_{0};            // queue_.size(), for spinners to peek at without mu_
  std::vector<std::thread> workers_;         // guarded by mu_; grows up to max_threads_
};

// Hands the task to the pool, or runs it on the calling thread when there is
// no pool or it takes no more: for work after a reply that must be done
// (a roll-back, a sync), which is then neither dropped nor waited for.
void SubmitOrRun(TaskPool* pool, std::function<void()> task);

}  // namespace utils
