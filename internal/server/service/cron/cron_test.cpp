// The scheduler on a clock the test sets, the units and refusals of the
// job table, and which host holds the monitoring address.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "internal/server/service/cron/cron.h"
#include "internal/server/service/cron/scheduler.h"
#include "pkg/storage/db/db.h"

namespace server::service::cron {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, for at most ten seconds.
template <class F>
bool WaitFor(F done) {
  // The limit uses the real steady clock, since the tests' own clock moves only when they set it
  // and would never run out.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Four workers let one job block while another still runs. The clock and the pool are declared
// before the scheduler that refers to them, so they are also destroyed after it.
class SchedulerTest : public ::testing::Test {
 protected:
  const utils::TimePoint t0_ = utils::TimePoint(std::chrono::hours(480000));
  utils::TimePoint now_ = t0_;
  utils::TaskPool pool_{"cron-test", 4, 100};
  Scheduler sched_{pool_, [this] { return now_; }};
};

TEST_F(SchedulerTest, RunsAtOnceThenAtItsCadenceWithoutBursts) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(sched_.Every("job", 3s, [&] { ++runs; }).Ok());
  // Tick returns the time at which the next job is due, which lets the test follow the cadence
  // without waiting for real time.
  EXPECT_EQ(sched_.Tick(), t0_ + 3s);
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  now_ += 2s;
  EXPECT_EQ(sched_.Tick(), t0_ + 3s) << "not due yet";
  now_ += 1s;
  EXPECT_EQ(sched_.Tick(), t0_ + 6s);
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  // A host that slept through four runs makes up none of them but one.
  now_ += 10s;
  // The clock stands at 13s and the job was due at 6s. One run is made and the next is due at 15s,
  // on the old 3s grid, not at 16s, which would be 3s after the late tick.
  EXPECT_EQ(sched_.Tick(), t0_ + 15s);
  ASSERT_TRUE(WaitFor([&] { return runs == 3; }));
  // Shutting the pool down before the last count lets a surplus run, had one been queued, show up
  // in it.
  pool_.Shutdown();
  EXPECT_EQ(runs, 3);
}

TEST_F(SchedulerTest, ARunThatOutlastsItsIntervalSkipsTheTicksAndLeavesNoBurst) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, most{0}, slow_runs{0}, fast_runs{0};
  ASSERT_TRUE(sched_
                  .Every("slow", 1s,
                         [&] {
                           ++slow_runs;
                           int n = ++running;
                           // Keeps the highest number of runs seen at once. When the exchange
                           // fails, m is loaded with the current value and compared anew, so a
                           // higher count from another thread is not overwritten.
                           for (int m = most; n > m && !most.compare_exchange_weak(m, n);) {
                           }
                           std::unique_lock lock(mu);
                           // Holds a pool worker until the test sets release, which makes the run
                           // outlast its interval without any sleeping.
                           cv.wait(lock, [&] { return release; });
                           --running;
                         })
                  .Ok());
  ASSERT_TRUE(sched_.Every("fast", 1s, [&] { ++fast_runs; }).Ok());
  sched_.Tick();
  ASSERT_TRUE(WaitFor([&] { return running == 1 && fast_runs == 1; }));
  // The slow run holds on through five ticks; the other job keeps its
  // cadence meanwhile.
  for (int i = 1; i <= 5; ++i) {
    now_ += 1s;
    sched_.Tick();
    // The first tick already gave one fast run, so after i more ticks the count must be i + 1.
    ASSERT_TRUE(WaitFor([&] { return fast_runs == i + 1; }));
  }
  EXPECT_EQ(slow_runs, 1) << "ticks of a job whose run still goes are skipped, not queued";
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the waiting run cannot miss the change between its test of release
    // and its sleep.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return running == 0; }));
  EXPECT_EQ(pool_.Queued(), 0u) << "no burst of queued runs follows";
  // The job runs again once its run has ended (its flag clears just after).
  ASSERT_TRUE(WaitFor([&] {
    // The clock moves on at each try, because a tick that comes before the job's flag has cleared
    // is skipped and the next one is a second later.
    now_ += 1s;
    sched_.Tick();
    return slow_runs >= 2;
  }));
  // Ends the workers before the mutex, the condition variable and the counters they use go out of
  // scope.
  pool_.Shutdown();
  EXPECT_EQ(most, 1);
}

