#include "pkg/utils/task_pool.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(TaskPoolTest, RunsEveryTaskBeforeShutdownReturns) {
  std::atomic<int> done{0};
  {
    TaskPool pool("test", 4, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.Submit([&] { done++; }));
  }
  EXPECT_EQ(done.load(), 1000);
}

TEST(TaskPoolTest, BoundedQueueRefusesWhenFull) {
  TaskPool pool("test", 1, 2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.TrySubmit([&, gate] {
    started.set_value();
    gate.wait();
  }));
  started.get_future().wait();  // the worker is busy; the queue is empty
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_FALSE(pool.TrySubmit([] {}));  // two waiting already
  release.set_value();
  pool.Shutdown();
  EXPECT_FALSE(pool.TrySubmit([] {}));  // stopped
}

TEST(TaskPoolTest, ThrowingTaskDoesNotKillTheWorker) {
  TaskPool pool("test", 1, 0);
  std::promise<int> after;
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([&] { after.set_value(7); }));
  EXPECT_EQ(after.get_future().get(), 7);
}

}  // namespace
}  // namespace utils
