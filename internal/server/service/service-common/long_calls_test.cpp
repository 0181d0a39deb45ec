// A full long-call pool refuses at once, and says why.
#include "internal/server/service/service-common/long_calls.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace server::service::service_common {
namespace {

TEST(LongCallsTest, AFullPoolRefusesAtOnceAndTakesMoreOnceThereIsRoom) {
  // One worker and one waiting place: the first task runs, the second waits and the third must be
  // refused.
  utils::TaskPool pool("long-test", 1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  // Occupies the worker until the test sets release.
  auto hold = [&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(SubmitLongCall(&pool, hold).Ok());
  {
    // Without this wait the first task might still sit in the queue, and the second submission
    // would be refused for lack of room.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
  }
  ASSERT_TRUE(SubmitLongCall(&pool, [] {}).Ok()) << "one may wait";
  errcode::Status full = SubmitLongCall(&pool, [] {});
  ASSERT_FALSE(full.Ok());
  ASSERT_NE(full.Coded(), nullptr);
  EXPECT_EQ(full.Coded()->Code(), 1000005);
  EXPECT_EQ(full.Coded()->StatusCode(), 429);
  EXPECT_NE(full.Coded()->Details().at(0).find("too many long operations"), std::string::npos);
  EXPECT_FALSE(SubmitLongCall(nullptr, [] {}).Ok());
  {
    // Must come before Shutdown: the worker is blocked in hold until release is set.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.Shutdown();
  EXPECT_FALSE(SubmitLongCall(&pool, [] {}).Ok()) << "a stopping pool takes nothing";
}

}  // namespace
}  // namespace server::service::service_common
