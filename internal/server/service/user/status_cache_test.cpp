// The user-status cache: its lifetime on a fake clock, invalidation against
// reads under way, shared reads, and failures that are never kept.
#include "internal/server/service/user/status_cache.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/errcode/errcode.h"
#include "pkg/storage/db/deadline.h"

namespace server::service::user {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Refused(const errcode::Status& st) {
  return st.Coded() && st.Coded()->Code() == errcode::UnauthorizedTokenError.Code();
}

TEST(UserStatusCacheTest, AnswersLiveOneLifetimeAndPeekNeverReads) {
  Clock::time_point now{};
  std::atomic<int> reads{0};
  std::atomic<bool> active{true};
  UserStatusCache cache(
      [&](uint64_t) -> errcode::Expected<bool> {
        ++reads;
        return active.load();
      },
      1s, [&] { return now; });

  EXPECT_FALSE(cache.Peek(7).has_value()) << "nothing known yet";
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(cache.Check(7).Ok());
  active = false;  // changed behind the server's back
  now += 999ms;
  EXPECT_TRUE(cache.Check(7).Ok()) << "within the lifetime";
  ASSERT_TRUE(cache.Peek(7).has_value());
  EXPECT_TRUE(cache.Peek(7)->Ok());
  EXPECT_EQ(reads, 1);
  now += 1ms;
  EXPECT_FALSE(cache.Peek(7).has_value()) << "expired";
  EXPECT_TRUE(Refused(cache.Check(7))) << "read again after the lifetime";
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(Refused(*cache.Peek(7)));
}

// With a runner, Peek in the last quarter of the lifetime answers what is
// known and hands one read to the runner; its answer lives a lifetime from
// its own start. A runner that takes no task leaves the reading to Check.
TEST(UserStatusCacheTest, PeekReadsAheadOnTheRunnerNearTheEnd) {
  Clock::time_point now{};
  std::atomic<int> reads{0};
  std::atomic<bool> active{true};
  std::vector<std::function<void()>> tasks;
  bool take = true;
  UserStatusCache cache(
      [&](uint64_t) -> errcode::Expected<bool> {
        ++reads;
        return active.load();
      },
      1s, [&] { return now; },
      [&](std::function<void()> task) {
        if (take) tasks.push_back(std::move(task));
        return take;
      });

  EXPECT_TRUE(cache.Check(7).Ok());
  now += 700ms;
  EXPECT_TRUE(cache.Peek(7)->Ok());
  EXPECT_TRUE(tasks.empty()) << "not yet in the last quarter";
  now += 60ms;
  active = false;
  EXPECT_TRUE(cache.Peek(7)->Ok()) << "the known answer while the read is ahead";
  EXPECT_TRUE(cache.Peek(7)->Ok());
  ASSERT_EQ(tasks.size(), 1u) << "one read ahead at a time";
  EXPECT_EQ(reads, 1);
  now += 10ms;
  tasks[0]();  // began at 770 ms: good until 1770 ms
  EXPECT_EQ(reads, 2);
  now += 900ms;  // 1670 ms
  ASSERT_TRUE(cache.Peek(7).has_value()) << "renewed before it ran out";
  EXPECT_TRUE(Refused(*cache.Peek(7)));
  ASSERT_EQ(tasks.size(), 2u) << "again in the last quarter of the new answer";
  tasks[1]();  // began at 1670 ms: good until 2670 ms
  EXPECT_EQ(reads, 3);

  take = false;
  now += 800ms;  // 2470 ms
  EXPECT_TRUE(Refused(*cache.Peek(7))) << "a refused hand-off costs no answer";
  now += 200ms;  // 2670 ms
  EXPECT_FALSE(cache.Peek(7).has_value());
  active = true;
  EXPECT_TRUE(cache.Check(7).Ok()) << "no read stays pending";
  EXPECT_EQ(reads, 4);
}

TEST(UserStatusCacheTest, InvalidationForgetsAndFailuresAreNotKept) {
  std::atomic<int> reads{0};
  bool fail = false, active = true;
  UserStatusCache cache([&](uint64_t) -> errcode::Expected<bool> {
    ++reads;
    if (fail) return errcode::Status::Fail("connection lost");
    return active;
  });
  EXPECT_TRUE(cache.Check(1).Ok());
  EXPECT_TRUE(cache.Check(2).Ok());
  active = false;
  cache.Invalidate(1);
  EXPECT_TRUE(Refused(cache.Check(1))) << "the next request reads again";
  EXPECT_TRUE(cache.Check(2).Ok()) << "other users stay";
  cache.Invalidate(0);
  EXPECT_FALSE(cache.Peek(2).has_value()) << "0 forgets every user";

  fail = true;
  auto st = cache.Check(3);
  ASSERT_NE(st.Coded(), nullptr);
  EXPECT_EQ(st.Coded()->Code(), errcode::ServerError.Code());
  EXPECT_FALSE(cache.Peek(3).has_value()) << "a failed read is not kept";
  fail = false;
  int before = reads;
  EXPECT_TRUE(Refused(cache.Check(3)));
  EXPECT_EQ(reads, before + 1);
}

// A read that began before an invalidation answers only the requests that
// asked before it: it stores nothing, and a request after the invalidation
// reads for itself.
TEST(UserStatusCacheTest, AReadBeganBeforeAnInvalidationIsNotKeptNorShared) {
  std::promise<void> first_began, release_first;
  std::shared_future<void> gate = release_first.get_future().share();
  std::atomic<int> reads{0};
  UserStatusCache cache([&](uint64_t) -> errcode::Expected<bool> {
    if (++reads == 1) {
      first_began.set_value();
      gate.wait();
      return true;  // what the database said before the lock
    }
    return false;
  });
  auto before = std::async(std::launch::async, [&] { return cache.Check(5); });
  first_began.get_future().wait();
  cache.Invalidate(5);  // the lock has committed
  EXPECT_TRUE(Refused(cache.Check(5))) << "a request after the invalidation does not wait for the old read";
  release_first.set_value();
  EXPECT_TRUE(before.get().Ok()) << "the early request gets its own read's answer";
  ASSERT_TRUE(cache.Peek(5).has_value());
  EXPECT_TRUE(Refused(*cache.Peek(5))) << "the old read did not overwrite the newer answer";
  EXPECT_EQ(reads, 2);
}

TEST(UserStatusCacheTest, MissesOfOneUserShareARead) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> reads{0}, waiting{0};
  UserStatusCache cache([&](uint64_t id) -> errcode::Expected<bool> {
    ++reads;
    if (id == 9) gate.wait();
    return true;
  });
  std::vector<std::future<errcode::Status>> callers;
  for (int i = 0; i < 16; ++i)
    callers.push_back(std::async(std::launch::async, [&] {
      ++waiting;
      return cache.Check(9);
    }));
  while (waiting < 16) std::this_thread::yield();
  EXPECT_TRUE(cache.Check(10).Ok()) << "another user is not held up";
  release.set_value();
  for (auto& f : callers) EXPECT_TRUE(f.get().Ok());
  EXPECT_EQ(reads, 2) << "one read for the sixteen, then the answer is kept";
}

