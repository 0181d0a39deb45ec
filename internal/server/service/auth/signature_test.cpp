// The command-line signature: bcrypt of the access code at an accepted
// cost, and the per-address limit of checks with a clock set by hand.
#include "internal/server/service/auth/signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/bcrypt.h"

namespace server::service::auth {
namespace {

using namespace std::chrono_literals;
using Verdict = SignatureGuard::Verdict;

using testsupport::Bcrypt;

TEST(SignatureTest, OnlyAHashOfTheCodeAtAnAcceptedCostHolds) {
  std::string good = Bcrypt("cli-code");
  ASSERT_EQ(good.size(), 60u);
  std::string too_costly = good;
  too_costly.replace(4, 2, "31");
  struct Case {
    const char* name;
    std::string signature;
    bool valid;
  } cases[] = {
      {"the hash", good, true},
      {"another text's hash", Bcrypt("other"), false},
      {"empty", "", false},
      {"a cost of 31", too_costly, false},
      {"cut short", good.substr(0, 59), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySignature(c.signature, "cli-code"), c.valid) << c.name;
  EXPECT_TRUE(IsSignedRoute("/api/v1/containers/:name/clistop", "POST"));
  EXPECT_FALSE(IsSignedRoute("/api/v1/containers/:name/clistop", "GET"));
  EXPECT_FALSE(IsSignedRoute("/api/v1/users/login", "POST"));
}

TEST(SignatureTest, FailedChecksAreLimitedPerAddress) {
  auto now = std::chrono::steady_clock::time_point{};
  SignatureGuard guard([&now] { return now; }, 3, 10s);
  const std::string good = Bcrypt("code");
  // A valid signature gives its token back: it never runs out.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(guard.Check("192.0.2.1", good, "code"), Verdict::kValid);
  // Three failures, then the address is refused without hashing, even with
  // the right signature; another address is checked as before.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kInvalid) << i;
  EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kLimited);
  EXPECT_EQ(guard.Check("192.0.2.1", good, "code"), Verdict::kLimited);
  EXPECT_EQ(guard.Check("192.0.2.2", "bad", "code"), Verdict::kInvalid);
  // One token comes back per period.
  now += 10s;
  EXPECT_EQ(guard.Check("192.0.2.1", good, "code"), Verdict::kValid);
  EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kInvalid);
  EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kLimited);
  now += 30s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kInvalid) << i;
  EXPECT_EQ(guard.Check("192.0.2.1", "bad", "code"), Verdict::kLimited);
}

TEST(SignatureTest, ParallelGuessesCountBeforeTheyAreHashed) {
  SignatureGuard guard(std::chrono::steady_clock::now, 4, 1h);
  const std::string wrong = Bcrypt("not the code");
  std::atomic<int> checked{0}, limited{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto v = guard.Check("192.0.2.9", wrong, "code");
      (v == Verdict::kLimited ? limited : checked)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(checked.load(), 4);
  EXPECT_EQ(limited.load(), 12);
}

}  // namespace
}  // namespace server::service::auth
