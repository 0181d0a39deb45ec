// The per-node alert bucket on a clock the test sets, and the message cap.
#include "internal/server/service/node/alert_rate.h"

#include <gtest/gtest.h>

namespace server::service::node {
namespace {

using namespace std::chrono_literals;

TEST(AlertRateTest, EachNodeHasItsBurstThenItsRate) {
  utils::TimePoint now{std::chrono::hours(480000)};
  // The clock lambda captures `now` by reference, so changing the variable moves the bucket's
  // time. The bucket gets 2 tokens a second and holds 5.
  AlertRate rate([&] { return now; }, 2, 5);
  auto allowed = [&](uint64_t node, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += rate.Allow(node) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(allowed(1, 100), 5) << "the burst";
  EXPECT_EQ(allowed(2, 3), 3) << "another node has its own bucket";
  now += 1s;
  EXPECT_EQ(allowed(1, 100), 2) << "then the rate";
  now += 10s;
  // Ten seconds would add 20 tokens, but the bucket holds 5.
  EXPECT_EQ(allowed(1, 100), 5) << "an idle node saves up no more than its burst";
  now -= 5s;  // a clock that steps back adds nothing
  // The bucket was emptied just before, and its last fill time now lies ahead of the clock, so no
  // time counts as passed.
  EXPECT_EQ(allowed(1, 100), 0);
}

TEST(AlertRateTest, LongMessagesAreCutOnAWholeCharacter) {
  EXPECT_EQ(AlertMessageText("容器启动失败"), "容器启动失败");
  std::string exact(kAlertMessageMax, 'x');
  // A message of exactly the limit is not cut.
  EXPECT_EQ(AlertMessageText(exact), exact);
  std::string chinese;
  while (chinese.size() < 3 * kAlertMessageMax) chinese += "告";
  std::string cut = AlertMessageText(chinese);
  EXPECT_LE(cut.size(), kAlertMessageMax);
  EXPECT_EQ(cut.substr(cut.size() - 16), "...(message cut)");
  // The 4080 bytes before the mark hold 1360 characters of three bytes.
  EXPECT_EQ((cut.size() - 16) % 3, 0u) << "whole characters only";
}

}  // namespace
}  // namespace server::service::node