// The database stops answering: a user's last known answer stands in for
// the failed reads for a bounded time, a locked user stays refused, a user
// nobody knows is not let in, and what the server itself changed is never
// served from before the change.
TEST(UserStatusCacheTest, TheLastKnownAnswerServesWhileTheDatabaseIsDown) {
  Clock::time_point now{};
  std::atomic<bool> down{false};
  UserStatusCache cache(
      [&](uint64_t id) -> errcode::Expected<bool> {
        if (down) return errcode::Status::Fail(errcode::ErrorKind::kUnavailable, "Can't connect to server");
        return id != 2;  // user 2 is locked
      },
      1s, [&] { return now; }, {}, 60s);
  EXPECT_TRUE(cache.Check(1).Ok());
  EXPECT_TRUE(Refused(cache.Check(2)));
  EXPECT_TRUE(cache.Check(3).Ok());
  cache.Invalidate(3);  // e.g. deleted by this server
  down = true;
  now += 5s;
  struct Case {
    uint64_t id;
    const char* want;  // "ok", "refused", "error"
  } cases[] = {{1, "ok"}, {2, "refused"}, {3, "error"}, {4, "error"}};
  auto kind = [](const errcode::Status& st) { return st.Ok() ? "ok" : Refused(st) ? "refused" : "error"; };
  for (const auto& c : cases) EXPECT_STREQ(kind(cache.Check(c.id)), c.want) << "user " << c.id;
  now += 56s;  // past the bound from the last good read
  EXPECT_STREQ(kind(cache.Check(1)), "error");
  EXPECT_STREQ(kind(cache.Check(2)), "error") << "not let in either: nothing is known any more";
  down = false;
  EXPECT_TRUE(cache.Check(1).Ok());
}

