#include "pkg/rpcserver/guard.h"

#include <gtest/gtest.h>

namespace rpcserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeClock {
  Clock::time_point t = Clock::time_point(1000h);
  SteadyClock Fn() {
    return [this] { return t; };
  }
};

TEST(BreakersTest, TripsOnFailuresPerMethodAndRecoversAsTheyAgeOut) {
  FakeClock clock;
  double dice = 0.5;
  Breakers b(clock.Fn(), [&] { return dice; });

  // A handful of failures never refuses anything.
  for (int i = 0; i < 5; ++i) b.Mark("/s/A", false);
  EXPECT_TRUE(b.Allow("/s/A"));

  for (int i = 0; i < 20; ++i) b.Mark("/s/A", false);
  EXPECT_FALSE(b.Allow("/s/A"));
  EXPECT_TRUE(b.Allow("/s/B")) << "another method has its own breaker";
  dice = 0.99;  // the refusal is a share of calls, not all of them
  EXPECT_TRUE(b.Allow("/s/A"));
  dice = 0.5;

  // Successes outweigh the failures again.
  for (int i = 0; i < 30; ++i) b.Mark("/s/A", true);
  EXPECT_TRUE(b.Allow("/s/A"));

  // Failures older than the 10 s window no longer count.
  for (int i = 0; i < 100; ++i) b.Mark("/s/C", false);
  EXPECT_FALSE(b.Allow("/s/C"));
  clock.t += 11s;
  EXPECT_TRUE(b.Allow("/s/C"));
}

TEST(ShedderTest, ShedsOnlyWhenHotAndAboveCapacity) {
  FakeClock clock;
  int64_t cpu = 100;
  Shedder s(
      800, [&] { return cpu; }, clock.Fn());

  // A cool host takes any number of calls.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(s.Admit());
  EXPECT_EQ(s.InFlight(), 50);
  for (int i = 0; i < 50; ++i) s.Done(clock.t);

  // Those calls took no time at all, which would make room for a single
  // call; the floor keeps 8.
  cpu = 950;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(s.Admit()) << i;
  EXPECT_FALSE(s.Admit());
  s.Done(clock.t);
  EXPECT_TRUE(s.Admit()) << "room again below capacity";
  EXPECT_FALSE(s.Admit());

  // For a second after shedding the host counts as hot even when it cools.
  cpu = 100;
  EXPECT_FALSE(s.Admit());
  clock.t += 1100ms;
  EXPECT_TRUE(s.Admit());
}

TEST(ShedderTest, CapacityFollowsThroughputAndLatency) {
  FakeClock clock;
  int64_t cpu = 100;
  Shedder s(
      800, [&] { return cpu; }, clock.Fn());
  // 40 calls of 50 ms finished within one 100 ms bucket: 400 calls/s at
  // 50 ms each means 20 may be in flight.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.Admit());
  for (int i = 0; i < 40; ++i) s.Done(clock.t - 50ms);
  cpu = 950;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(s.Admit()) << i;
  EXPECT_FALSE(s.Admit());
}

TEST(IdleTrimTest, TrimsWhenTheLastCallEndsAfterEnoughRequests) {
  int trims = 0;
  IdleTrim t(100, [&] { ++trims; });
  t.Begin(60);
  t.Begin(60);
  t.End();
  EXPECT_EQ(trims, 0) << "a call is still in flight";
  t.End();
  EXPECT_EQ(trims, 1);
  t.Begin(99);
  t.End();
  EXPECT_EQ(trims, 1) << "too little since the last trim";
  t.Begin(1);
  t.End();
  EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace rpcserver
