// Shared reads must never hand a request an answer older than the request.
#include "internal/server/service/user/token_check.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace server::service::user {
namespace {

using namespace std::chrono_literals;

TEST(SharedUserCheckTest, EveryAnswerComesFromAReadThatStartedAfterTheCall) {
  std::atomic<uint64_t> reads{0};
  // Each read answers the number it was; a slow read lets callers pile up.
  SharedUserCheck check([&](uint64_t) {
    uint64_t n = ++reads;
    std::this_thread::sleep_for(1ms);
    // The read's number travels in the failure message, which Check must hand to all sharers
    // unchanged.
    return errcode::Status::Fail(std::to_string(n));
  });
  constexpr int kThreads = 24, kCalls = 40;
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        uint64_t before = reads.load();
        uint64_t got = std::stoull(check.Check(7).Message());
        // If 5 reads had begun before the call, an answer of 5 or less comes from a read that was
        // already under way or finished; 6 is the first acceptable one.
        if (got <= before) ++stale;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  // 24 threads with 40 calls make 960 requests, so fewer than 480 reads must serve them.
  EXPECT_LT(reads.load(), uint64_t(kThreads * kCalls) / 2) << "concurrent callers share reads";
}

TEST(SharedUserCheckTest, UsersDoNotWaitForEachOtherAndAnswersPassThrough) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  SharedUserCheck check([&](uint64_t id) -> errcode::Status {
    if (id == 1) gate.wait();
    if (id == 3) return errcode::UnauthorizedTokenError;
    return errcode::Status::OK();
  });
  // std::launch::async gives the call its own thread; a deferred one would not start until get().
  auto blocked = std::async(std::launch::async, [&] { return check.Check(1); });
  EXPECT_TRUE(check.Check(2).Ok()) << "id 2 is not held up by the read of id 1";
  errcode::Status refused = check.Check(3);
  ASSERT_NE(refused.Coded(), nullptr);
  EXPECT_EQ(refused.Coded()->Code(), 1000003);
  // The gate must open before get(), which otherwise waits forever on the read of id 1.
  release.set_value();
  EXPECT_TRUE(blocked.get().Ok());
}

}  // namespace
}  // namespace server::service::user