// A frozen database: a user with a last known answer waits a bounded time
// for the read, which goes on alone on the runner; a failure of another
// kind than "no answer" is never covered up.
TEST(UserStatusCacheTest, AFrozenDatabaseHoldsAKnownUserOnlyBriefly) {
  std::promise<void> thaw;
  std::shared_future<void> thawed = thaw.get_future().share();
  std::atomic<bool> frozen{false}, broken{false};
  std::vector<std::thread> threads;
  UserStatusCache cache(
      [&](uint64_t) -> errcode::Expected<bool> {
        if (frozen) thawed.wait();
        if (broken) return errcode::Status::Fail("Unknown column 'status'");
        return true;
      },
      1ms, Clock::now,
      [&](std::function<void()> task) {
        threads.emplace_back(std::move(task));
        return true;
      },
      60s, 100ms);
  EXPECT_TRUE(cache.Check(1).Ok());
  std::this_thread::sleep_for(5ms);
  frozen = true;
  auto start = Clock::now();
  EXPECT_TRUE(cache.Check(1).Ok());
  EXPECT_LT(Clock::now() - start, 2s) << "served after the bounded wait";
  EXPECT_TRUE(cache.Check(1).Ok()) << "a second request shares the read under way, as briefly";
  thaw.set_value();
  for (auto& t : threads) t.join();
  threads.clear();
  frozen = false;
  broken = true;
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(cache.Check(1).Ok()) << "a read that failed for another reason decides";
  for (auto& t : threads) t.join();
}

// A read ahead that waits on the runner's queue while what was known of
// the user runs out: a request that shares it waits its bounded time, and
// answers ServerError rather than hang on the queue.
TEST(UserStatusCacheTest, ASharedReadThatNeverBeginsHoldsARequestOnlyItsLimit) {
  Clock::time_point now{};
  std::vector<std::function<void()>> queued;  // taken, not yet run
  UserStatusCache cache([](uint64_t) -> errcode::Expected<bool> { return true; }, 1s, [&] { return now; },
                        [&](std::function<void()> task) {
                          queued.push_back(std::move(task));
                          return true;
                        },
                        2s, 100ms, 200ms);
  EXPECT_TRUE(cache.Check(1).Ok());
  now += 800ms;
  EXPECT_TRUE(cache.Peek(1)->Ok());
  ASSERT_EQ(queued.size(), 1u) << "a read ahead waits on the runner";
  now += 3s;  // past the fresh and the known answer
  auto start = Clock::now();
  auto st = cache.Check(1);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_NE(st.Coded(), nullptr) << st.Message();
  EXPECT_EQ(st.Coded()->Code(), errcode::ServerError.Code());
  queued[0]();  // the runner gets to it at last
  EXPECT_TRUE(cache.Check(1).Ok());
  EXPECT_EQ(queued.size(), 1u) << "answered by the read that came";
}

// The runner takes no read (full in an outage): a known user's read on the
// request's thread runs under the same bound, which the data layer keeps.
TEST(UserStatusCacheTest, AKnownUsersReadOnItsOwnThreadEndsByTheWaitLimit) {
  std::atomic<bool> frozen{false};
  std::optional<Clock::time_point> seen;
  UserStatusCache cache(
      [&](uint64_t) -> errcode::Expected<bool> {
        seen = storage::db::CurrentDeadline();
        if (!frozen) return true;
        // A frozen database, as the data layer meets it: the wait ends by
        // the thread's deadline, or by a statement's own limit.
        std::this_thread::sleep_until(seen ? *seen : Clock::now() + 3s);
        return errcode::Status::Fail(errcode::ErrorKind::kTimedOut, "no answer");
      },
      1ms, Clock::now, [](std::function<void()>) { return false; }, 60s, 100ms);
  EXPECT_TRUE(cache.Check(1).Ok());
  EXPECT_EQ(seen, std::nullopt) << "nothing known: the read decides, within its own limit";
  std::this_thread::sleep_for(5ms);
  frozen = true;
  auto start = Clock::now();
  EXPECT_TRUE(cache.Check(1).Ok()) << "the last known answer";
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_LE(*seen, start + 100ms + 50ms);
  EXPECT_EQ(storage::db::CurrentDeadline(), std::nullopt) << "the bound ends with the read";
}

}  // namespace
}  // namespace server::service::user
