#include "pkg/utils/task_pool.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace utils {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kWait = 10s;

TEST(TaskPoolTest, RunsEveryTaskBeforeShutdownReturns) {
  std::atomic<int> done{0};
  {
    TaskPool pool("test", 4, 0);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.Submit([&] { done++; }, kWait));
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
  // A producer that may wait does so for its time only.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.Submit([] {}, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Work that must be done runs on the caller's thread instead.
  std::thread::id ran_on;
  SubmitOrRun(&pool, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Room made meanwhile lets a waiting producer in.
  auto waiting = std::async(std::launch::async, [&] { return pool.Submit([] {}, kWait); });
  release.set_value();
  EXPECT_TRUE(waiting.get());
  pool.Shutdown();
  EXPECT_FALSE(pool.TrySubmit([] {}));  // stopped
  EXPECT_FALSE(pool.Submit([] {}, kWait));
}

// Workers start as tasks find the running ones busy, and every task up to
// the bound still runs at once; beyond it tasks wait for a worker.
TEST(TaskPoolTest, StartsWorkersAsTasksNeedThemUpToTheBound) {
  TaskPool pool("test", 4, 0);
  EXPECT_EQ(pool.Threads(), 1u);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.Submit(
        [&, gate] {
          running++;
          gate.wait();
        },
        kWait));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running.load() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), 4) << "four at once";
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Queued(), 1u);
  release.set_value();
  pool.Shutdown();
  EXPECT_EQ(running.load(), 5);
}

TEST(TaskPoolTest, ThrowingTaskDoesNotKillTheWorker) {
  TaskPool pool("test", 1, 0);
  std::promise<int> after;
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }, kWait));
  ASSERT_TRUE(pool.Submit([&] { after.set_value(7); }, kWait));
  EXPECT_EQ(after.get_future().get(), 7);
}

// Bursts from several producers while workers go to sleep and spin: every
// task must run without a later push to wake a worker for it.
TEST(TaskPoolTest, BurstsNeverStrandATask) {
  for (auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(20)}) {
    TaskPool pool("test", 8, 0, spin);
    std::atomic<int> done{0};
    int expected = 0;
    for (int round = 0; round < 300; ++round) {
      int per_producer = 1 + round % 7;
      std::vector<std::thread> producers;
      for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
          for (int i = 0; i < per_producer; ++i) {
            bool ok = (i + p) % 2 ? pool.Submit([&] { done++; }, kWait) : pool.TrySubmit([&] { done++; });
            ASSERT_TRUE(ok);
          }
        });
      for (auto& t : producers) t.join();
      expected += 3 * per_producer;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done.load() < expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      ASSERT_EQ(done.load(), expected) << "spin " << spin.count() << "us, round " << round;
      if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let every worker sleep
    }
  }
}

}  // namespace
}  // namespace utils