TEST_F(SchedulerTest, ARunThatThrowsDoesNotStopItsJob) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(sched_
                  .Every("throws", 1s,
                         [&] {
                           // Counted before the throw, so a second count proves that the job was
                           // run again after a failed run.
                           ++runs;
                           throw std::runtime_error("run failed");
                         })
                  .Ok());
  sched_.Tick();
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    now_ += 1s;
    sched_.Tick();
    return runs >= 2;
  }));
  pool_.Shutdown();  // runs handed over meanwhile end before `runs` goes
}

TEST_F(SchedulerTest, UnitsAndRefusals) {
  EXPECT_EQ(ScheduleTask(sched_, "zero", 0, kSeconds, [] {}).Message(),
            "zero: the interval must be greater than 0, not 0s");
  EXPECT_FALSE(ScheduleTask(sched_, "negative", -5, kMinutes, [] {}).Ok());
  EXPECT_EQ(ScheduleTask(sched_, "weeks", 1, 3, [] {}).Message(), "不支持的时间单位");
  // None of the three refused jobs may remain in the scheduler, whether the interval or the unit
  // was at fault.
  EXPECT_EQ(sched_.Jobs(), 0u);
  ASSERT_TRUE(ScheduleTask(sched_, "roll-up", 5, kMinutes, [] {}).Ok());
  EXPECT_EQ(sched_.Tick(), t0_ + 5min);
  ASSERT_TRUE(ScheduleTask(sched_, "retention", 23, kHours, [] {}).Ok());
  // Retention is next due after 23 hours, so the earliest time is still that of the roll-up.
  EXPECT_EQ(sched_.Tick(), t0_ + 5min) << "the new job ran at once; the roll-up is still next";
}

TEST(SchedulerThreadTest, TicksOnItsOwnUntilStopped) {
  utils::TaskPool pool("cron-thread", 2, 10);
  Scheduler sched(pool);
  std::atomic<int> runs{0};
  sched.Start();
  // With an interval of one hour on the real clock, only the immediate run can happen while the
  // test lasts.
  ASSERT_TRUE(sched.Every("hourly", 1h, [&] { ++runs; }).Ok());
  EXPECT_TRUE(WaitFor([&] { return runs == 1; })) << "a job added to a running scheduler runs at once";
  // The counter was declared after the scheduler and is destroyed first, so the ticking must end
  // here.
  sched.Stop();
}

TEST(CronTest, StartCronRefusesABadIntervalBeforeAnyJob) {
  utils::TaskPool pool("cron-start", 1, 10);
  // The clock is fixed and Tick is not called, so jobs can be scheduled without one of them
  // reaching the unconnected database.
  Scheduler sched(pool, [] { return utils::TimePoint{}; });
  config::ServerConfig cfg;
  service_common::Clients clients(cfg.Server);
  auto db = storage::db::DB::Unconnected({});
  Deps deps{*db, cfg, clients};
  std::atomic<int> pulls{0};
  for (int bad : {0, -1}) {
    // Only the pull is given; the other two tasks stay empty and must not be scheduled.
    auto st = StartCron(sched, deps, bad, {.pull = [&] { ++pulls; }});
    EXPECT_NE(st.Message().find("the interval must be greater than 0"), std::string::npos) << st.Message();
  }
  EXPECT_EQ(sched.Jobs(), 0u);
  ASSERT_TRUE(StartCron(sched, deps, 1, {.pull = [&] { ++pulls; }}).Ok());
  EXPECT_EQ(sched.Jobs(), 3u) << "the pull, the status cycle and the captcha purge; no roll-up or retention was given";
  EXPECT_EQ(pulls, 0) << "nothing runs before the first tick";
}

TEST(CronTest, TheMonitoringAddressIsHeldOnlyByItsExactAddress) {
  const std::string host =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 10.0.0.12/24 brd 10.0.0.255 scope global eth0\\       valid_lft forever\n"
      "2: eth0    inet6 fd00::12/64 scope global \\       valid_lft forever preferred_lft forever\n";
  struct Case {
    const char* vip;
    std::string output;
    bool held;
  } cases[] = {
      {"10.0.0.12", host, true}, {"10.0.0.1", host, false},  // a prefix of another address
      {"0.0.1", host, false},    {"fd00::12", host, true},  {"fd00:0::12", host, true},
      {"fd00::1", host, false},  {"", host, true},  // an empty Vip is held wherever the command lists something
      {"", "", false},           {"10.0.0.12", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HoldsVip(c.vip, c.output), c.held) << "\"" << c.vip << "\"";
  EXPECT_TRUE(CheckVip("127.0.0.1")) << "every host has its loopback address";
  EXPECT_FALSE(CheckVip("127.0.0.11")) << "but not the rest of 127/8 as addresses";
}

}  // namespace
}  // namespace server::service::cron
